// The engine's configuration check, the engine settings, the file recogniser, the meter wrapper
// and the spoken-text patterns.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "internal/speech/contract/errors.h"
#include "internal/speech/contract/session_fakes.h"
#include "internal/speech/local/config.h"
#include "internal/speech/local/decoder_testing.h"
#include "internal/speech/local/local_voice.h"
#include "internal/speech/local/meter_decoder.h"
#include "internal/speech/text/spoken_patterns.h"

namespace qv::speech {
namespace {

// Loads the test configuration. On failure the error is reported and a default Config is returned,
// so the calling test fails on its own checks instead of stopping here.
Config standIn() {
  Result<Config> cfg = testing::StandInConfig();
  EXPECT_TRUE(cfg) << cfg.error().Text();
  return cfg.value_or(Config{});
}

// Each case edits one field of a config whose paths do not exist. Because settings are checked
// before files, the exact sentinel and its text come back instead of a file error. The "gpu wins"
// case pins the order: the provider is checked before the thread counts.
TEST(ValidateForTest, RefusesSettingsBeforeReadingFiles) {
  // Nothing exists at these paths: every refusal here comes before a file is read.
  Config absent;
  absent.ModelRoot = "/nonexistent/models";
  absent.ManifestPath = "/nonexistent/manifest.json";
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    // Held by reference: the sentinels are long-lived objects that outlast the array.
    const Sentinel& want;
  } cases[] = {
      {"gpu", [](Config& c) { c.Provider = "gpu"; }, errProviderNotCPU},
      {"gpu wins over bad threads",
       [](Config& c) {
         c.Provider = "gpu";
         c.TTSThreads = 0;
       },
       errProviderNotCPU},
      {"empty provider", [](Config& c) { c.Provider = ""; }, errProviderNotCPU},
      {"voice threads 0", [](Config& c) { c.TTSThreads = 0; }, errTTSThreads},
      {"voice threads 5", [](Config& c) { c.TTSThreads = 5; }, errTTSThreads},
      {"recogniser threads 0", [](Config& c) { c.ASRThreads = 0; }, errASRThreads},
      {"recogniser threads 5", [](Config& c) { c.ASRThreads = 5; }, errASRThreads},
      {"no model root", [](Config& c) { c.ModelRoot.clear(); }, errNoModelRoot},
      {"no manifest", [](Config& c) { c.ManifestPath.clear(); }, errNoManifest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = absent;
    c.edit(cfg);
    Error err = validateFor(cfg, {"asr"});
    EXPECT_TRUE(Is(err, c.want)) << err.Text();
    EXPECT_EQ(err.Text(), c.want.text());
  }
}

// Both ends of the thread range pass with all four packs. A separate model root holding only asr
// then exercises the pack failures one by one: a pack absent from the manifest, a changed file, a
// missing file and a missing manifest.
TEST(ValidateForTest, VerifiesPacksAgainstTheManifest) {
  const Config good = standIn();
  for (int threads : {1, 4}) {
    Config cfg = good;
    cfg.TTSThreads = threads;
    cfg.ASRThreads = threads;
    EXPECT_FALSE(validateFor(cfg, {"vad", "asr", "guard", "tts"})) << threads;
  }

  Result<std::string> models = testing::StandInModels();
  ASSERT_TRUE(models);
  qv::testing::TempDir dir;
  Result<Config> own = testing::MakeModelRoot(dir.path(), {{"asr", *models + "/asr"}});
  ASSERT_TRUE(own) << own.error().Text();

  // The manifest of this root has no guard entry, so the call fails on guard even though asr,
  // checked first, passes.
  Error unlisted = validateFor(*own, {"asr", "guard"});
  EXPECT_EQ(unlisted.Text(), "manifest has no guard package");

  {  // A file changed since installation: the pack is outdated.
    // Appending a line changes the file's hash, so verification fails; deleting the file
    // afterwards turns the error into "not installed".
    std::ofstream(own->ModelRoot + "/asr/tokens.txt", std::ios::app) << "extra 99\n";
  }
  EXPECT_EQ(validateFor(*own, {"asr"}).Text(), "model package asr failed verification");
  ASSERT_TRUE(std::filesystem::remove(own->ModelRoot + "/asr/tokens.txt"));
  EXPECT_EQ(validateFor(*own, {"asr"}).Text(), "model package asr is not installed");

  Config noManifest = *own;
  noManifest.ManifestPath = dir.Join("missing.json");
  Error err = validateFor(noManifest, {"asr"});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("model manifest"), std::string::npos) << err.Text();
}

// Covers the empty cases (no tts folder, an empty folder) and the filtering: out of numbers.fst,
// dates.fst, lexicon.txt and a file named "fst", only the two .fst files remain, joined by a comma
// in name order.
TEST(EngineSettingsTest, RuleFilesInNameOrder) {
  qv::testing::TempDir dir;
  Config cfg;
  cfg.ModelRoot = dir.path();
  EXPECT_EQ(synthesizerConfig(cfg).RuleFsts, "");  // no tts folder at all
  std::filesystem::create_directories(dir.Join("tts"));
  EXPECT_EQ(synthesizerConfig(cfg).RuleFsts, "");
  for (const char* name : {"numbers.fst", "dates.fst", "lexicon.txt", "fst"}) {
    std::ofstream(dir.Join(std::string("tts/") + name)) << "x";
  }
  EXPECT_EQ(synthesizerConfig(cfg).RuleFsts,
            dir.Join("tts/dates.fst") + "," + dir.Join("tts/numbers.fst"));
  TTSConfig tts = synthesizerConfig(cfg);
  EXPECT_EQ(tts.Model, dir.Join("tts/model.onnx"));
  EXPECT_EQ(tts.MaxNumSentences, 1);
}

// The settings reach the engine: the stand-in recogniser answers "auto" with its own language
// tag and reads with inverse text normalisation on.
TEST(EngineSettingsTest, RecognizerSettingsReachTheEngine) {
  Config cfg = standIn();
  Result<std::unique_ptr<OfflineRecognizer>> rec = NewOfflineRecognizer(recognizerConfig(cfg));
  ASSERT_TRUE(rec) << rec.error().Text();
  // One second of constant low-level audio at 16 kHz, the recogniser's configured sample rate.
  std::vector<float> audio(16000, 0.01f);
  Result<Recognition> r = (*rec)->Recognize(16000, audio);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Text, "hello world, fake model");
  EXPECT_EQ(r->Lang, "<|en|>");
  EXPECT_EQ(r->Emotion, "<|HAPPY|>");
}

