// Reading and writing config.json: the strict loader and the atomic writer.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "internal/appdata/paths.h"
#include "internal/base/atomic_file.h"
#include "internal/base/atomic_file_sweep.h"
#include "internal/base/gofmt.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/fspath/within.h"
#include "internal/settings/config.h"

namespace qv::settings {
namespace {

// Every key the reader accepts. Both validateDocument and decodeDocument use this list, so a
// Config field added without a key here makes any file holding that key fail to load.
constexpr std::string_view allowedConfigKeys[] = {
    "provider", "auth", "endpoint", "model", "conversation_model", "workspace", "hotkey",
    "dictation_cloud_enhance", "dictation_target_language", "dictation_local_polish",
    "dictation_app_style_off", "read_aloud_off", "telemetry_off", "launch_at_login_off",
    "hide_dock_icon", "launch_at_login_attempted", "dictation_hotkey", "dictation_history_keep",
    "dictation_audio_cap", "forget_tasks", "sensitive_paths", "cue_muted", "skip_confirm",
    "tts_provider", "tts_voices", "tts_voice", "asr_provider", "asr_language", "speech_regions",
    "asr_hotwords", "hide_desktop_orb", "max_tasks", "appearance", "accent", "language",
    "persona_name", "usage_currency", "persona", "guide_tips_seen",
    // read, never written
    "browser_path", "usage_model_prices", "usage_speech_prices", "voice_source",
    "dictation_no_polish"};

// The comparison is byte-exact, so "Provider" is refused as mis-cased.
bool allowedKey(std::string_view k) {
  for (std::string_view a : allowedConfigKeys) {
    if (a == k) return true;
  }
  return false;
}

// The top-level scan: the document must be one object whose member names are all allowed and
// distinct, with nothing after it. Offsets count the bytes consumed before each member's name.
Error validateDocument(const std::string& path, std::string_view data) {
  // Every message names the file, so a caller can report which config failed.
  const std::string prefix = "settings: parse " + path + ": ";
  json::Reader r(data);
  Result<json::Token> first = r.Next();
  if (!first) return WrapText(prefix + first.error().Text(), first.error());
  if (first->kind != json::TokenKind::BeginObject) {
    return New(prefix + "settings must be a JSON object");
  }
  std::set<std::string> seen;
  // Each round reads one member name and skips its value with RawValue. Nested objects are passed
  // over unchecked here; decodeDocument checks their contents later.
  while (r.More()) {
    // For {"x":1} the offset is 1, the byte right after the opening brace.
    const int64_t offset = r.Offset();
    Result<json::Token> name = r.Next();
    if (!name) return WrapText(prefix + name.error().Text(), name.error());
    if (name->kind != json::TokenKind::String) {
      return New(prefix + "field name at offset " + std::to_string(offset) + " is not a string");
    }
    if (!allowedKey(name->text)) {
      return New(prefix + "unknown or mis-cased field at offset " + std::to_string(offset));
    }
    // insert returns false on a second occurrence, so the later copy is the one reported.
    if (!seen.insert(name->text).second) {
      return New(prefix + "duplicate field at offset " + std::to_string(offset));
    }
    // A malformed value surfaces here with the reader's own error text.
    Result<std::string_view> value = r.RawValue();
    if (!value) return WrapText(prefix + value.error().Text(), value.error());
  }
  // Consumes the closing brace; the following read must then reach end of input.
  Result<json::Token> end = r.Next();
  if (!end) return WrapText(prefix + end.error().Text(), end.error());
  Result<json::Token> more = r.Next();
  // Only a clean end of input passes. Any further token, or any read error other than ErrEOF,
  // gives the trailing-data message with the offset reached.
  if (!more && Is(more.error(), json::ErrEOF)) return nullptr;
  return New(prefix + "unexpected trailing data at offset " + std::to_string(r.Offset()));
}

// The decoded record plus the two legacy keys. Load applies those keys after normalising, and they
// never reach Config itself.
struct loadDoc {
  Config cfg;
  std::string voiceSource;
  bool noPolish = false;
};

// A null member keeps an empty pair, which normalizeTTS treats as no choice. A pair holding any
// key besides zh and en is refused.
Error decodeVoices(const json::Value& obj, std::map<std::string, VoiceChoice>* out) {
  auto it = obj.find("tts_voices");
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_object()) return New("json: cannot unmarshal into field \"tts_voices\"");
  for (const auto& [provider, pair] : it->items()) {
    VoiceChoice v;
    if (!pair.is_null()) {
      if (Error err = json::CheckMembers(pair, {"zh", "en"})) return err;
      if (Error err = json::GetString(pair, "zh", &v.Zh)) return err;
      if (Error err = json::GetString(pair, "en", &v.En)) return err;
    }
    (*out)[provider] = v;
  }
  return nullptr;
}

Error decodeRegions(const json::Value& obj, std::map<std::string, std::string>* out) {
  auto it = obj.find("speech_regions");
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_object()) return New("json: cannot unmarshal into field \"speech_regions\"");
  for (const auto& [provider, region] : it->items()) {
    // Null becomes an empty region, which Normalize later refuses as neither cn nor intl.
    if (region.is_null()) {
      (*out)[provider] = "";
      continue;
    }
    if (!region.is_string()) {
      return New("json: cannot unmarshal into field \"speech_regions\" of type string");
    }
    (*out)[provider] = region.get<std::string>();
  }
  return nullptr;
}

