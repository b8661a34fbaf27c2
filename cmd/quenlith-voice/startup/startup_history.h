#pragma once
// The start-up steps of the dictation history: open it and sweep the recordings that no record
// names, before anything can dictate; then, once the configuration is loaded, apply the
// recording cap and the retention. Called once from start-up on the main thread. A history that
// cannot be opened costs only the history: one line "dictation history: <error>" on `log`, and
// start-up goes on without it.

#include <memory>
#include <ostream>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/dictation/history/store.h"
#include "internal/settings/config.h"

namespace qv::cmd {

// `file` and `recordings` are the data folder's results for the history file and the
// recordings folder; null when either is unusable or the history cannot be read.
std::unique_ptr<dictation::history::Store> startupHistory(const Result<std::string>& file,
                                                          const Result<std::string>& recordings,
                                                          std::ostream& log);

// The cap from `dictation_audio_cap` (its failure logged), then pruning by
// `dictation_history_keep` at `now`.
void applyHistorySettings(dictation::history::Store& history, const settings::Config& config,
                          Time now, std::ostream& log);

}  // namespace qv::cmd
