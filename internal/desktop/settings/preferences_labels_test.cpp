/*
 * Tests the settings-picker label functions against the English and Chinese message tables. Most
 * tests run a table of cases, each under SCOPED_TRACE so a failure names its case. The tests check
 * that labels map back to ids, which key is sent for each provider, and when a model key counts as
 * missing. They also cover the text of each model-list failure, how service labels resolve within
 * their own list, how voice options are built and chosen, and which voice labels a draft shows.
 * ModelKeyMissing builds a real App and replaces its modelKeySet hook with a lambda.
 */
#include "internal/desktop/settings/preferences_labels.h"

#include <gtest/gtest.h>

#include "internal/desktop/app/app.h"
#include "internal/llm/errors.h"

namespace qv::desktop {
namespace {

using settings::Config;
namespace catalog = speech::catalog;

// The English catalog has 16 providers, with Quenlith first and the custom OpenAI-compatible entry
// last.
TEST(ProviderLabels, LabelsAndBackInEachLanguage) {
  const i18n::Messages& en = i18n::En();
  const i18n::Messages& zh = i18n::Zh();
  EXPECT_EQ(providerLabel("gemini", en), "Google Gemini");
  EXPECT_EQ(providerLabel("my-gateway", en), "my-gateway") << "unknown ids shown as they are";
  std::vector<std::string> labels = providerLabels(en);
  ASSERT_EQ(labels.size(), 16u);
  EXPECT_EQ(labels.front(), "Quenlith");
  EXPECT_EQ(labels.back(), "Custom (OpenAI compatible)");
  // In both languages, converting a label to an id and back gives the same label. providerID takes
  // the first catalog match, so this round trip holds for every label shown.
  for (const i18n::Messages* m : {&en, &zh}) {
    for (const std::string& label : providerLabels(*m)) {
      SCOPED_TRACE(label);
      EXPECT_EQ(providerLabel(providerID(label, *m), *m), label) << "each label maps back";
    }
  }
  EXPECT_EQ(providerID("nobody", en), "custom");
  // The check is guarded: if both tables used the same Ollama label, an English label would be a
  // valid Chinese label and the expectation would not hold.
  if (zh.Settings.ProviderLabelOllama != en.Settings.ProviderLabelOllama) {
    EXPECT_EQ(providerID(en.Settings.ProviderLabelOllama, zh), "custom")
        << "a label of the other language is no label";
  }
}

// Keyed providers get the typed key trimmed, newline included. Ollama and Quenlith get nothing
// even when text was typed. An unknown id ("my-gateway") and "custom" keep the key. For
// "deepseek", text that is only spaces trims to an empty key.
TEST(ProviderLabels, KeyForProvider) {
  struct Case {
    const char* provider;
    const char* typed;
    const char* sent;
  };
  std::vector<Case> cases = {
      {"openai", "  sk-1 \n", "sk-1"}, {"magpie", " mk ", "mk"},   {"ollama", "sk", ""},
      {"quenlith", "sk", ""},          {"my-gateway", " g ", "g"}, {"custom", "c", "c"},
      {"deepseek", "   ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    EXPECT_EQ(keyForProvider(c.provider, c.typed), c.sent);
  }
}

// Before ConfigureSettings there is no settings record, and after it there is no modelKeySet hook
// yet. Both states answer false even for openai with nothing typed.
TEST(ProviderLabels, ModelKeyMissing) {
  auto state = core::NewState();
  auto app = New(nullptr, state.get());
  Config draft;
  draft.Provider = "openai";
  draft.Endpoint = " https://api.openai.com/v1 ";
  EXPECT_FALSE(modelKeyMissing(*app, draft, "")) << "no settings record";
  app->ConfigureSettings({}, nullptr, {});
  EXPECT_FALSE(modelKeyMissing(*app, draft, "")) << "no modelKeySet hook";
  std::string asked;
  bool stored = false;
  // The hook records the endpoint it was asked about and returns `stored`, which each case sets
  // just before the call.
  app->Preferences()->modelKeySet = [&](std::string endpoint) {
    asked = endpoint;
    return stored;
  };
  struct Case {
    const char* provider;
    const char* typed;
    bool stored;
    bool missing;
  };
  // openai counts as missing only when nothing is typed and nothing is stored. Typed text of two
  // spaces counts as typed here. The keyless services never count as missing, while an unknown id
  // and "custom" do.
  std::vector<Case> cases = {
      {"openai", "", false, true},  {"openai", "", true, false},  {"openai", "  ", false, false},
      {"ollama", "", false, false}, {"magpie", "", false, false}, {"quenlith", "", false, false},
      {"unknown", "", false, true}, {"custom", "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + "/" + c.typed);
    draft.Provider = c.provider;
    stored = c.stored;
    EXPECT_EQ(modelKeyMissing(*app, draft, c.typed), c.missing);
  }
  // `asked` keeps the last endpoint passed to the hook. The draft's endpoint has surrounding
  // spaces, so this shows the hook receives it trimmed.
  EXPECT_EQ(asked, "https://api.openai.com/v1") << "asked with the trimmed endpoint";
}

// An error wrapped with Wrap is still recognised. 401 and 403 both read as a rejected key with the
// status shown. 429 and 500 share the server-error text. Anything unrecognised gets the generic
// text.
TEST(ProviderLabels, ModelListErrors) {
  const i18n::Messages& en = i18n::En();
  struct Case {
    const char* name;
    Error err;
    std::string want;
  };
  // Builds a status error for the code `s`, shared through Error's pointer.
  auto status = [](int s) { return Error(std::make_shared<llm::StatusError>(s)); };
  std::vector<Case> cases = {
      {"no key", Wrap(Error(llm::ErrKeyUnavailable), "models"), "No API key saved yet"},
      {"401", status(401), "The key was rejected (HTTP 401)"},
      {"403 wrapped", Wrap(status(403), "list"), "The key was rejected (HTTP 403)"},
      {"404", status(404), "The address or model name is wrong"},
      {"302", status(302), "The endpoint redirected"},
      {"500", status(500), "Server error (HTTP 500)"},
      {"429", status(429), "Server error (HTTP 429)"},
      {"unreachable", Wrap(Error(llm::ErrUnreachable), "dial"), "Cannot reach the endpoint"},
      {"no list", Error(llm::ErrNoModelList), "This provider does not list its models"},
      {"other", qv::New("boom"), "Could not load the model list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describeModelListError(c.err, en), c.want);
  }
}

// Both lists label the Alibaba service "Alibaba Qwen", but it resolves to "dashscope" among
// recognisers and "qwen" among voice services. That is why speechProviderID takes the list. An
// unmatched label comes back as itself, and an unknown id as its own label.
TEST(SpeechLabels, ServiceLabelsMapBackWithinTheirList) {
  const i18n::Messages& en = i18n::En();
  std::vector<std::string> asr = asrProviderIDs(), tts = ttsProviderIDs();
  EXPECT_EQ(speechProviderOptions(asr, en),
            (std::vector<std::string>{"On this computer", "Quenlith (recommended)", "Doubao (2.0)",
                                      "OpenAI", "Deepgram", "Alibaba Qwen", "iFlytek"}));
  EXPECT_EQ(speechProviderOptions(tts, en),
            (std::vector<std::string>{"On this computer", "Quenlith (recommended)", "Doubao (2.0)",
                                      "OpenAI", "ElevenLabs", "MiniMax", "Alibaba Qwen"}));
  EXPECT_EQ(speechProviderID("Alibaba Qwen", asr, en), "dashscope");
  EXPECT_EQ(speechProviderID("Alibaba Qwen", tts, en), "qwen");
  EXPECT_EQ(speechProviderID("somebody", tts, en), "somebody");
  EXPECT_EQ(speechProviderLabel("future-vendor", en), "future-vendor");
}

// A voice with no name shows its id. A named voice with an empty language shows "Language not
// stated".
TEST(SpeechLabels, VoiceLabelsAndTheDefaultOption) {
  const i18n::Messages& en = i18n::En();
  EXPECT_EQ(voiceLabelFor({"", "id-1", "", "zh"}, en), "id-1");
  EXPECT_EQ(voiceLabelFor({"", "id-1", "Ada", ""}, en), "Ada · Language not stated");
  std::vector<catalog::Voice> list = {
      {"", "English_expressive_narrator", "Narrator", "en"},
      {"", "zh-1", "Mei", "zh"},
      {"", "any-1", "Sam", "both"},
      {"", "bare", "", ""},
  };
  // For Chinese, the default option comes first, then Mei (zh), Sam ("both") and "bare" (no
  // language). The English narrator is left out.
  std::vector<std::string> zh = voiceLabelsFor("minimax", "zh", list, en);
  ASSERT_FALSE(zh.empty());
  EXPECT_NE(zh[0].find(" · default"), std::string::npos) << zh[0];
  EXPECT_EQ(std::vector<std::string>(zh.begin() + 1, zh.end()),
            (std::vector<std::string>{"Mei · Chinese", "Sam · Chinese + English", "bare"}));
  // The list holds minimax's default English voice, so for English it appears only once, as the
  // tagged first option. That gives three options: default, Sam, bare.
  std::vector<std::string> enOpts = voiceLabelsFor("minimax", "en", list, en);
  ASSERT_EQ(enOpts.size(), 3u) << "the default is listed once, tagged";
  EXPECT_EQ(enOpts[0],
            voiceLabelFor(*catalog::LookupVoice("minimax", "English_expressive_narrator"), en) +
                " · default");
  // The default option selects a voice only when the list has it.
  std::optional<catalog::Voice> v = voiceFromLabel("minimax", enOpts[0], list, en);
  // The tagged default option either yields no voice or yields the narrator. It never yields a
  // different voice of the list.
  EXPECT_FALSE(v.has_value() && v->ID != "English_expressive_narrator");
  // minimax's default Chinese voice is not in `list`, so its tagged option selects nothing.
  EXPECT_FALSE(voiceFromLabel("minimax", zh[0], list, en).has_value());
  ASSERT_TRUE(voiceFromLabel("minimax", "Sam · Chinese + English", list, en));
  EXPECT_FALSE(voiceFromLabel("minimax", "Nobody", list, en));
}

// VoiceChoice holds {Chinese, English}. "en" replaces only the second slot, "zh" only the first,
// and "both" or an empty language replaces both. The doubao entry shows that other services'
// entries are left alone.
TEST(SpeechLabels, ApplyingAChosenVoiceByItsLanguage) {
  struct Case {
    const char* lang;
    settings::VoiceChoice want;
  };
  std::vector<Case> cases = {
      {"en", {"z0", "new"}}, {"zh", {"new", "e0"}}, {"both", {"new", "new"}}, {"", {"new", "new"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    Config d;
    d.TTSProvider = "minimax";
    d.TTSVoices = {{"minimax", {"z0", "e0"}}, {"doubao", {"d", "d"}}};
    applyVoiceChoice(d, {"", "new", "N", c.lang});
    EXPECT_EQ(d.TTSVoices["minimax"], c.want);
    EXPECT_EQ(d.TTSVoices["doubao"], (settings::VoiceChoice{"d", "d"}));
  }
  // A service with no entry gets one created, with the slot that was not chosen left empty.
  Config fresh;
  fresh.TTSProvider = "openai";
  applyVoiceChoice(fresh, {"", "alloy", "Alloy", "en"});
  EXPECT_EQ(fresh.TTSVoices["openai"], (settings::VoiceChoice{"", "alloy"}));
}

// With no voice map, TTSVoice fills the Chinese slot and the English slot falls back to the
// service's default English voice.
TEST(SpeechLabels, PickerLabelsForADraft) {
  const i18n::Messages& en = i18n::En();
  // The helper dereferences LookupVoice's result, so every id passed to it must exist in the
  // catalog.
  auto label = [&](std::string_view p, std::string_view id) {
    return voiceLabelFor(*catalog::LookupVoice(p, id), en);
  };
  Config only;
  only.TTSProvider = "minimax";
  only.TTSVoice = "female-tianmei";
  auto [zh, enLabel] = voicePickerLabels(only, en);
  EXPECT_EQ(zh, label("minimax", "female-tianmei"));
  EXPECT_EQ(enLabel, label("minimax", "English_expressive_narrator"))
      << "the service's default English voice";

  Config d;
  d.TTSProvider = "doubao";
  d.TTSVoices = {{"minimax", {"mine", ""}}};
  EXPECT_EQ(voicePickerLabels(d, en).first, label("doubao", "zh_female_vv_uranus_bigtts"))
      << "a service without an entry shows its defaults";
  d.TTSProvider = "minimax";
  // minimax's entry "mine" is not a catalog voice, so its label is the id itself.
  EXPECT_EQ(voicePickerLabels(d, en).first, "mine") << "not built in: shown as its id";
  d.TTSProvider = "local";
  // The "local" service gets an empty pair.
  EXPECT_EQ(voicePickerLabels(d, en), (std::pair<std::string, std::string>{"", ""}));
}

}  // namespace
}  // namespace qv::desktop