Result<loadDoc> decodeDocument(std::string_view data) {
  std::vector<std::string_view> allowed(std::begin(allowedConfigKeys), std::end(allowedConfigKeys));
  // Decoded with the same allow-list that validateDocument checked against.
  Result<json::Object> obj = json::DecodeObject(data, {.allowed = allowed, .nullIsAbsent = true});
  if (!obj) return obj.error();
  const json::Value& v = obj->value;
  loadDoc d;
  Config& c = d.cfg;
  // Name-to-field tables keep each key's decoding in one place. A wrong JSON type under any of
  // these names stops the load with GetString's error.
  const std::pair<const char*, std::string*> strings[] = {
      {"provider", &c.Provider},
      {"auth", &c.Auth},
      {"endpoint", &c.Endpoint},
      {"model", &c.Model},
      {"conversation_model", &c.ConversationModel},
      {"workspace", &c.Workspace},
      {"hotkey", &c.Hotkey},
      {"dictation_target_language", &c.DictationTargetLanguage},
      {"dictation_hotkey", &c.DictationHotkey},
      {"dictation_history_keep", &c.DictationHistoryKeep},
      {"dictation_audio_cap", &c.DictationAudioCap},
      {"tts_provider", &c.TTSProvider},
      {"tts_voice", &c.TTSVoice},
      {"asr_provider", &c.ASRProvider},
      {"asr_language", &c.ASRLanguage},
      {"appearance", &c.Appearance},
      {"accent", &c.Accent},
      {"language", &c.Language},
      {"persona_name", &c.PersonaName},
      {"usage_currency", &c.UsageCurrency},
      {"persona", &c.Persona},
      {"voice_source", &d.voiceSource},
  };
  for (const auto& [name, field] : strings) {
    if (Error err = json::GetString(v, name, field)) return err;
  }
  std::string browserPath;
  if (Error err = json::GetString(v, "browser_path", &browserPath)) return err;
  const std::pair<const char*, bool*> bools[] = {
      {"dictation_cloud_enhance", &c.DictationCloudEnhance},
      {"dictation_local_polish", &c.DictationLocalPolish},
      {"dictation_app_style_off", &c.DictationAppStyleOff},
      {"read_aloud_off", &c.ReadAloudOff},
      {"telemetry_off", &c.TelemetryOff},
      {"launch_at_login_off", &c.LaunchAtLoginOff},
      {"hide_dock_icon", &c.HideDockIcon},
      {"launch_at_login_attempted", &c.LaunchAtLoginAttempted},
      {"forget_tasks", &c.ForgetTasks},
      {"cue_muted", &c.CueMuted},
      {"skip_confirm", &c.SkipConfirm},
      {"hide_desktop_orb", &c.HideDesktopOrb},
      {"guide_tips_seen", &c.GuideTipsSeen},
      {"dictation_no_polish", &d.noPolish},
  };
  for (const auto& [name, field] : bools) {
    if (Error err = json::GetBool(v, name, field)) return err;
  }
  if (Error err = json::GetStrings(v, "sensitive_paths", &c.SensitivePaths)) return err;
  if (Error err = json::GetStrings(v, "asr_hotwords", &c.ASRHotwords)) return err;
  // max_tasks is only read as a 64-bit integer here; its range is checked in Normalize.
  if (Error err = json::GetInt64(v, "max_tasks", &c.MaxTasks)) return err;
  if (Error err = decodeVoices(v, &c.TTSVoices)) return err;
  if (Error err = decodeRegions(v, &c.SpeechRegions)) return err;
  return d;
}

