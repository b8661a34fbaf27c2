// The Config record's normaliser, defaults and derived values.

#include "internal/settings/config.h"

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/settings/hotkey.h"

namespace qv::settings {
namespace {

// The accepted tts_provider values. Callers trim the value first, and the match is exact and
// case-sensitive.
constexpr std::string_view ttsProviders[] = {"local",   "qwen",     "doubao",    "openai",
                                             "minimax", "quenlith", "elevenlabs"};
constexpr std::string_view asrProviders[] = {"local",    "xfyun",    "doubao",   "openai",
                                             "deepgram", "quenlith", "dashscope"};
// Only these providers may appear as keys of speech_regions.
constexpr std::string_view speechRegionsSupported[] = {"dashscope", "minimax"};

// A linear exact match against a fixed array. N is deduced from the array, so callers pass the
// array itself.
template <size_t N>
bool oneOf(std::string_view v, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), v) != std::end(set);
}

bool knownTTSProvider(std::string_view v) { return oneOf(v, ttsProviders); }

std::string trimmed(const std::string& s) { return std::string(TrimSpace(s)); }

// Flags ASCII control bytes, meaning those below 32 plus 127. Tab and line feed count, while every
// byte of a multi-byte UTF-8 character is 128 or above and passes.
bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 32 || u == 127;
  });
}

// Unlike most fields, voices are not trimmed but refused when padded: " v1" gives the whitespace
// error. The length cap counts bytes, not characters.
Error checkVoiceText(const std::string& v, std::string_view field) {
  const std::string f(field);
  if (TrimSpace(v) != v) {
    return New("settings: " + f + " must not have leading or trailing whitespace");
  }
  if (v.size() > maxTTSVoiceBytes) return New("settings: " + f + " is too long");
  if (hasControl(v)) return New("settings: " + f + " must not contain control characters");
  return nullptr;
}

// An empty provider becomes "custom" and an empty auth becomes "api_key". "oauth" gets its own
// error so callers can tell it apart from any other unsupported value.
Error normalizeModel(Config& c) {
  c.Provider = trimmed(c.Provider);
  if (c.Provider.empty()) c.Provider = "custom";
  c.Auth = trimmed(c.Auth);
  if (c.Auth.empty()) c.Auth = "api_key";
  if (c.Auth == "oauth") return ErrSubscriptionAuth;
  if (c.Auth != "api_key") return ErrUnsupportedAuth;
  c.ConversationModel = trimmed(c.ConversationModel);
  return nullptr;
}

Error normalizeTTS(Config& c) {
  c.TTSProvider = trimmed(c.TTSProvider);
  if (c.TTSProvider.empty()) c.TTSProvider = "local";
  if (!knownTTSProvider(c.TTSProvider)) {
    return New("settings: tts_provider is not a known provider");
  }
  if (Error err = checkVoiceText(c.TTSVoice, "tts_voice")) return err;
  // Migrates the legacy single voice. With provider "qwen" and TTSVoice "v1", an absent or empty
  // qwen slot becomes {"v1", ""}; a filled slot wins and "v1" is dropped. The "local" provider
  // never receives it.
  if (!c.TTSVoice.empty() && c.TTSProvider != "local") {
    auto it = c.TTSVoices.find(c.TTSProvider);
    if (it == c.TTSVoices.end() || it->second == VoiceChoice{}) {
      c.TTSVoices[c.TTSProvider] = VoiceChoice{c.TTSVoice, ""};
    }
  }
  // The legacy field is cleared in every case, so a normalised record never carries it.
  c.TTSVoice.clear();
  for (const auto& [provider, choice] : c.TTSVoices) {
    // A "local" key is refused even though local is a known provider, so stored voices only ever
    // belong to the other providers.
    if (provider == "local" || !knownTTSProvider(provider)) {
      return New("settings: tts_voices names an unknown provider");
    }
    if (Error err = checkVoiceText(choice.Zh, "tts_voice")) return err;
    if (Error err = checkVoiceText(choice.En, "tts_voice")) return err;
  }
  for (const auto& [provider, region] : c.SpeechRegions) {
    if (!oneOf(provider, speechRegionsSupported)) {
      return New("settings: speech_regions names a provider without regions");
    }
    // An empty region, which the loader gives for a null value, fails here too.
    if (region != "cn" && region != "intl") {
      return New("settings: speech_regions must be cn or intl");
    }
  }
  return nullptr;
}

Error normalizeHotwords(Config& c) {
  // The count is checked before any trimming, so 51 entries are refused outright.
  if (c.ASRHotwords.size() > MaxASRHotwords) return New("settings: too many hotwords");
  std::vector<std::string> words;
  size_t total = 0;
  for (const std::string& w : c.ASRHotwords) {
    std::string t = trimmed(w);
    if (t.empty()) return New("settings: a hotword must not be empty");
    size_t n = RuneCount(t);
    if (n > MaxASRHotwordRunes) return New("settings: a hotword is too long");
    if (hasControl(t)) return New("settings: a hotword must not contain control characters");
    // Duplicates are compared after trimming and case-sensitively, so "foo" and " foo" clash but
    // "Foo" does not.
    if (std::find(words.begin(), words.end(), t) != words.end()) {
      return New("settings: a hotword is listed twice");
    }
    // The total counts runes, not bytes. Fifty words of 10 runes each make 500 and pass; one more
    // rune fails.
    total += n;
    words.push_back(std::move(t));
  }
  if (total > MaxASRHotwordsRunes) return New("settings: the hotword list is too long in total");
  c.ASRHotwords = std::move(words);
  return nullptr;
}

