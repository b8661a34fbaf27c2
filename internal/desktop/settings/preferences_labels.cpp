// Labels of the settings pickers and the key and voice rules behind them.

#include "internal/desktop/settings/preferences_labels.h"

#include <algorithm>
#include <utility>

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/desktop/app/app.h"
#include "internal/desktop/theme/theme.h"
#include "internal/llm/catalog.h"
#include "internal/llm/errors.h"

namespace qv::desktop {

namespace catalog = speech::catalog;

// --- Model providers.

std::string providerLabel(std::string_view id, const i18n::Messages& m) {
  const i18n::SettingsText& s = m.Settings;
  // Each provider id maps to a member of SettingsText, which is read from the given messages, so
  // the label follows the active language.
  static const std::pair<std::string_view, std::string_view i18n::SettingsText::*> table[] = {
      {"quenlith", &i18n::SettingsText::ProviderLabelQuenlith},
      {"openai", &i18n::SettingsText::ProviderLabelOpenAI},
      {"anthropic", &i18n::SettingsText::ProviderLabelAnthropic},
      {"gemini", &i18n::SettingsText::ProviderLabelGemini},
      {"deepseek", &i18n::SettingsText::ProviderLabelDeepSeek},
      {"kimi", &i18n::SettingsText::ProviderLabelKimi},
      {"glm", &i18n::SettingsText::ProviderLabelGLM},
      {"qwen", &i18n::SettingsText::ProviderLabelQwen},
      {"ark", &i18n::SettingsText::ProviderLabelArk},
      {"siliconflow", &i18n::SettingsText::ProviderLabelSiliconFlow},
      {"openrouter", &i18n::SettingsText::ProviderLabelOpenRouter},
      {"opencode", &i18n::SettingsText::ProviderLabelOpenCode},
      {"opencode-go", &i18n::SettingsText::ProviderLabelOpenCodeGo},
      {"magpie", &i18n::SettingsText::ProviderLabelMagpie},
      {"ollama", &i18n::SettingsText::ProviderLabelOllama},
      {"custom", &i18n::SettingsText::ProviderLabelCustom},
  };
  for (const auto& [key, field] : table) {
    if (key == id) return std::string(s.*field);
  }
  // An id missing from the table is shown as is, for example "foo" stays "foo".
  return std::string(id);
}

std::vector<std::string> providerLabels(const i18n::Messages& m) {
  std::vector<std::string> out;
  // One label per catalog provider, in catalog order, so a picker index matches the catalog
  // position.
  for (const llm::Provider& p : llm::ProviderCatalog()) out.push_back(providerLabel(p.ID, m));
  return out;
}

std::string providerID(std::string_view label, const i18n::Messages& m) {
  // This is the reverse lookup by the localized label. If two providers shared a label the first
  // would win, and a label that matches none is taken as "custom".
  for (const llm::Provider& p : llm::ProviderCatalog()) {
    if (providerLabel(p.ID, m) == label) return p.ID;
  }
  return "custom";
}

std::string keyForProvider(std::string_view provider, std::string_view typed) {
  // Providers that take no key get an empty key, so anything typed is dropped. Otherwise the key
  // is sent trimmed.
  if (!llm::ProviderAcceptsKey(provider)) return "";
  return std::string(TrimSpace(typed));
}

bool modelKeyMissing(const App& app, const settings::Config& draft, std::string_view keyDraft) {
  const preferences* p = app.Preferences();
  // Without preferences or a key-check hook, a key is never reported missing.
  if (p == nullptr || !p->modelKeySet) return false;
  // Providers that need no key are never missing one, whatever is stored.
  if (!llm::ProviderNeedsKey(draft.Provider)) return false;
  // A typed key counts as typed even when it is only blanks: the save sends it trimmed, and the
  // service then says what it thinks of an empty key.
  if (!keyDraft.empty()) return false;
  // The hook is asked whether a key is stored for the trimmed endpoint. The key is missing only
  // when it answers no.
  return !p->modelKeySet(std::string(TrimSpace(draft.Endpoint)));
}

std::string describeModelListError(const Error& err, const i18n::Messages& m) {
  const i18n::SettingsText& s = m.Settings;
  // The key-unavailable case is checked before any HTTP status, so it wins even when a status is
  // attached.
  if (Is(err, llm::ErrKeyUnavailable)) return std::string(s.ModelKeyNotSaved);
  if (const llm::StatusError* se = As<llm::StatusError>(err)) {
    int st = se->Status;
    // For example, 403 gives the key-rejected text with 403 filled in.
    if (st == 401 || st == 403) return Sprintf(s.ModelListKeyRejectedFmt, st);
    if (st == 404) return std::string(s.ModelListWrongAddress);
    // A 404 is a wrong address and 300–399 a redirect. Any other status, including 400 and 5xx,
    // gets the server-error text with its number.
    if (st >= 300 && st <= 399) return std::string(s.ModelListRedirect);
    return Sprintf(s.ModelListServerErrorFmt, st);
  }
  if (Is(err, llm::ErrUnreachable)) return std::string(s.ModelListUnreachable);
  if (Is(err, llm::ErrNoModelList)) return std::string(s.ModelListUnsupported);
  // Errors that match none of the known cases get the generic failure text.
  return std::string(s.ModelListFailed);
}

// --- Speech services.

std::string speechProviderLabel(std::string_view id, const i18n::Messages& m) {
  const i18n::SettingsText& s = m.Settings;
  if (id == "local") return std::string(s.VoiceLocal);
  if (id == "quenlith") return std::string(s.VoiceQuenlithPicker);
  if (id == "doubao") return std::string(s.VoiceDoubaoTwo);
  if (id == "openai") return std::string(s.ProviderLabelOpenAI);
  if (id == "deepgram") return "Deepgram";
  // "dashscope" and "qwen" share one label, so speechProviderID maps that label back to whichever
  // of the two comes first in `ids`.
  if (id == "dashscope" || id == "qwen") return std::string(s.ProviderLabelQwen);
  if (id == "xfyun") return std::string(s.ProviderLabelXfyun);
  if (id == "elevenlabs") return "ElevenLabs";
  if (id == "minimax") return "MiniMax";
  return std::string(id);
}

std::vector<std::string> speechProviderOptions(const std::vector<std::string>& ids,
                                               const i18n::Messages& m) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) out.push_back(speechProviderLabel(id, m));
  return out;
}