// Keys are inserted in a fixed order and the maps iterate sorted, so saving an unchanged record
// produces the same bytes.
Result<std::string> encode(const Config& c) {
  json::OrderedValue o = json::OrderedValue::object();
  // Keys passed with always false are omitted when empty. Every other key, each boolean, both
  // lists and max_tasks are always written.
  auto text = [&o](const char* key, const std::string& v, bool always) {
    if (always || !v.empty()) o[key] = v;
  };
  auto list = [](const std::vector<std::string>& v) {
    json::OrderedValue a = json::OrderedValue::array();
    for (const std::string& s : v) a.push_back(s);
    return a;
  };
  text("provider", c.Provider, false);
  text("auth", c.Auth, false);
  text("endpoint", c.Endpoint, true);
  text("model", c.Model, true);
  text("conversation_model", c.ConversationModel, false);
  text("workspace", c.Workspace, true);
  text("hotkey", c.Hotkey, true);
  o["dictation_cloud_enhance"] = c.DictationCloudEnhance;
  text("dictation_target_language", c.DictationTargetLanguage, false);
  o["dictation_local_polish"] = c.DictationLocalPolish;
  o["dictation_app_style_off"] = c.DictationAppStyleOff;
  o["read_aloud_off"] = c.ReadAloudOff;
  o["telemetry_off"] = c.TelemetryOff;
  o["launch_at_login_off"] = c.LaunchAtLoginOff;
  o["hide_dock_icon"] = c.HideDockIcon;
  o["launch_at_login_attempted"] = c.LaunchAtLoginAttempted;
  text("dictation_hotkey", c.DictationHotkey, true);
  text("dictation_history_keep", c.DictationHistoryKeep, true);
  text("dictation_audio_cap", c.DictationAudioCap, true);
  o["forget_tasks"] = c.ForgetTasks;
  o["sensitive_paths"] = list(c.SensitivePaths);
  o["cue_muted"] = c.CueMuted;
  o["skip_confirm"] = c.SkipConfirm;
  text("tts_provider", c.TTSProvider, true);
  // The voice and region maps are left out when empty rather than written as {}.
  if (!c.TTSVoices.empty()) {
    json::OrderedValue voices = json::OrderedValue::object();
    for (const auto& [provider, choice] : c.TTSVoices) {  // std::map: sorted by bytes
      json::OrderedValue pair = json::OrderedValue::object();
      pair["zh"] = choice.Zh;
      pair["en"] = choice.En;
      voices[provider] = std::move(pair);
    }
    o["tts_voices"] = std::move(voices);
  }
  // After Normalize TTSVoice is always empty, so Save never writes this key.
  text("tts_voice", c.TTSVoice, false);
  text("asr_provider", c.ASRProvider, true);
  text("asr_language", c.ASRLanguage, false);
  if (!c.SpeechRegions.empty()) {
    json::OrderedValue regions = json::OrderedValue::object();
    for (const auto& [provider, region] : c.SpeechRegions) regions[provider] = region;
    o["speech_regions"] = std::move(regions);
  }
  o["asr_hotwords"] = list(c.ASRHotwords);
  o["hide_desktop_orb"] = c.HideDesktopOrb;
  o["max_tasks"] = c.MaxTasks;
  text("appearance", c.Appearance, true);
  text("accent", c.Accent, true);
  text("language", c.Language, true);
  text("persona_name", c.PersonaName, true);
  text("usage_currency", c.UsageCurrency, false);
  text("persona", c.Persona, true);
  o["guide_tips_seen"] = c.GuideTipsSeen;
  // Uses two-space indentation and a final line feed, and HTML-sensitive characters inside strings
  // are escaped.
  Result<std::string> out =
      json::Encode(o, {.prefix = "", .indent = "  ", .escapeHTML = true, .finalNewline = true});
  if (!out) return WrapText("settings: encode: " + out.error().Text(), out.error());
  return out;
}

