#pragma once
// Writes of the configuration file outside the settings window's Save. A settings transition
// persists a whole candidate with the typed credentials (`persistPreferences`) after checking
// it and after reading the file again, so that what other paths own (the sensitive-path list,
// the desktop ball, the tips, the dictation preferences, the startup preferences) is not
// overwritten. Single preferences (appearance, accent, language, tips, the ball, dictation
// history retention, recording cap, dictation target language) are written at once by the
// settings window: each reads the file, changes one field and writes it back, under a try of
// the configuration lock that never waits.
//
// Threads: persistPreferences runs inside the settings transition, under the configuration
// lock. The single-preference hooks run on the UI thread and only try that lock; while a
// transition (or a launch-at-login or Dock change) holds it they answer the busy notice at once.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/error.h"
#include "internal/i18n/messages.h"
#include "internal/settings/config.h"
#include "internal/settings/credentials.h"

namespace qv::cmd {

struct liveRuntime;

// The fixed texts of these writes, the same whatever language the window speaks.
inline constexpr char errConfigNotSaved[] = "配置未保存，凭据未写入";
inline constexpr char errCredentialsNotKept[] =
    "配置已保存，但凭据未保存到密钥环，仅本次生效；请重新保存";

// Writes `cfg` (checked, reconciled with the file, normalised) to `path`, then `write` to the
// credential store (when one is given and there is something to store). Every failure before
// the file is written answers errConfigNotSaved; a file written whose credentials did not reach
// the keyring, errCredentialsNotKept.
Error persistPreferences(const std::string& path, const settings::CredentialWrite& write,
                         settings::CredentialStore* store, settings::Config cfg);

// Copies the startup preferences (launch at login, its attempt, the Dock icon) from `from`.
void preserveStartupPreferences(settings::Config& cfg, const settings::Config& from);

// Runs `save` when `mu` is free at once, else answers `busy`.
Error trySavePreference(std::mutex& mu, const Error& busy, const std::function<Error()>& save);

// The single-preference setters; each answers only its own fixed failure text, the same in
// every language of the window: "外观设置未能保存", "accent not saved", and so on.
Error setAppearance(const std::string& path, const std::string& value);
Error setAccent(const std::string& path, const std::string& value);
Error setLanguage(const std::string& path, const std::string& value);
Error setHistoryKeep(const std::string& path, const std::string& value);
Error setAudioCap(const std::string& path, const std::string& value);
// Stores the trimmed id when it is one of the accepted ones, else empty (no translation).
Error setDictationTargetLanguage(const std::string& path, const std::string& value);
Error setTipsSeen(const std::string& path, bool seen);
Error setBallHidden(const std::string& path, bool hidden);

// The hooks start-up gives the settings window, each through the busy-refusing wrapper.
struct preferenceHooks {
  std::function<Error(bool)> hideBall;
  std::function<Error(std::string)> appearance;
  std::function<Error(std::string)> accent;
  std::function<Error(bool)> tipsSeen;
  std::function<Error(std::string)> historyKeep;
  std::function<Error(std::string)> audioCap;
  std::function<Error(std::string)> language;  // the localization's writer
  std::function<Error(std::string)> dictationTarget;
};

struct preferenceOptions {
  std::string configPath;
  std::mutex* configMu = nullptr;  // the configuration lock (required)
  i18n::Current cur;               // the busy text
  // The live runtime, or none; its dictation lane takes a changed target language at once.
  std::function<std::shared_ptr<liveRuntime>()> live;
};

preferenceHooks newPreferenceHooks(const preferenceOptions& o);

}  // namespace qv::cmd
