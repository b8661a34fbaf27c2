#pragma once
// The updater as start-up builds it, its adapter for the desktop's update panel, its report of
// settled outcomes to telemetry, and the notices for installs that failed in an earlier run.
// Built once on the main thread; the adapter is called from the UI thread and the desktop's
// worker, the status hook from the updater's task threads.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/desktop/app/app.h"
#include "internal/i18n/phrase.h"
#include "internal/release/updater.h"

namespace qv::telemetry {
class Client;
}

namespace qv::cmd {

// The feed's address: VOICE_UPDATE_FEED when it is set to something, else `/voice/latest.json`
// on the maker's download server.
std::string updateFeed();

// The updater over the data folder's `updates` folder; the folder's error is returned. `Dev`
// when the install folder is not where installed programs live.
Result<std::unique_ptr<release::Updater>> newUpdater(const Context& ctx,
                                                     const std::string& executable);

// The first check's delay after start.
inline constexpr Duration firstCheckDelay = seconds(20);

// newUpdater reporting to `t`, with its first check scheduled unless VOICE_SKIP_UPDATE_CHECK is
// "1". Only the updates folder's error is returned.
Result<std::shared_ptr<release::Updater>> startUpdates(const Context& ctx,
                                                       const std::string& executable,
                                                       telemetry::Client* t);

// Reports every settled check or download to telemetry ("failed", "downloaded", "up_to_date",
// "available"). Nothing when either is missing.
void reportUpdates(release::Updater* u, telemetry::Client* t);

// The desktop's view of the updater.
class updateSource final : public desktop::UpdateSource {
 public:
  explicit updateSource(std::shared_ptr<release::Updater> u) : u_(std::move(u)) {}
  void Check() override { u_->Check(); }
  void Close() override { u_->Close(); }
  void Download() override { u_->Download(); }
  Result<std::function<Error()>> Install() override;
  desktop::UpdateView Status() override;

 private:
  std::shared_ptr<release::Updater> u_;
};

// The texts the install notices choose between.
struct InstallNoticeTexts {
  i18n::Phrase UpdateManualInstall;   // Settings.UpdateManualInstall
  i18n::Phrase UpdateRollbackFailed;  // Settings.UpdateRollbackFailed
  i18n::Phrase UpdateInstallFailed;   // Settings.UpdateInstallFailed
};

// One notice per `install.log` holding at least one word in the version folders of `updates`
// (in name order), chosen by its last word; each reported log is renamed install.reported.log
// so that it is reported once. Unreadable or empty logs are left alone.
std::vector<i18n::Phrase> installFailureNotices(const std::string& updates,
                                                const InstallNoticeTexts& texts);

}  // namespace qv::cmd