// Replaces path by bytes through a temporary file in the same folder, locked until it is
// renamed (see configTemporary).
Error writeAtomic(const std::string& path, const std::string& bytes) {
  std::string dir = fspath::Clean(path);
  size_t slash = dir.find_last_of('/');
  // The folder of the cleaned path: "config.json" gives ".", "/config.json" gives "/", and
  // "/a/b/config.json" gives "/a/b".
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
  if (Error err = EnsureDir(dir, 0700)) {
    return WrapText("settings: create " + dir + ": " + err.Text(), err);
  }
  // Once the rename has put the new file in place the save is done: a failed sync of the folder
  // after it is ignored.
  Error err = WriteFileAtomicTemp(path, bytes, configTemporary, 0600, FolderSyncFailure::Ignored);
  if (!err) return nullptr;
  // Each failure keeps the system's error as its cause, so callers can tell a full disk or a
  // file-size limit (ErrFileTooLarge) from other failures.
  const PathError* p = As<PathError>(err);
  // A failure that carries no PathError leaves op empty and is reported as "write".
  const std::string op = p != nullptr ? p->op : "";
  std::string what = "write";
  // The failing operation picks the message. open or lock means the temporary file was never made;
  // rename means the bytes were written but not committed.
  if (op == "open" || op == "lock") {
    what = "create temporary file";
  } else if (op == "chmod") {
    what = "protect temporary file";
  } else if (op == "sync" || op == "close") {
    what = op;
  } else if (op == "rename") {
    what = "commit " + path;
  }
  return Wrap(err, "settings: " + what);
}

// Only Load uses this fallback: an empty workspace picks the default folder and creates it. Save
// has no such fallback.
Result<std::string> workspaceOrDefault(const std::string& value) {
  if (value.empty()) return DefaultWorkspace();
  return validateWorkspace(value);
}

}  // namespace

Result<std::string> validateWorkspace(const std::string& value) {
  // Padded input such as " /tmp" is refused rather than trimmed.
  if (TrimSpace(value) != value) {
    return New("settings: workspace must not have leading or trailing whitespace");
  }
  if (value.empty()) return New("settings: workspace is required");
  // Only an absolute path passes, so "~/w" and "w" are both refused.
  if (value.front() != '/') {
    return New("settings: workspace " + Quote(value) + " must be an absolute path");
  }
  // stat checks the cleaned form and the function returns it, so Save stores it in place of the
  // text the caller gave.
  std::string cleaned = fspath::Clean(value);
  struct stat st {};
  // stat follows symbolic links, so a link to a folder passes.
  if (stat(cleaned.c_str(), &st) != 0) {
    Error cause = PathErr("stat", cleaned, errno);
    return WrapText("settings: workspace " + Quote(cleaned) + " is not accessible: " + cause.Text(),
                    cause);
  }
  if (!S_ISDIR(st.st_mode)) {
    return New("settings: workspace " + Quote(cleaned) + " is not a directory");
  }
  return cleaned;
}

