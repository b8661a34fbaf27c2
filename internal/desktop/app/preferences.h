#pragma once
// The settings side of the desktop façade: the committed configuration that the settings window
// edits, the notices that belong to it, and the hooks through which the window persists and
// applies settings without knowing how. Start-up and the runtime assembly install the hooks
// (App::ConfigureSettings and the setters in app.h); the pages call the App operations. Nothing
// here touches the configuration file or the keyring itself: every write goes through a hook,
// and a missing hook answers its fixed "not wired" text, the same in every language.
//
// Also the records the Extensions tab and the onboarding guide read through the App: the
// extension, sense and skill sources, the memory view and the guide hooks.
//
// Threads. The `preferences` record, the sources and the committed-callbacks belong to the UI
// thread (start-up writes them before the loop runs; activation and the commit step are posted
// to the UI thread). The values other threads read are mirrored under their own App locks
// (app.h). The free functions are pure and may run on any thread.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/i18n/phrase.h"
#include "internal/settings/config.h"

namespace qv::i18n {
struct Messages;
}

namespace qv::desktop {

// Credential id ("<vendor>.<field>") -> typed speech key.
using SpeechKeys = std::map<std::string, std::string>;

// A flag answered together with an error: the restart flag of a save or reload, the state in
// effect after a login-item or Dock change. The flag holds also when Err is set.
struct FlagResult {
  bool Value = false;
  Error Err;
};

// Persists and applies a whole configuration with the typed model key and speech keys; answers
// whether a restart is required.
using ApplyPreferences =
    std::function<FlagResult(settings::Config, std::string modelKey, SpeechKeys speechKeys)>;

// What the keychain reported.
struct CredentialStatus {
  std::string Problem;   // the problem to show; empty for none
  bool Pending = false;  // a key was accepted for this run but did not reach the keychain
  bool operator==(const CredentialStatus&) const = default;
};

// The long-term memory as the Assistant tab shows it.
struct MemoryView {
  bool Configured = false;
  int Active = 0;  // active profile entries
  int Events = 0;  // event lines of the last `Days` days
  int Days = 0;
  Time Maintained;  // the last tidy-up; zero when unknown
  std::string WriteFailure;
  std::string MaintenanceFailure;
  int PendingRetire = 0;
  bool operator==(const MemoryView&) const = default;
};

// One voice a speech-output service offers.
struct VoiceOption {
  std::string ID, Name;
  std::string Lang;  // "zh", "en", "both" or empty
  bool operator==(const VoiceOption&) const = default;
};

// The answer of a model-list fetch: the names and the error together, since a failed listing
// may still come back with the names remembered from an earlier one.
struct ModelList {
  std::vector<std::string> Names;
  Error Err;
};

// One local model pack as the guide hooks report it.
struct ModelReport {
  std::string ID;
  std::string State;  // "installed", "outdated" or "missing"
  int64_t Bytes = 0;  // download size; 0 or less when unknown
  int64_t Done = 0;   // bytes of the running download that have arrived
  int64_t Total = 0;  // the length the running download expects; 0 or less when unknown
  bool operator==(const ModelReport&) const = default;
};

// The hooks through which the desktop pages reach the model packs, the model services and the
// runtime. Any of them may be absent.
struct GuideDeps {
  std::function<bool()> LLMKeySet;
  std::function<std::vector<ModelReport>()> Reports;
  std::function<Error(const Context&, std::string provider, std::string endpoint, std::string model,
                      std::string key)>
      ProbeLLM;
  std::function<Error(settings::Config, std::string provider, std::string endpoint,
                      std::string model, std::string key)>
      SaveLLM;
  std::function<Error(const Context&, std::vector<std::string> ids)> DownloadFeature;
  std::function<Error(const Context&, std::string id)> Download;
  std::function<std::string(const Error&)> Explain;
  std::function<Error(settings::Config)> SaveAccount;
  std::function<Error()> Refresh;
};

// --- The Extensions tab's sources.

struct ExtensionParam {
  std::string Name, Type, Description;
  bool Required = false;
  std::vector<std::string> Enum;
  bool operator==(const ExtensionParam&) const = default;
};

struct ExtensionStatus {
  std::string ID, Name, Description;
  std::vector<ExtensionParam> Params;
  Duration Timeout{0};
  std::string State;  // "invalid", "ok" or "off"
  std::string LastError;
  bool Enabled = false;          // approved and on
  bool NeedsApproval = false;    // never approved
  bool ApprovalChanged = false;  // approved once; the fingerprint or the script changed since
  std::vector<std::string> Network;
  bool ScriptChanged = false;
  bool operator==(const ExtensionStatus&) const = default;
};

class ExtensionSource {
 public:
  virtual ~ExtensionSource() = default;
  virtual Error Approve(std::string id) = 0;
  virtual std::string Dir() = 0;
  virtual std::vector<ExtensionStatus> List() = 0;
  virtual Error SetEnabled(std::string id, bool on) = 0;
};

struct SenseCapabilities {
  std::vector<std::string> Hosts;    // web hosts it may reach
  std::vector<std::string> Machine;  // "cpu", "memory", "disk"
  bool LocalState = false;           // it keeps local state
  std::vector<std::string> Secrets;  // names of its secrets
  bool operator==(const SenseCapabilities&) const = default;
};

struct SenseStatus {
  std::string ID, Name;
  std::string State;  // "invalid", "disabled", "ok", "off"
  std::string LastError;
  SenseCapabilities Capabilities;
  Duration Interval{0}, Timeout{0};
  bool Enabled = false;
  bool Stale = false;         // on, and the last run is older than three intervals
  std::string MissingSecret;  // a declared secret with no value
  bool NeedsApproval = false;
  bool ApprovalChanged = false;
  bool operator==(const SenseStatus&) const = default;
};

class SenseSource {
 public:
  virtual ~SenseSource() = default;
  virtual Error Approve(std::string id) = 0;
  virtual std::string Dir() = 0;
  virtual bool HasSecret(std::string id, std::string name) = 0;
  virtual std::vector<SenseStatus> List() = 0;
  virtual Error SetEnabled(std::string id, bool on) = 0;
  virtual Error SetSecret(std::string id, std::string name, std::string value) = 0;
};

struct SkillView {
  std::string ID, Name;
  bool Enabled = false;
  std::string Problem;  // why the skill cannot be used; empty when usable
  bool operator==(const SkillView&) const = default;
};

struct SkillDiagnostic {
  std::string Path, Reason;
  bool operator==(const SkillDiagnostic&) const = default;
};

class SkillSource {
 public:
  virtual ~SkillSource() = default;
  virtual std::vector<SkillDiagnostic> Diagnostics() = 0;
  virtual std::string Dir() = 0;
  virtual std::vector<SkillView> List() = 0;
  virtual Error Refresh() = 0;
  virtual Error SetEnabled(std::string id, bool on) = 0;
};

// One typed input kept between repaints: a speech key by credential id, a region label by vendor
// id, a sense secret by sense id and secret name.
struct keyField {
  std::string id;
  std::string value;
  bool operator==(const keyField&) const = default;
};

// The settings record of the App: created by ConfigureSettings and never replaced.
struct preferences {
  settings::Config config;            // the committed configuration
  std::vector<i18n::Phrase> notices;  // start-up and apply notices of the configuration
  ApplyPreferences apply;
  std::function<Error(bool)> hideBall;
  std::function<FlagResult(bool)> launchAtLogin;
  std::function<FlagResult(bool)> dockVisibility;
  std::string launchAtLoginProblem;
  std::function<Error(std::string)> appearance;
  std::function<Error(std::string)> accent;
  std::function<Error(std::string)> historyKeep;
  std::function<Error(std::string)> audioCap;
  std::function<Error(bool)> tipsSeen;
  std::function<Error(std::string)> dictationTarget;
  std::function<MemoryView()> view;
  std::function<Result<std::string>()> folder;
  std::function<Error()> consolidate;
  std::function<ModelList(const Context&, std::string provider, std::string endpoint,
                          std::string key)>
      models;
  std::function<bool(std::string endpoint)> modelKeySet;
  std::function<std::vector<VoiceOption>(std::string provider)> voiceList;
  std::function<void(std::string provider)> voiceRefetch;
};

// Called with the old and the new committed configuration.
using committedFunc = std::function<void(const settings::Config&, const settings::Config&)>;

// The bridge's fixed texts: the same words whatever language the window speaks.
inline constexpr std::string_view settingsNotConfiguredText =
    "settings persistence is not configured";
inline constexpr std::string_view secretWithheldText =
    "设置保存失败；详细原因已省略，因为它包含凭据";
inline constexpr std::string_view memoryNotConfiguredText = "记忆目录尚未配置";
inline constexpr std::string_view previewNotWiredText = "试听尚未装配";
inline constexpr std::string_view appearanceNotWiredText = "外观设置尚未装配";
inline constexpr std::string_view accentNotWiredText = "accent write is not wired";
inline constexpr std::string_view tipsNotWiredText = "tips write is not wired";
inline constexpr std::string_view historyKeepNotWiredText = "听写历史设置尚未装配";
inline constexpr std::string_view audioCapNotWiredText = "录音上限设置尚未装配";

// The vendor ids whose keys the chosen recogniser and voice service need, recogniser first, at
// most two; "local", unknown services and account-paid vendors add nothing.
std::vector<std::string> speechKeyVendors(std::string_view asr, std::string_view tts);

// A failure and the window's text for it.
struct sentinelText {
  const Sentinel* err;
  std::string_view text;
};
// The text of the first entry whose failure `err` compares equal to; empty when none does.
std::string_view textOf(const Error& err, std::initializer_list<sentinelText> table);

// The text shown for a keychain problem: empty for none; the subscription sign-in refusal in
// the current language; any other problem's own text (the credential store's answers are fixed
// texts, shown as they are in every language).
std::string CredentialProblemText(const Error& problem, const i18n::Messages& m);

// Whether two configurations are equal in every field a save can change (the in-memory
// dictation fields and the login-attempt mark are not compared).
bool sameSettings(const settings::Config& a, const settings::Config& b);

// A save error with the details withheld (secretWithheldText) when its text contains a typed
// secret (the model key or any speech key, also trimmed; empty secrets never match).
Error withoutSecrets(const Error& err, std::string_view modelKey, const SpeechKeys& speechKeys);

// The recording cap in bytes for a dictation_audio_cap value (trimmed): "5g", "500m", "none"
// (0: no cap); anything else 1 GiB.
int64_t audioCapBytes(std::string_view value);

}  // namespace qv::desktop