std::string speechProviderID(std::string_view label, const std::vector<std::string>& ids,
                             const i18n::Messages& m) {
  for (const std::string& id : ids) {
    if (speechProviderLabel(id, m) == label) return id;
  }
  // A label that matches no id is handed back unchanged as the id.
  return std::string(label);
}

std::vector<std::string> asrProviderIDs() {
  std::vector<std::string> out;
  for (const catalog::ASRProvider& p : catalog::ASRProviders()) out.push_back(p.ID);
  return out;
}

std::vector<std::string> ttsProviderIDs() {
  std::vector<std::string> out;
  for (const catalog::TTSProvider& p : catalog::TTSProviders()) out.push_back(p.ID);
  return out;
}

// --- Voices.

std::string languageTag(std::string_view lang, const i18n::Messages& m) {
  // Any language other than zh, en or both gets the unknown tag.
  if (lang == "zh") return std::string(m.Settings.VoiceLangZh);
  if (lang == "en") return std::string(m.Settings.VoiceLangEn);
  if (lang == "both") return std::string(m.Settings.VoiceLangBoth);
  return std::string(m.Settings.VoiceLangUnknown);
}

std::string voiceLabelFor(const catalog::Voice& v, const i18n::Messages& m) {
  // A voice with no name shows its bare ID, without a language tag.
  if (v.Name.empty()) return v.ID;
  return v.Name + " · " + languageTag(v.Lang, m);
}

std::string defaultTag(const i18n::Messages& m) {
  return " · " + std::string(m.Settings.VoiceDefaultTag);
}

// VoiceOption carries no provider, so the converted voice leaves the provider empty.
catalog::Voice toCatalog(const VoiceOption& v) { return catalog::Voice{"", v.ID, v.Name, v.Lang}; }

std::vector<catalog::Voice> toCatalog(const std::vector<VoiceOption>& v) {
  std::vector<catalog::Voice> out;
  out.reserve(v.size());
  for (const VoiceOption& o : v) out.push_back(toCatalog(o));
  return out;
}