Result<std::string> DefaultWorkspace() {
  Result<std::string> ws = appdata::Workspace();
  if (!ws) {
    return WrapText("settings: no home directory for the default workspace: " + ws.error().Text(),
                    ws.error());
  }
  // The folder is created first, because validateWorkspace refuses a path that does not exist.
  if (Error err = EnsureDir(*ws, 0700)) {
    return WrapText("settings: create the default workspace " + Quote(*ws) + ": " + err.Text(),
                    err);
  }
  return validateWorkspace(*ws);
}

Result<Config> Load(const std::string& path) {
  // The largest size_t is passed as the limit, so the file is read whole whatever its size.
  Result<std::string> data = ReadFile(path, std::numeric_limits<size_t>::max());
  if (!data) {
    return WrapText("settings: read " + path + ": " + data.error().Text(), data.error());
  }
  // The strict scan comes first, so an unknown or repeated key is reported with its offset before
  // any type error from decoding.
  if (Error err = validateDocument(path, *data)) return err;
  Result<loadDoc> doc = decodeDocument(*data);
  if (!doc) {
    return WrapText("settings: parse " + path + ": " + doc.error().Text(), doc.error());
  }
  // Normalize runs before the legacy keys are applied, and the providers those keys force are
  // already known values.
  Result<Config> cfg = Normalize(doc->cfg);
  if (!cfg) return cfg.error();
  // An empty workspace becomes the default folder, created if missing; a non-empty one must pass
  // validateWorkspace.
  Result<std::string> ws = workspaceOrDefault(cfg->Workspace);
  if (!ws) return ws.error();
  cfg->Workspace = *ws;
  // Legacy voice_source: "local" forces both speech providers to local, "cloud" or an absent key
  // changes nothing, and any other value fails the load.
  if (doc->voiceSource == "local") {
    cfg->ASRProvider = "local";
    cfg->TTSProvider = "local";
  } else if (!doc->voiceSource.empty() && doc->voiceSource != "cloud") {
    return New("settings: unknown voice source " + Quote(doc->voiceSource));
  }
  // Legacy dictation_no_polish set to true turns off both kinds of polishing, overriding the
  // file's own flags.
  if (doc->noPolish) {
    cfg->DictationCloudEnhance = false;
    cfg->DictationLocalPolish = false;
  }
  // The in-memory-only fields start clean on every load, and encode never writes them.
  cfg->DictationConsentEdited = false;
  cfg->DictationPreferenceRevision = 0;
  return cfg;
}

bool IsConfigTemporary(std::string_view name) {
  if (MatchesTemporary(name, configTemporary)) return true;
  // Earlier versions named them with six letters or digits, and left them unlocked.
  static constexpr std::string_view head = ".config-", tail = ".json";
  // Legacy names are exactly 19 bytes: 8 for ".config-", 6 letters or digits, and 5 for ".json".
  // ".config-a1B2c3.json" is one example.
  if (name.size() != head.size() + 6 + tail.size()) return false;
  if (name.substr(0, head.size()) != head || name.substr(head.size() + 6) != tail) return false;
  for (char c : name.substr(head.size(), 6)) {
    // Only ASCII letters and digits count, checked byte by byte.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

Error Save(const std::string& path, const Config& cfg) {
  // Unlike Load, an empty workspace is refused here ("workspace is required") and never replaced
  // by the default.
  Result<std::string> ws = validateWorkspace(cfg.Workspace);
  if (!ws) return ws.error();
  Result<Config> norm = Normalize(cfg);
  if (!norm) return norm.error();
  // The cleaned workspace replaces the given one, since no normalising step touches Workspace.
  norm->Workspace = *ws;
  Result<std::string> bytes = encode(*norm);
  if (!bytes) return bytes.error();
  // Validation, normalising and encoding all finish before any file is touched, so a refused
  // record leaves the old file in place.
  return writeAtomic(path, *bytes);
}

}  // namespace qv::settings