// An empty Current yields the Chinese table. A function made from a live catalog reads it on each
// call, so switching the catalog to "zh" changes what the same function returns.
TEST(SpeechCopyTest, ChineseWithoutACatalog) {
  EXPECT_EQ(speechCopy(i18n::Current())().Speech.SliceEmpty, i18n::Zh().Speech.SliceEmpty);
  i18n::Current cur = i18n::NewCurrent("en");
  auto texts = speechCopy(cur);
  EXPECT_EQ(texts().Speech.SliceEmpty, i18n::En().Speech.SliceEmpty);
  cur.Set("zh");  // the function follows the catalog
  EXPECT_EQ(texts().Speech.SliceEmpty, i18n::Zh().Speech.SliceEmpty);
}

// Cancellation, empty samples and a zero rate each fail with their own sentinel. Valid audio
// returns the text, at 16000 Hz and also at 22050 Hz. After Close, every call fails with
// errRecognizerClosed, and a second Close still returns no error.
TEST(FileRecognizerTest, RecognisesUntilClosed) {
  FileRecognizer rec(standIn());
  core::PCM pcm{16000, std::vector<float>(16000, 0.01f)};
  // cancel runs at once, so this context is already done when it is passed in.
  auto [cancelled, cancel] = WithCancel(Background());
  cancel();
  struct Case {
    const char* name;
    Context ctx;
    core::PCM pcm;
    const Sentinel* want;
  } cases[] = {
      {"cancelled", cancelled, pcm, &ErrCanceled},
      {"no samples", Background(), core::PCM{16000, {}}, &ErrInvalidAudio},
      {"no rate", Background(), core::PCM{0, pcm.Samples}, &ErrInvalidAudio},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> text = rec.Recognize(c.ctx, c.pcm);
    ASSERT_FALSE(text);
    EXPECT_TRUE(Is(text.error(), *c.want)) << text.error().Text();
  }
  Result<std::string> text = rec.Recognize(Background(), pcm);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, "hello world, fake model");
  // Another rate is resampled by the engine.
  text = rec.Recognize(Background(), core::PCM{22050, std::vector<float>(22050, 0.01f)});
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, "hello world, fake model");

  EXPECT_FALSE(rec.Close());
  text = rec.Recognize(Background(), pcm);
  ASSERT_FALSE(text);
  EXPECT_TRUE(Is(text.error(), errRecognizerClosed));
  EXPECT_EQ(text.error().Text(), "speech: recogniser is closed");
  EXPECT_FALSE(rec.Close());
}