Error normalizeASR(Config& c) {
  c.ASRProvider = trimmed(c.ASRProvider);
  if (c.ASRProvider.empty()) c.ASRProvider = "local";
  if (!oneOf(c.ASRProvider, asrProviders)) {
    return New("settings: asr_provider is not a known provider");
  }
  // An empty language is accepted and left empty rather than defaulted.
  if (!c.ASRLanguage.empty() && c.ASRLanguage != "auto" && c.ASRLanguage != "zh" &&
      c.ASRLanguage != "en") {
    return New("settings: asr_language must be auto, zh or en");
  }
  return normalizeHotwords(c);
}

Error normalizePersona(Config& c) {
  c.PersonaName = trimmed(c.PersonaName);
  // This runs after trimming, so a trailing line feed is removed rather than refused; only an
  // inner CR or LF fails.
  if (c.PersonaName.find_first_of("\r\n") != std::string::npos) {
    return New("settings: persona_name must be one line");
  }
  if (RuneCount(c.PersonaName) > MaxPersonaNameRunes) {
    return New("settings: persona_name is too long");
  }
  c.Persona = trimmed(c.Persona);
  if (RuneCount(c.Persona) > MaxPersonaTextRunes) return New("settings: persona is too long");
  return nullptr;
}

Error normalizeChoices(Config& c) {
  // Appearance and Accent are compared untrimmed, unlike the fields below.
  if (c.Appearance.empty()) c.Appearance = "system";
  if (c.Appearance != "system" && c.Appearance != "light" && c.Appearance != "dark") {
    return New("settings: appearance must be system, light or dark");
  }
  if (c.Accent.empty()) c.Accent = "blue";
  constexpr std::string_view accents[] = {"blue", "indigo", "violet", "teal", "orange", "mono"};
  if (!oneOf(c.Accent, accents)) {
    return New("settings: accent must be blue, indigo, violet, teal, orange or mono");
  }
  c.UsageCurrency = trimmed(c.UsageCurrency);
  if (c.UsageCurrency.empty()) c.UsageCurrency = "cny";
  if (c.UsageCurrency != "cny" && c.UsageCurrency != "usd") {
    return New("settings: usage_currency must be cny or usd");
  }
  c.Language = trimmed(c.Language);
  if (c.Language.empty()) c.Language = "auto";
  if (c.Language != "auto" && c.Language != "zh" && c.Language != "en") {
    return New("settings: language must be auto, zh or en");
  }
  // Zero means unset and becomes 5. Negative values and values above 20 are refused.
  if (c.MaxTasks == 0) c.MaxTasks = DefaultMaxTasks;
  if (c.MaxTasks < 1 || c.MaxTasks > MaxMaxTasks) {
    return New("settings: max_tasks must be between 1 and 20");
  }
  return nullptr;
}

}  // namespace

std::string Config::DictationKey() const {
  std::string k = trimmed(DictationHotkey);
  return k.empty() ? std::string(defaultDictationHotkey) : k;
}

VoiceChoice Config::VoiceSlots() const {
  auto it = TTSVoices.find(TTSProvider);
  // A slot equal to the empty VoiceChoice counts as absent, matching the migration rule in
  // normalizeTTS.
  if (it != TTSVoices.end() && it->second != VoiceChoice{}) return it->second;
  return VoiceChoice{TTSVoice, ""};
}

std::string NormalizeDictationTargetLanguage(std::string_view value) {
  std::string_view t = TrimSpace(value);
  // The match is exact and case-sensitive: "zh-hans" or an unknown code yields "" instead of an
  // error.
  for (const char* id : DictationTargetLanguageIDs) {
    if (t == id) return std::string(t);
  }
  return "";
}

Result<Config> Normalize(const Config& cfg) {
  // Works on a copy, so the argument stays unchanged even when a step fails midway.
  Config c = cfg;
  // Unknown target languages are blanked rather than refused, before any step runs.
  c.DictationTargetLanguage = NormalizeDictationTargetLanguage(c.DictationTargetLanguage);
  for (Error (*step)(Config&) :
       {normalizeModel, normalizeTTS, normalizeASR, normalizePersona, normalizeChoices}) {
    if (Error err = step(c)) return err;
  }
  return c;
}

Config ReconcileDictationPreferences(Config candidate, const Config& current) {
  // The target language always comes from the committed record, whatever the candidate held.
  candidate.DictationTargetLanguage = current.DictationTargetLanguage;
  // Example: a candidate at revision 2 with consent edited, against a current record at revision
  // 3. The edit is stale, so cloud enhance reverts to current's value and the edited flag clears.
  if (!candidate.DictationConsentEdited ||
      candidate.DictationPreferenceRevision < current.DictationPreferenceRevision) {
    candidate.DictationCloudEnhance = current.DictationCloudEnhance;
    candidate.DictationConsentEdited = false;
  }
  // The revision is never advanced here; the result carries the committed revision.
  candidate.DictationPreferenceRevision = current.DictationPreferenceRevision;
  return candidate;
}

Error ValidatePersona(const std::string& name, const std::string& text) {
  // A default record is enough, because normalizePersona reads and writes only the two persona
  // fields.
  Config c;
  c.PersonaName = name;
  c.Persona = text;
  return normalizePersona(c);
}

}  // namespace qv::settings
