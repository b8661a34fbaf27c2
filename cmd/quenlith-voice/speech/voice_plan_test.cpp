/*
 * Table-driven tests check the voice plan's readiness flags and notices in English and Chinese,
 * regional endpoint choice, which recognisers can be built from which stored keys, and that a
 * built recogniser and voice router send real requests to loopback HTTP servers. They also check
 * that a cloud voice that cannot be built leaves the local voice in place with a notice. Keys are
 * given as "vendor.field" strings, and each case builds its own `settings::Config`, so no state
 * carries between cases.
 */
#include "cmd/quenlith-voice/speech/voice_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/quenlith-voice/testing/speech_keys_testing.h"
#include "internal/base/context.h"
#include "internal/speech/cloud/failover.h"
#include "internal/speech/cloud/voice_router.h"
#include "internal/testing/http_server.h"

namespace qv::cmd {
namespace {

// English messages are built once and reused by every test; notices are compared after being said
// in this language.
const i18n::Messages& en() {
  static const i18n::Messages m = i18n::NewCurrent("en").Get();
  return m;
}

// Wraps a "vendor.field" -> value map, such as {"xfyun.api_key", "k"}, into a credential snapshot
// whose first argument is empty; the lookups here only read its speech keys.
settings::CredentialSnapshot speechKeys(std::map<std::string, std::string> byVendorField) {
  return settings::CredentialSnapshot({}, speechKeysOf(byVendorField));
}

// Each case pairs a chosen recogniser and voice provider, the read-aloud switch and an
// availability with the plan flags and the English notices expected, in order.
TEST(VoicePlan, ReadinessAndNotices) {
  struct Case {
    const char* name;
    std::string asr, tts;
    bool readAloudOff = false;
    availability a;
    bool recognition, readAloud, localASR, localTTS;
    std::vector<std::string> notices;
  };
  const i18n::Messages& m = en();
  availability voiceOnly;
  voiceOnly.localTTS = true;
  availability standIns;
  standIns.asrReady = standIns.ttsReady = standIns.asrStandIn = standIns.ttsStandIn = true;
  availability signIn;
  signIn.asrNeedsSignIn = signIn.ttsNeedsSignIn = true;
  availability keyMissing;
  keyMissing.asrName = speechProviderPhrase("xfyun");
  // Two recognition fields are missing but the expected notice names only the first; the voice
  // side's missing list is left empty, and its expected notice has nothing between "missing" and
  // ";".
  keyMissing.asrMissing = {speechFieldPhrase("app_id"), speechFieldPhrase("api_secret")};
  keyMissing.ttsName = speechProviderPhrase("minimax");
  keyMissing.localASR = true;
  availability bothLocal;
  bothLocal.localASR = bothLocal.localTTS = true;
  availability cloudReady;
  cloudReady.asrReady = cloudReady.ttsReady = true;
  const std::vector<Case> cases = {
      {"no recognition model, local voice",
       "local",
       "local",
       false,
       voiceOnly,
       false,
       true,
       false,
       true,
       {std::string(m.Notice.PlanASRUnavailable), std::string(m.Notice.PlanReadAloudUnavailable)}},
      {"read aloud off: no voice notice",
       "local",
       "local",
       true,
       availability{},
       false,
       false,
       false,
       false,
       {std::string(m.Notice.PlanASRUnavailable)}},
      {"stand-ins",
       "quenlith",
       "quenlith",
       false,
       standIns,
       true,
       true,
       false,
       false,
       {std::string(m.Notice.PlanASRStandIn), std::string(m.Notice.PlanTTSStandIn)}},
      {"sign-in needed",
       "quenlith",
       "quenlith",
       false,
       signIn,
       false,
       false,
       false,
       false,
       {std::string(m.Notice.PlanASRSignInNone), std::string(m.Notice.PlanTTSSignInNone)}},
      {"keys missing, the first field named; empty list names nothing",
       "xfyun",
       "minimax",
       false,
       keyMissing,
       false,
       false,
       false,
       false,
       {"iFlytek is missing App ID; recognition is unavailable.",
        "MiniMax is missing ; the voice is unavailable."}},
      {"a cloud provider chosen while the local model exists",
       "openai",
       "openai",
       false,
       cloudReady,
       true,
       true,
       false,
       false,
       {}},
      {"empty providers mean on-device", "", "", false, bothLocal, true, true, true, true, {}},
  };
  // `SCOPED_TRACE` tags any failure with the case name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings::Config cfg;
    cfg.ASRProvider = c.asr;
    cfg.TTSProvider = c.tts;
    cfg.ReadAloudOff = c.readAloudOff;
    voicePlan p = voicePlanFor(cfg, c.a);
    EXPECT_EQ(p.recognitionReady, c.recognition);
    EXPECT_EQ(p.readAloudReady, c.readAloud);
    EXPECT_EQ(p.useLocalASR, c.localASR);
    EXPECT_EQ(p.useLocalTTS, c.localTTS);
    // The cloud recogniser flag is expected to copy `asrReady` unchanged in every case.
    EXPECT_EQ(p.cloudASR, c.a.asrReady);
    EXPECT_EQ(i18n::In(p.notices, m), c.notices);
  }
  // The same plan said by a window that speaks Chinese, names and fields included.
  settings::Config cfg;
  // The Chinese check reuses `keyMissing` with the same providers, so provider and field names
  // must also be rendered in Chinese.
  cfg.ASRProvider = "xfyun";
  cfg.TTSProvider = "minimax";
  EXPECT_EQ(i18n::In(voicePlanFor(cfg, keyMissing).notices, i18n::Zh()),
            (std::vector<std::string>{"科大讯飞 缺少 App ID，语音识别不可用。",
                                      "MiniMax 缺少 ，语音播报不可用。"}));
}

// A vendor's default region differs from "intl", and an unknown region falls back to the default
// one.
TEST(VoicePlan, RegionalEndpoints) {
  settings::Config cfg;
  const std::string minimaxCN = speechEndpoint("minimax", cfg);
  cfg.SpeechRegions["minimax"] = "intl";
  const std::string minimaxIntl = speechEndpoint("minimax", cfg);
  EXPECT_NE(minimaxCN, minimaxIntl);
  EXPECT_FALSE(minimaxIntl.empty());
  cfg.SpeechRegions["minimax"] = "mars";
  EXPECT_EQ(speechEndpoint("minimax", cfg), minimaxCN);  // an unknown region is the first
  // The qwen voice uses the voice endpoint of the dashscope region.
  cfg.SpeechRegions["dashscope"] = "intl";
  // For this vendor the voice endpoint is a separate, realtime endpoint rather than the base one.
  EXPECT_NE(voiceEndpoint("dashscope", cfg), speechEndpoint("dashscope", cfg));
  EXPECT_NE(voiceEndpoint("dashscope", cfg).find("realtime"), std::string::npos);
  // Vendors without regions, and unknown vendors, give "", unless `speechEndpoints` overrides the
  // vendor, which wins outright.
  EXPECT_EQ(speechEndpoint("openai", cfg), "");  // no regions: the client's own default
  EXPECT_EQ(speechEndpoint("nobody", cfg), "");
  EXPECT_EQ(speechEndpoint("openai", cfg, speechEndpoints{{{"openai", "http://127.0.0.1:9"}}}),
            "http://127.0.0.1:9");
}

// A null `err` means construction must succeed with a non-null client; otherwise the error text
// must match exactly, listing every missing field in catalog order, as in "xfyun is missing
// app_id, api_secret".
TEST(VoicePlan, CloudRecogniserConstruction) {
  struct Case {
    const char* name;
    std::string provider;
    std::map<std::string, std::string> keys;
    const char* err;  // nullptr: built
  };
  const std::vector<Case> cases = {
      {"xfyun with only a key",
       "xfyun",
       {{"xfyun.api_key", "k"}},
       "speech: xfyun is missing app_id, api_secret"},
      {"doubao without a key", "doubao", {}, "speech: doubao is missing api_key"},
      {"unknown provider", "whisperer", {}, "speech: no cloud recogniser for \"whisperer\""},
      {"xfyun complete",
       "xfyun",
       {{"xfyun.app_id", "a"}, {"xfyun.api_key", "k"}, {"xfyun.api_secret", "s"}},
       nullptr},
      {"doubao", "doubao", {{"doubao.api_key", "k"}}, nullptr},
      {"quenlith needs no key", "quenlith", {}, nullptr},
      {"deepgram", "deepgram", {{"deepgram.api_key", "k"}}, nullptr},
      {"dashscope", "dashscope", {{"dashscope.api_key", "k"}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings::Config cfg;
    cfg.ASRProvider = c.provider;
    // The session always returns a token and has no expire callback, so the "quenlith" case can
    // build without any stored key.
    const accountSession session{[] { return std::string("token"); }, nullptr};
    // No vocabulary function is passed, so recognisers are built without hot words.
    auto got = newCloudASR(cfg, speechKeys(c.keys), session, nullptr);
    if (c.err == nullptr) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_NE(*got, nullptr);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.err);
  }
}

// The loopback server plays the transcription service; the reply text carries surrounding spaces,
// which the recogniser is expected to trim.
TEST(VoicePlan, CloudRecogniserSpeaksToItsService) {
  qv::testing::HTTPServer srv;
  srv.Reply("POST", "/v1/audio/transcriptions",
            qv::testing::JSONReply(R"({"text":" hello there "})"));
  settings::Config cfg;
  cfg.ASRProvider = "openai";
  cfg.ASRLanguage = "en";
  auto asr = newCloudASR(cfg, speechKeys({{"openai.api_key", "sk-test"}}), {}, nullptr,
                         speechEndpoints{{{"openai", srv.URL("/v1")}}});
  ASSERT_TRUE(asr) << asr.error().Text();
  core::PCM pcm;
  pcm.Rate = 16000;
  // 16000 samples at 16000 Hz is one second of constant audio.
  pcm.Samples.assign(16000, 0.1f);
  Result<core::Transcript> t = (*asr)->Recognize(Background(), pcm);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->Text, "hello there");
  // Exactly one request is expected, carrying the stored key as a bearer token.
  ASSERT_EQ(srv.RequestCount(), 1u);
  EXPECT_EQ(srv.Requests()[0].Header("Authorization"), "Bearer sk-test");
}

// A voice that records what it was asked to say.
class scriptedVoice final : public speech::Synthesizer {
 public:
  // Each call records the text and emits 160 silent samples, 10 ms at 16 kHz, returning whatever
  // the emit callback returns.
  Error Generate(const Context&, std::string_view text, const speech::EmitFunc& emit) override {
    said.emplace_back(text);
    core::PCM pcm;
    pcm.Rate = 16000;
    pcm.Samples.assign(160, 0.f);
    return emit(pcm);
  }
  Error Close() override { return nullptr; }
  std::vector<std::string> said;
};

// When the cloud voice cannot be built, `cloudVoice` must hand back the very same local voice
// object and no router; when it can, the voice is a fail-over wrapper. The notice names the first
// missing field, or is empty.
TEST(VoicePlan, CloudVoiceFallsBackWithANotice) {
  auto local = std::make_shared<scriptedVoice>();
  const i18n::Current cur = i18n::NewCurrent("en");
  struct Case {
    const char* name;
    std::string provider;
    std::map<std::string, std::string> keys;
    bool router;
    const char* notice;
  };
  const std::vector<Case> cases = {
      {"local", "local", {}, false, ""},
      {"minimax without its group",
       "minimax",
       {{"minimax.api_key", "k"}},
       false,
       "MiniMax is missing Group ID; the voice is unavailable."},
      {"qwen without a key",
       "qwen",
       {},
       false,
       "Alibaba Qwen is missing API Key; the voice is unavailable."},
      {"openai complete", "openai", {{"openai.api_key", "k"}}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings::Config cfg;
    cfg.TTSProvider = c.provider;
    // No session, egress or usage recorder is passed, so these cases rely only on the stored keys.
    cloudVoiceResult r = cloudVoice(cfg, speechKeys(c.keys), {}, local, nullptr, cur, nullptr);
    EXPECT_EQ(r.notice.In(cur.Get()), c.notice);
    EXPECT_EQ(r.router != nullptr, c.router);
    if (!c.router) {
      EXPECT_EQ(r.voice, local);
    } else {
      // The fail-over voice is closed so the case leaves no running client behind.
      EXPECT_NE(dynamic_cast<speech::failover*>(r.voice.get()), nullptr);
      (void)r.voice->Close();
    }
  }
}

TEST(VoicePlan, VoiceRouterResolvesMissingVoicesToTheDefaults) {
  // An English voice only: the Chinese one becomes the provider's default; both are asked of
  // the service that was configured.
  qv::testing::HTTPServer srv;
  // Every POST on any path gets 4800 zero bytes as audio, so each `Generate` call succeeds and is
  // counted.
  srv.Handle("POST", "*", [](const qv::testing::HTTPRequest&) {
    qv::testing::HTTPReply r;
    r.content_type = "application/octet-stream";
    r.body = std::string(4800, '\0');
    return r;
  });
  settings::Config cfg;
  cfg.TTSProvider = "openai";
  // Only the English slot is set; the Chinese slot is empty and should resolve to the provider's
  // default voice.
  cfg.TTSVoices["openai"] = settings::VoiceChoice{"", "verse"};
  auto router = newCloudTTS(cfg, speechKeys({{"openai.api_key", "k"}}), {}, nullptr, nullptr,
                            speechEndpoints{{{"openai", srv.URL("/v1")}}});
  ASSERT_TRUE(router) << router.error().Text();
  auto emit = [](const core::PCM&) -> Error { return nullptr; };
  // `Generate` returns an `Error`, so `EXPECT_FALSE` means the call succeeded.
  EXPECT_FALSE((*router)->Generate(Background(), "hello there, how are you", emit));
  EXPECT_FALSE((*router)->Generate(Background(), "你好，今天天气怎么样", emit));
  (void)(*router)->Close();
  std::vector<qv::testing::HTTPRequest> reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Requests arrive in call order: the English text must name the configured voice and the Chinese
  // text the default voice.
  EXPECT_NE(reqs[0].body.find("\"verse\""), std::string::npos) << reqs[0].body;
  EXPECT_NE(reqs[1].body.find("\"coral\""), std::string::npos) << reqs[1].body;
}

}  // namespace
}  // namespace qv::cmd
