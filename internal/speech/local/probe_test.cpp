// The probe's silence gate and piece handling over a scripted voice, and the local voice on the
// engine with the stand-in voice pack.

#include "internal/speech/local/probe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "internal/speech/contract/errors.h"
#include "internal/speech/local/decoder_testing.h"
#include "internal/speech/local/local_voice.h"

namespace qv::speech {
namespace {

// A voice that calls back with scripted pieces and returns a scripted whole.
class scriptedVoice final : public ttsEngine {
 public:
  std::vector<std::vector<float>> pieces;
  std::optional<std::vector<float>> whole;  // default: the pieces joined
  Error fail;
  std::function<void()> beforePiece;  // runs before each piece
  int calls = 0;
  int offered = 0;  // pieces handed to the callback

  int sampleRate() const override { return 16000; }
  Result<GeneratedAudio> generate(std::string_view, int, float speed,
                                  const PieceFunc& onPiece) override {
    ++calls;
    EXPECT_EQ(speed, 1.0f);
    GeneratedAudio out{16000, {}};
    for (const std::vector<float>& p : pieces) {
      if (beforePiece) beforePiece();
      ++offered;
      out.Samples.insert(out.Samples.end(), p.begin(), p.end());
      if (!onPiece(p)) break;
    }
    if (fail) return fail;
    if (whole) out.Samples = *whole;
    return out;
  }
};

struct collected {
  std::vector<std::vector<float>> pieces;
  Error failAt;
  size_t failAfter = SIZE_MAX;
  EmitFunc func() {
    return [this](const core::PCM& p) -> Error {
      EXPECT_EQ(p.Rate, 16000);
      if (pieces.size() >= failAfter) return failAt;
      pieces.push_back(p.Samples);
      return nullptr;
    };
  }
};

const std::vector<float> quiet(4, 0.0005f);
const std::vector<float> loud = {0.0f, 0.5f, -0.5f};
const std::vector<float> trailing(3, 0.0f);

TEST(ProbeTest, HoldsBackLeadingSilence) {
  struct Case {
    const char* name;
    std::vector<std::vector<float>> pieces;
    std::optional<std::vector<float>> whole;
    std::vector<std::vector<float>> emitted;
    const Sentinel* want;
  } cases[] = {
      {"silence then audible: both, in order", {quiet, loud}, std::nullopt, {quiet, loud}, nullptr},
      {"silence after audible passes", {loud, trailing}, std::nullopt, {loud, trailing}, nullptr},
      {"silent throughout: nothing", {quiet, quiet}, std::nullopt, {}, &errSilentSynthesis},
      {"audible only at the end: whole audio once", {}, loud, {loud}, nullptr},
      {"silent whole audio", {}, quiet, {}, &errSilentSynthesis},
      {"nothing at all", {}, std::vector<float>{}, {}, &errNoTTSAudio},
      {"empty pieces are skipped", {{}, loud}, std::nullopt, {loud}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto voice = std::make_unique<scriptedVoice>();
    voice->pieces = c.pieces;
    voice->whole = c.whole;
    Probe probe(nullptr, std::move(voice));
    collected got;
    Error err = probe.Generate(Background(), "text", 0, got.func());
    if (c.want) {
      EXPECT_TRUE(Is(err, *c.want)) << err.Text();
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
    EXPECT_EQ(got.pieces, c.emitted);
  }
  EXPECT_EQ(std::string(errSilentSynthesis.text()), "speech: synthesis produced only silence");
}

TEST(ProbeTest, StopsOnEmitFailureAndCancellation) {
  {  // The receiver fails on its second piece: the engine is told to stop at once.
    auto voice = std::make_unique<scriptedVoice>();
    voice->pieces = {loud, loud, loud, loud};
    scriptedVoice* v = voice.get();
    Probe probe(nullptr, std::move(voice));
    collected got;
    Error sink = New("device refused");
    got.failAt = sink;
    got.failAfter = 1;
    Error err = probe.Generate(Background(), "text", 0, got.func());
    EXPECT_TRUE(Is(err, sink));
    EXPECT_EQ(got.pieces.size(), 1u);
    EXPECT_EQ(v->offered, 2);
  }
  {  // Cancelled while the engine works: the next callback stops it.
    auto voice = std::make_unique<scriptedVoice>();
    voice->pieces = {loud, loud, loud};
    auto [ctx, cancel] = WithCancel(Background());
    int n = 0;
    voice->beforePiece = [&, cancel = cancel] {
      if (++n == 2) cancel();
    };
    scriptedVoice* v = voice.get();
    Probe probe(nullptr, std::move(voice));
    collected got;
    Error err = probe.Generate(ctx, "text", 0, got.func());
    EXPECT_TRUE(Is(err, ErrCanceled)) << err.Text();
    EXPECT_EQ(got.pieces.size(), 1u);
    EXPECT_EQ(v->offered, 2);
  }
  {  // Already cancelled: the engine is not asked.
    auto voice = std::make_unique<scriptedVoice>();
    scriptedVoice* v = voice.get();
    Probe probe(nullptr, std::move(voice));
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    collected got;
    EXPECT_TRUE(Is(probe.Generate(ctx, "text", 0, got.func()), ErrCanceled));
    EXPECT_EQ(v->calls, 0);
  }
}

// A recogniser that answers every utterance with one text.
class fixedRecognizer final : public asrEngine {
 public:
  Result<Recognition> recognize(int, std::span<const float>) override {
    Recognition r;
    r.Text = " words ";
    return r;
  }
};

TEST(ProbeTest, RecognizesAndCloses) {
  Probe probe(std::make_unique<fixedRecognizer>(), std::make_unique<scriptedVoice>());
  EXPECT_EQ(probe.Recognize(core::PCM{0, {0.1f}}).error().Text(), "empty or invalid audio");
  EXPECT_TRUE(Is(probe.Recognize(core::PCM{16000, {}}).error(), errProbeAudio));
  Result<std::string> text = probe.Recognize(core::PCM{16000, {0.1f}});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, " words ");
  EXPECT_FALSE(probe.Close());
  EXPECT_EQ(probe.Recognize(core::PCM{16000, {0.1f}}).error().Text(), "ASR is closed");
  collected got;
  EXPECT_EQ(probe.Generate(Background(), "x", 0, got.func()).Text(), "TTS is closed");
  EXPECT_FALSE(probe.Close());
}

// The local voice on the stand-in pack: 256 samples per token of a 0.5 sine at 440 Hz, whose
// first sample is 0 (silent) and second audible, so nothing is held back and the waveform
// arrives intact.
TEST(LocalVoiceTest, SpeaksTheStandInWaveform) {
  Result<Config> cfg = testing::StandInConfig();
  ASSERT_TRUE(cfg) << cfg.error().Text();
  Result<std::unique_ptr<Synthesizer>> voice = NewLocalSynth(*cfg);
  ASSERT_TRUE(voice) << voice.error().Text();
  std::vector<float> heard;
  std::mutex mu;
  auto emit = [&](const core::PCM& p) -> Error {
    std::lock_guard lock(mu);
    EXPECT_EQ(p.Rate, 16000);
    heard.insert(heard.end(), p.Samples.begin(), p.Samples.end());
    return nullptr;
  };
  ASSERT_FALSE((*voice)->Generate(Background(), "  Hello world.  ", emit));
  // h e l l o ␠ w o r l d ␠ . ␠: 14 tokens.
  ASSERT_EQ(heard.size(), 14u * 256u);
  for (size_t i = 0; i < heard.size(); i += 97) {
    EXPECT_NEAR(heard[i], 0.5 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000.0), 1e-4)
        << i;
  }

  // The text is shaped for speech first: markdown goes, and the number is said as a word the
  // stand-in's lexicon knows ("two"): h e l l o ␠ w o r l d ␠ t w o ␠ . ␠, 18 tokens.
  heard.clear();
  ASSERT_FALSE((*voice)->Generate(Background(), "**Hello** world 2.", emit));
  EXPECT_EQ(heard.size(), 18u * 256u);

  EXPECT_TRUE(Is((*voice)->Generate(Background(), " \n ", emit), errEmptyText));
  // A receiver failure comes back unchanged.
  Error refused = WrapSinkError(New("device gone"));
  Error err = (*voice)->Generate(Background(), "hello", [&](const core::PCM&) { return refused; });
  EXPECT_TRUE(Is(err, refused));
  EXPECT_NE(As<SinkError>(err), nullptr);

  EXPECT_FALSE((*voice)->Close());
  EXPECT_TRUE(Is((*voice)->Generate(Background(), "hello", emit), errTTSClosed));
}

TEST(LocalVoiceTest, RefusesABadConfiguration) {
  Result<Config> good = testing::StandInConfig();
  ASSERT_TRUE(good);
  Config cfg = *good;
  cfg.Provider = "gpu";
  Result<std::unique_ptr<Synthesizer>> voice = NewLocalSynth(cfg);
  ASSERT_FALSE(voice);
  EXPECT_TRUE(Is(voice.error(), errProviderNotCPU));
}

}  // namespace
}  // namespace qv::speech