// A thread count of 7 is out of range, yet construction succeeds; the error appears only when the
// first Recognize checks the pack.
TEST(FileRecognizerTest, ChecksThePackOnFirstUse) {
  Config cfg = standIn();
  cfg.ASRThreads = 7;
  FileRecognizer rec(cfg);  // nothing is checked or built yet
  Result<std::string> text = rec.Recognize(Background(), core::PCM{16000, {0.1f}});
  ASSERT_FALSE(text);
  EXPECT_TRUE(Is(text.error(), errASRThreads));
}

// For constant amplitude a, the meter value is (20·log10(a) + 50) / 44, clamped to 0..1. With a =
// 0.5 that is (-6.02 + 50) / 44 ≈ 0.9995. With a = 0.001 it is -60 dB, below the -50 dB floor, so
// 0. With a = 1 it is 50/44 ≈ 1.14, clamped to 1. Alternating signs give the same value as
// constant 0.5.
TEST(LevelTest, MapsDecibelsOntoTheMeter) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    float want;
  } cases[] = {
      {"no samples", {}, 0},
      {"silence", std::vector<float>(160, 0.0f), 0},
      {"half scale", std::vector<float>(160, 0.5f),
       static_cast<float>((20 * std::log10(0.5) + 50) / 44)},
      {"below the floor", std::vector<float>(160, 0.001f), 0},
      {"full scale", std::vector<float>(160, 1.0f), 1},
      {"alternating signs",
       {0.5f, -0.5f, 0.5f, -0.5f},
       static_cast<float>((20 * std::log10(0.5) + 50) / 44)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(level(c.samples), c.want, 1e-6);
  }
  EXPECT_NEAR(level(std::vector<float>(160, 0.5f)), 0.9995, 1e-3);
}

// The wrapper updates the meter on Accept and forwards every other call to the inner decoder;
// Measure updates the meter only. The route comes from the inner decoder.
TEST(MeterDecoderTest, MeasuresAndPassesTheRolesOn) {
  auto inner = std::make_shared<sessiontest::fakeFullDecoder>();
  core::Meter meter;
  meterDecoder d(inner, &meter);
  audio::Frame f = sessiontest::fakeDevice::frame(1, 1);
  f.PCM.Samples.assign(160, 0.5f);
  Result<std::vector<core::SpeechEvent>> out = d.Accept(f);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 1u);  // the inner decoder's answer
  EXPECT_NEAR(meter.Get(), 0.9995, 1e-3);
  f.PCM.Samples.assign(160, 0.0f);
  d.Measure(f);
  EXPECT_EQ(meter.Get(), 0.0f);
  // Only Accept fed the inner decoder, so one frame was accepted; the later Measure added none.
  EXPECT_EQ(inner->accepted.size(), 1u);  // Measure does not decode

  EXPECT_FALSE(d.BeginInputWindow(Background(), 2, 7));
  EXPECT_FALSE(d.FinishInputWindow(Background(), 2, 7));
  EXPECT_FALSE(d.CancelInputWindow(Background(), 2, 7));
  d.SetAcousticGuard(false);
  d.ResetCloudTrial();
  d.SetLostAudioDir("/data/conversation");
  EXPECT_EQ(d.ASRRoute(), ASRRoute::ASRRouteOnline);
  // The inner call log, in order, shows that each window and role call reached the inner decoder
  // with its arguments.
  EXPECT_EQ(inner->callsSoFar(),
            (std::vector<std::string>{"begin 2/7", "finish 2/7", "cancel 2/7", "guard off", "trial",
                                      "lost /data/conversation"}));
  // The wrapper's Deliveries is the inner decoder's queue: an event sent there is received through
  // the wrapper.
  ASSERT_TRUE(inner->deliveries.TrySend(sessiontest::fakeDecoder::startEvent(1, 4)));
  std::optional<core::SpeechEvent> ev = d.Deliveries().TryRecv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Recognition.SegmentID, 4u);
  // Reset and Close are forwarded too; each reaches the inner decoder exactly once.
  EXPECT_FALSE(d.Reset());
  EXPECT_FALSE(d.Close());
  EXPECT_EQ(inner->resets, 1);
  EXPECT_EQ(inner->closes, 1);
}

