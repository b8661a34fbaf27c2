/*
 * Opens the usage ledger, falling back to an in-memory store with a logged reason, and builds and
 * starts the telemetry client.
 */
#include "cmd/quenlith-voice/startup/startup_usage.h"

#include "internal/base/context.h"

namespace qv::cmd {

std::shared_ptr<usage::Store> startupLedger(const Result<std::string>& path, std::ostream& log) {
  // Starts as the path's error; when the path is fine but opening fails, such as on a locked file,
  // the store's error replaces it.
  Error err = path.error();
  if (path) {
    Result<std::unique_ptr<usage::Store>> store = usage::New(*path);
    if (store) return std::move(*store);
    err = store.error();
  }
  log << "usage ledger: " << err.Text() << "; this run keeps its usage in memory\n";
  return usage::NewMemory();
}

std::shared_ptr<telemetry::Client> startupTelemetry(std::function<bool()> enabled) {
  telemetry::Options o;
  o.BaseURL = QV_SERVICE_URL;
  o.Version = QV_VERSION;
  o.Enabled = std::move(enabled);
  o.DeviceID = telemetry::persistedDeviceID;
  std::unique_ptr<telemetry::Client> t = telemetry::New(std::move(o));
  t->Start(Context());
  return t;
}

}  // namespace qv::cmd
