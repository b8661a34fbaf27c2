#pragma once
// The user's preferences: the Config record held in config.json directly in the data folder,
// its strict reader Load, its atomic writer Save, the normaliser that also gives the defaults,
// and the default workspace. The file holds no secret: the reader refuses every key outside
// the fixed set, so a key can never be smuggled into it; secrets live in the credential vault.
//
// Every change is a read-modify-write (Load, change fields, Save); serialising those cycles is
// the caller's business. Load, Save and the normalisers keep no state and may run on any
// thread; Save replaces the file with one rename, so a reader sees the old or the new file.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/settings/errors.h"

namespace qv::settings {

// The pair of voices chosen for one speech-output provider.
struct VoiceChoice {
  std::string Zh;  // the voice for Chinese
  std::string En;  // the voice for English
  bool operator==(const VoiceChoice&) const = default;
};

struct Config {
  std::string Provider;
  std::string Auth;
  std::string Endpoint;
  std::string Model;
  std::string ConversationModel;
  std::string Workspace;
  std::string Hotkey;
  bool DictationCloudEnhance = false;
  std::string DictationTargetLanguage;
  bool DictationConsentEdited = false;       // in memory only: the draft changed the consent
  uint64_t DictationPreferenceRevision = 0;  // in memory only: committed dictation changes
  bool DictationLocalPolish = false;
  bool DictationAppStyleOff = false;
  bool ReadAloudOff = false;
  bool TelemetryOff = false;
  bool LaunchAtLoginOff = false;
  bool HideDockIcon = false;
  bool LaunchAtLoginAttempted = false;
  std::string DictationHotkey;
  std::string DictationHistoryKeep;
  std::string DictationAudioCap;
  bool ForgetTasks = false;
  std::vector<std::string> SensitivePaths;
  bool CueMuted = false;
  bool SkipConfirm = false;
  std::string TTSProvider;
  std::map<std::string, VoiceChoice> TTSVoices;  // provider id -> voices
  std::string TTSVoice;                          // legacy single voice; always emptied
  std::string ASRProvider;
  std::string ASRLanguage;
  std::map<std::string, std::string> SpeechRegions;  // provider id -> "cn" or "intl"
  std::vector<std::string> ASRHotwords;
  bool HideDesktopOrb = false;
  int64_t MaxTasks = 0;
  std::string Appearance;
  std::string Accent;
  std::string Language;
  std::string PersonaName;
  std::string UsageCurrency;
  std::string Persona;
  bool GuideTipsSeen = false;

  bool operator==(const Config&) const = default;

  bool AppStyleEnabled() const { return !DictationAppStyleOff; }
  bool ReadAloudEnabled() const { return !ReadAloudOff; }
  bool TelemetryEnabled() const { return !TelemetryOff; }
  bool RememberTasksEnabled() const { return !ForgetTasks; }
  // The trimmed dictation accelerator, or "Ctrl+Alt+D" when it is empty.
  std::string DictationKey() const;
  // The voices of the current voice provider: its TTSVoices entry unless that is empty,
  // otherwise the legacy single voice as the Chinese voice.
  VoiceChoice VoiceSlots() const;
};

inline constexpr const char* DictationTargetLanguageIDs[] = {"en", "zh-Hans", "zh-Hant", "ja",
                                                             "ko", "fr",      "de",      "es"};

inline constexpr size_t MaxASRHotwords = 50;
inline constexpr size_t MaxASRHotwordRunes = 20;
inline constexpr size_t MaxASRHotwordsRunes = 500;
inline constexpr size_t MaxPersonaNameRunes = 24;
inline constexpr size_t MaxPersonaTextRunes = 600;
inline constexpr int64_t DefaultMaxTasks = 5;
inline constexpr int64_t MaxMaxTasks = 20;
inline constexpr size_t maxTTSVoiceBytes = 128;

// Reads config.json strictly: unknown, mis-cased and repeated keys are refused with their byte
// offsets, as is anything after the object; then normalises, checks or creates the workspace and
// applies the legacy keys. On any error the zero record is returned with it; a missing file
// gives an error that matches qv::ErrNotExist (internal/base/atomic_file.h).
Result<Config> Load(const std::string& path);

// Writes the normalised record atomically (temporary file named by configTemporary, sync,
// rename, sync of the folder), indented by two spaces with a final line feed. Never creates the
// default workspace; a failure leaves the previous file as it was.
Error Save(const std::string& path, const Config& cfg);

// The name of Save's temporary files in the configuration's folder (see WriteFileAtomicTemp).
// A save holds its temporary file locked until it has renamed it, so a sweep (SweepAbandoned)
// removes the one that a killed save left at once, and never the one of a save under way.
inline constexpr std::string_view configTemporary = ".config-*.json";

// Whether `name` is one of Save's temporary files: configTemporary, or as earlier versions named
// them (".config-" + six letters or digits + ".json", unlocked); start-up sweeps them away.
bool IsConfigTemporary(std::string_view name);

// The normalised copy of cfg, or the first refusal. Normalize of the zero record gives the
// defaults.
Result<Config> Normalize(const Config& cfg);

// The default workspace, "workspace" in the data folder, created (mode 0700) when missing.
Result<std::string> DefaultWorkspace();

// The trimmed value when it is one of DictationTargetLanguageIDs exactly, else "".
std::string NormalizeDictationTargetLanguage(std::string_view value);

// candidate with its dictation preferences reconciled against the committed current record.
Config ReconcileDictationPreferences(Config candidate, const Config& current);

// The refusal the persona rules give for a name and a text, or null.
Error ValidatePersona(const std::string& name, const std::string& text);

// The cleaned workspace path after checking it is an absolute, existing folder.
Result<std::string> validateWorkspace(const std::string& value);

}  // namespace qv::settings
