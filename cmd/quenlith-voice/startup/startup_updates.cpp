/*
 * Builds and starts the updater, maps its settled states to telemetry, adapts it to the desktop's
 * update panel, and reports installs that failed in an earlier run. newUpdater fills
 * release::Options from the environment, build macros and the data folder. startUpdates adds the
 * telemetry hook and schedules the first check, and updateSource copies status field by field.
 * installFailureNotices renames each install.log before turning its last word into a notice.
 */
#include "cmd/quenlith-voice/startup/startup_updates.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "cmd/quenlith-voice/startup/startup_bundle.h"
#include "internal/appdata/paths.h"
#include "internal/base/atomic_file.h"
#include "internal/base/strings.h"
#include "internal/telemetry/telemetry.h"

namespace qv::cmd {
namespace {

// Upper bound in bytes passed to ReadFile for each install log (1 MiB).
constexpr size_t maxInstallLogBytes = 1 << 20;

// The last white-space-separated word of a report; empty when it has none.
std::string lastWord(std::string_view text) {
  std::string_view t = TrimSpace(text);
  // Walks back from the trimmed end to the last space; for "install failed\nunwritable" the result
  // is "unwritable".
  size_t i = t.size();
  while (i > 0 && !IsSpace(static_cast<unsigned char>(t[i - 1]))) --i;
  return std::string(t.substr(i));
}

// The names in `dir`, sorted; empty when it cannot be listed.
std::vector<std::string> sortedNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // Errors are taken through ec rather than thrown; any listing error drops the whole result, even
  // names already gathered.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return {};
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::string updateFeed() {
  const char* env = std::getenv("VOICE_UPDATE_FEED");
  if (env != nullptr && *env != '\0') return env;
  return std::string(QV_DOWNLOAD_URL) + "/voice/latest.json";
}

Result<std::unique_ptr<release::Updater>> newUpdater(const Context& ctx,
                                                     const std::string& executable) {
  Result<std::string> dir = appdata::Updates();
  if (!dir) return dir.error();
  release::Options o;
  o.Feed = updateFeed();
  o.Current = QV_VERSION;
  o.Dir = *dir;
  // An executable outside the install location makes the updater run in dev mode.
  o.Dev = !installed(executable);
  o.AutoDownload = true;
  return release::New(ctx, std::move(o));
}

void reportUpdates(release::Updater* u, telemetry::Client* t) {
  if (u == nullptr || t == nullptr) return;
  // Any state other than these four sends nothing to telemetry.
  u->SetStatusHook([t](const release::Status& s) {
    if (s.State == "failed") {
      t->Update("failed");
    } else if (s.State == "staged") {
      t->Update("downloaded");
    } else if (s.State == "current") {
      t->Update("up_to_date");
    } else if (s.State == "available") {
      t->Update("available");
    }
  });
}

Result<std::shared_ptr<release::Updater>> startUpdates(const Context& ctx,
                                                       const std::string& executable,
                                                       telemetry::Client* t) {
  Result<std::unique_ptr<release::Updater>> u = newUpdater(ctx, executable);
  if (!u) return u.error();
  std::shared_ptr<release::Updater> updater = std::move(*u);
  reportUpdates(updater.get(), t);
  const char* skip = std::getenv("VOICE_SKIP_UPDATE_CHECK");
  // Any value other than exactly "1", including "true", still schedules the check 20 seconds after
  // start.
  if (skip == nullptr || std::string_view(skip) != "1") updater->CheckAfter(firstCheckDelay);
  return updater;
}

Result<std::function<Error()>> updateSource::Install() {
  Result<release::Launcher> l = u_->Install();
  if (!l) return l.error();
  // The launcher is wrapped, not called; the caller decides when to run it.
  return std::function<Error()>(*l);
}

desktop::UpdateView updateSource::Status() {
  release::Status s = u_->Status();
  desktop::UpdateView v;
  v.Current = s.Current;
  v.State = s.State;
  v.Version = s.Version;
  v.Released = s.Released;
  v.NotesZh = s.Notes.Zh;
  v.NotesEn = s.Notes.En;
  v.Done = s.Done;
  v.Total = s.Total;
  v.Err = s.Err;
  v.Dev = s.Dev;
  return v;
}

std::vector<i18n::Phrase> installFailureNotices(const std::string& updates,
                                                const InstallNoticeTexts& texts) {
  std::vector<i18n::Phrase> notices;
  for (const std::string& version : sortedNames(updates)) {
    const std::string log = updates + "/" + version + "/install.log";
    Result<std::string> text = ReadFile(log, maxInstallLogBytes);
    // A log that cannot be read, such as a folder named install.log, is skipped and stays in
    // place.
    if (!text) continue;
    const std::string word = lastWord(*text);
    if (word.empty()) continue;
    const std::string reported = updates + "/" + version + "/install.reported.log";
    // Only a log moved out of the way is reported, so each failure is told once.
    if (std::rename(log.c_str(), reported.c_str()) != 0) continue;
    if (word == "unwritable") {
      notices.push_back(texts.UpdateManualInstall);
    } else if (word == "rollback_failed") {
      notices.push_back(texts.UpdateRollbackFailed);
    } else {
      notices.push_back(texts.UpdateInstallFailed);
    }
  }
  return notices;
}

}  // namespace qv::cmd
