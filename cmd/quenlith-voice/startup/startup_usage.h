#pragma once
// The usage ledger and the usage telemetry as start-up opens them and shutdown closes them.
// Both are made once on the main thread; both are safe to use from any thread afterwards.

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "internal/base/result.h"
#include "internal/telemetry/telemetry.h"
#include "internal/usage/store.h"

namespace qv::cmd {

// The ledger at `path` (state/usage.json; the path's own error is passed in). When it cannot be
// opened the run keeps its usage in memory and the reason goes to `log`.
std::shared_ptr<usage::Store> startupLedger(const Result<std::string>& path, std::ostream& log);

// Telemetry to the maker's service with this program's version and the installation's
// identifier, started; `enabled` is asked before every report.
std::shared_ptr<telemetry::Client> startupTelemetry(std::function<bool()> enabled);

}  // namespace qv::cmd