catalog::Voice voiceOrDefault(std::string_view provider, std::string_view lang,
                              std::string_view id) {
  // An explicit id resolves to its catalog entry when the catalog knows it. Otherwise it becomes a
  // nameless voice with that id and the requested language, whose label is then the bare id.
  if (!id.empty()) {
    if (auto v = catalog::LookupVoice(provider, id)) return *v;
    return catalog::Voice{std::string(provider), std::string(id), "", std::string(lang)};
  }
  // With no id, the provider's default for the language is used when the catalog has it. Failing
  // that, the result is an empty voice naming only the provider.
  std::string def = catalog::DefaultVoice(provider, lang);
  if (!def.empty()) {
    if (auto v = catalog::LookupVoice(provider, def)) return *v;
  }
  return catalog::Voice{std::string(provider), "", "", ""};
}

std::vector<std::string> voiceLabelsFor(std::string_view provider, std::string_view lang,
                                        const std::vector<catalog::Voice>& voices,
                                        const i18n::Messages& m) {
  std::vector<std::string> out;
  // The catalog default comes first, with the default tag, and is skipped when met again in
  // `voices`. The other voices are kept when their language matches, is "both" or is blank; for
  // lang "zh" that drops only "en" voices.
  std::string def = catalog::DefaultVoice(provider, lang);
  if (!def.empty()) {
    if (auto v = catalog::LookupVoice(provider, def))
      out.push_back(voiceLabelFor(*v, m) + defaultTag(m));
  }
  for (const catalog::Voice& v : voices) {
    if (!def.empty() && v.ID == def) continue;
    if (v.Lang == lang || v.Lang == "both" || v.Lang.empty()) out.push_back(voiceLabelFor(v, m));
  }
  return out;
}

std::optional<catalog::Voice> voiceFromLabel(std::string_view, std::string_view label,
                                             const std::vector<catalog::Voice>& voices,
                                             const i18n::Messages& m) {
  std::string tag = defaultTag(m);
  for (const catalog::Voice& v : voices) {
    std::string l = voiceLabelFor(v, m);
    // A label matches with or without the default tag, so the tagged first entry from
    // voiceLabelsFor resolves to the same voice. The first match wins, and a label found in no
    // voice gives nullopt.
    if (l == label || l + tag == label) return v;
  }
  return std::nullopt;
}

void applyVoiceChoice(settings::Config& draft, const catalog::Voice& v) {
  // operator[] creates the slot for the current speech provider when it has none yet.
  settings::VoiceChoice& slot = draft.TTSVoices[draft.TTSProvider];
  if (v.Lang == "en") {
    slot.En = v.ID;
  } else if (v.Lang == "zh") {
    slot.Zh = v.ID;
  } else {
    slot.Zh = v.ID;
    slot.En = v.ID;
  }
}

std::pair<std::string, std::string> voicePickerLabels(const settings::Config& draft,
                                                      const i18n::Messages& m) {
  settings::VoiceChoice pair = draft.VoiceSlots();
  // Each slot resolves on its own against the draft's speech provider, falling back to that
  // language's default.
  return {voiceLabelFor(voiceOrDefault(draft.TTSProvider, "zh", pair.Zh), m),
          voiceLabelFor(voiceOrDefault(draft.TTSProvider, "en", pair.En), m)};
}

int languageIndex(std::string_view language) {
  // Index 0 is auto, 1 is zh and 2 is en, matching languageValue. Unknown values map to 0.
  if (language == "zh") return 1;
  if (language == "en") return 2;
  return 0;
}

std::string languageValue(int index) {
  if (index == 1) return "zh";
  if (index == 2) return "en";
  return "auto";
}

int appearanceIndex(std::string_view appearance) {
  // Index 0 is system, 1 is light and 2 is dark, matching appearanceValue. Unknown values map to
  // 0.
  if (appearance == "dark") return 2;
  if (appearance == "light") return 1;
  return 0;
}

std::string appearanceValue(int index) {
  if (index == 1) return "light";
  if (index == 2) return "dark";
  return "system";
}

int accentIndex(std::string_view accent) {
  const std::vector<std::string>& order = accentOrder();
  auto it = std::find(order.begin(), order.end(), accent);
  // The index is the accent's position in accentOrder, and an unknown accent gives 0.
  return it == order.end() ? 0 : static_cast<int>(it - order.begin());
}

std::string accentValue(int index) {
  const std::vector<std::string>& order = accentOrder();
  // An index outside accentOrder gives "blue".
  if (index < 0 || index >= static_cast<int>(order.size())) return "blue";
  return order[static_cast<size_t>(index)];
}

}  // namespace qv::desktop