// The inner decoder has no window roles, and there is no meter. Accept and Measure still work, the
// window calls fail with errInputWindowUnsupported, the route is local, the other role calls are
// accepted without effect, and Deliveries is a closed, empty queue.
TEST(MeterDecoderTest, WithoutRolesOrMeter) {
  auto inner = std::make_shared<sessiontest::fakeDecoder>();
  meterDecoder d(inner, nullptr);
  audio::Frame f = sessiontest::fakeDevice::frame(1, 1);
  ASSERT_TRUE(d.Accept(f));
  d.Measure(f);
  EXPECT_TRUE(Is(d.BeginInputWindow(Background(), 1, 1), errInputWindowUnsupported));
  EXPECT_TRUE(Is(d.FinishInputWindow(Background(), 1, 1), errInputWindowUnsupported));
  EXPECT_TRUE(Is(d.CancelInputWindow(Background(), 1, 1), errInputWindowUnsupported));
  EXPECT_EQ(d.ASRRoute(), ASRRoute::ASRRouteLocal);
  d.SetAcousticGuard(true);
  d.ResetCloudTrial();
  d.SetLostAudioDir("x");
  // No deliveries of its own: an empty queue that is already closed.
  EXPECT_TRUE(d.Deliveries().Closed());
  EXPECT_FALSE(d.Deliveries().TryRecv());
}

// Each case gives a pattern, a text and the expected first match. For example, "3.5" is no list
// number, a dash needs a following space to be a bullet, and a URL stops at "，" or at ")".
TEST(SpokenPatternsTest, CompileAndMatchTheirExamples) {
  struct Case {
    const char* name;
    const re2::RE2& re;
    std::string text;
    bool matches;
    std::string match;  // what matched (group 1 for the link patterns)
  } cases[] = {
      {"heading", spokenHeading, "## Title", true, "## "},
      {"seven hashes are no heading", spokenHeading, "####### x", false, ""},
      {"heading needs a space", spokenHeading, "#tag", false, ""},
      {"quote", spokenQuote, "> said", true, "> "},
      {"bullet dash", spokenBullet, "- item", true, "- "},
      {"bullet dot", spokenBullet, "• item", true, "• "},
      {"Chinese number", spokenBullet, "1、第一", true, "1、"},
      {"bracketed number", spokenBullet, "（3）第三", true, "（3）"},
      {"bracketed Chinese number", spokenBullet, "（十二）项", true, "（十二）"},
      {"dash without space", spokenBullet, "-5 degrees", false, ""},
      {"list number", spokenNumberDot, "3.", true, "3."},
      {"list number paren", spokenNumberDot, "12)", true, "12)"},
      {"decimal", spokenNumberDot, "3.5", false, ""},
      {"link label", spokenLink, "see [the docs](https://x.example/a) now", true, "the docs"},
      {"open link", spokenLinkOpen, "see [the docs](https://x.exa", true, "the docs"},
      {"closed link is not open", spokenLinkOpen, "[a](b) c", false, ""},
      {"url", spokenURL, "go to <https://example.com/a?b=1>.", true, "<https://example.com/a?b=1"},
      {"url stops at Chinese punctuation", spokenURL, "见http://a.cn/x，然后", true,
       "http://a.cn/x"},
      {"url stops at a bracket", spokenURL, "(https://a.io/b) c", true, "https://a.io/b"},
      {"not a url", spokenURL, "ftp://a.io", false, ""},
      {"url tail", spokenURLTail, "path/to?x=1 and more", true, "path/to?x=1"},
      {"term", spokenTerm, "node.js_v2-beta/x is new", true, "node.js_v2-beta/x"},
      {"term stops at a lone dot", spokenTerm, "end.", true, "end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.re.ok()) << c.re.error();
    // The first match anywhere in the text (the line-start patterns anchor themselves); group 1
    // when the pattern has one.
    re2::StringPiece m[2];
    // Patterns with a capture group report group 1, the others the whole match: groups is 2 or 1,
    // and m[groups - 1] picks that slot. For example, spokenLink on "see [the docs](...)" yields
    // "the docs".
    const int groups = c.re.NumberOfCapturingGroups() > 0 ? 2 : 1;
    // UNANCHORED finds the first match anywhere in the text. got is compared only when a match is
    // expected, so its value after a miss does not matter.
    const bool hit = c.re.Match(c.text, 0, c.text.size(), RE2::UNANCHORED, m, groups);
    const std::string got(m[groups - 1]);
    EXPECT_EQ(hit, c.matches);
    if (c.matches) {
      EXPECT_EQ(got, c.match);
    }
  }
}

}  // namespace
}  // namespace qv::speech
