/*
 * Turns the outcome of loading the configuration file into what start-up runs with. A failed load
 * means normalized defaults. Only a missing file, meaning a first run, gets a default workspace.
 * The notices the user sees follow from the load error and the workspace step, so callers run
 * startupConfig, then startupWorkspace, then configNotices.
 */
#include "cmd/quenlith-voice/startup/startup_config.h"

#include "internal/base/atomic_file.h"
#include "internal/base/strings.h"
#include "internal/settings/hotkey.h"

namespace qv::cmd {

bool configMissing(const Error& loadErr) { return Is(loadErr, ErrNotExist); }

Result<settings::Config> startupConfig(const Error& loadErr, const settings::Config& cfg) {
  // Any load error, missing or invalid alike, discards cfg and falls back to normalized defaults.
  if (!loadErr) return cfg;
  return settings::Normalize(settings::Config{});
}

std::pair<settings::Config, i18n::Phrase> startupWorkspace(const Error& loadErr,
                                                           settings::Config cfg,
                                                           const ConfigNoticeTexts& texts) {
  // An invalid file keeps cfg exactly as given, so no workspace is chosen for it.
  if (!configMissing(loadErr)) return {std::move(cfg), {}};
  Result<std::string> ws = settings::DefaultWorkspace();
  if (!ws) return {std::move(cfg), texts.WorkspaceFailed};
  cfg.Workspace = *ws;
  return {std::move(cfg), {}};
}

std::vector<i18n::Phrase> configNotices(const Error& loadErr, const i18n::Phrase& workspaceNotice,
                                        const ConfigNoticeTexts& texts) {
  if (!loadErr) return {};
  if (!configMissing(loadErr)) return {texts.ConfigFileInvalid};
  // A missing file with a successful workspace step yields no notice at all.
  if (!workspaceNotice.Empty()) return {workspaceNotice};
  return {};
}

int64_t recordingCapBytes(std::string_view value) {
  std::string_view v = TrimSpace(value);
  // Matches are exact and case-sensitive after trimming: "5g" is 5 × 1024³ bytes and "500m" is 500
  // × 1024². "5G" or "1g" fall through to the 1024³ default.
  if (v == "5g") return 5368709120;
  if (v == "500m") return 524288000;
  if (v == "none") return 0;
  return 1073741824;
}

std::string conversationHotkey(const settings::Config& cfg) {
  std::string_view k = TrimSpace(cfg.Hotkey);
  return std::string(k.empty() ? settings::defaultConversationHotkey : k);
}

}  // namespace qv::cmd
