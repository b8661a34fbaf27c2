#include "internal/speech/engine/tts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <stdexcept>

#include "internal/speech/contract/errors.h"
#include "internal/speech/engine/test_assets.h"

namespace qv::speech {
namespace {

// The stand-in voice makes 256 samples per token (times the length scale) of a 0.5 sine at
// 440 Hz × (speaker + 1). "Hello world." is h e l l o ␠ w o r l d ␠ . ␠: 14 tokens.
class TTSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> models = testing::StandInModels();
    ASSERT_TRUE(models) << models.error().Text();
    root = *models;
  }
  TTSConfig config() const {
    TTSConfig cfg;
    cfg.Model = root + "/tts/model.onnx";
    cfg.Lexicon = root + "/tts/lexicon.txt";
    cfg.Tokens = root + "/tts/tokens.txt";
    return cfg;
  }
  struct Spoken {
    std::vector<size_t> pieces;
    GeneratedAudio audio;
  };
  static Spoken speak(const OfflineTts& tts, const std::string& text, int sid, float speed) {
    Spoken out;
    Result<GeneratedAudio> a = tts.Generate(text, sid, speed, [&](std::span<const float> piece) {
      out.pieces.push_back(piece.size());
      return true;
    });
    EXPECT_TRUE(a) << a.error().Text();
    if (a) out.audio = std::move(*a);
    return out;
  }
  std::string root;
};

TEST_F(TTSTest, SpeaksPieceByPiece) {
  Result<std::unique_ptr<OfflineTts>> tts = NewOfflineTts(config());
  ASSERT_TRUE(tts) << tts.error().Text();
  EXPECT_EQ((*tts)->SampleRate(), 16000);
  EXPECT_EQ((*tts)->NumSpeakers(), 2);
  struct Case {
    const char* name;
    std::string text;
    int sid;
    float speed;
    std::vector<size_t> pieces;
    float second;  // sample 1 tells the frequency, hence the speaker
  } cases[] = {
      {"one sentence", "Hello world.", 0, 1.0f, {3584}, 0.08596f},
      // One sentence per piece; twice as fast halves the samples per token.
      {"two sentences, second speaker, fast",
       "Hello world. Fake model!",
       1,
       2.0f,
       {1792, 1664},
       0.16937f},
      {"unknown words are skipped", "Hello xyzzy world.", 0, 1.0f, {3584}, 0.08596f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Spoken s = speak(**tts, c.text, c.sid, c.speed);
    EXPECT_EQ(s.pieces, c.pieces);
    size_t total = 0;
    for (size_t n : c.pieces) total += n;
    EXPECT_EQ(s.audio.SampleRate, 16000);
    ASSERT_EQ(s.audio.Samples.size(), total);
    EXPECT_NEAR(s.audio.Samples[1], c.second, 1e-4);
    float peak = 0;
    for (float x : s.audio.Samples) peak = std::max(peak, std::abs(x));
    EXPECT_NEAR(peak, 0.5f, 1e-3);
  }
}

TEST_F(TTSTest, NothingToSayIsEmptyAudio) {
  Result<std::unique_ptr<OfflineTts>> tts = NewOfflineTts(config());
  ASSERT_TRUE(tts);
  for (const char* text : {"xyzzy", ""}) {
    SCOPED_TRACE(text);
    Spoken s = speak(**tts, text, 0, 1.0f);
    EXPECT_TRUE(s.pieces.empty());
    EXPECT_TRUE(s.audio.Samples.empty());
  }
}

TEST_F(TTSTest, TheCallbackStopsTheEngine) {
  Result<std::unique_ptr<OfflineTts>> tts = NewOfflineTts(config());
  ASSERT_TRUE(tts);
  int calls = 0;
  Result<GeneratedAudio> a =
      (*tts)->Generate("Hello world. Fake model. Two.", 0, 1.0f, [&](std::span<const float>) {
        ++calls;
        return false;
      });
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(a->Samples.size(), 3584u);  // only the first sentence was made

  // A throwing callback stops the engine too, and its exception reaches the caller intact
  // instead of unwinding through the engine.
  calls = 0;
  EXPECT_THROW((*tts)->Generate("Hello world. Fake model.", 0, 1.0f,
                                [&](std::span<const float>) -> bool {
                                  ++calls;
                                  throw std::runtime_error("device gone");
                                }),
               std::runtime_error);
  EXPECT_EQ(calls, 1);
}

// Each setting lands in its own field of the engine's configuration: a shifted field would
// change a different number than the one asked for.
TEST_F(TTSTest, SettingsReachTheVoice) {
  qv::testing::TempDir dir;
  // A rule that spells the digit 2 as "two" and copies every other byte.
  std::string arcs;
  for (int b = 1; b < 256; ++b) {
    if (b != '2') arcs += "0 0 " + std::to_string(b) + " " + std::to_string(b) + "\n";
  }
  arcs += "0 1 50 116\n1 2 0 119\n2 0 0 111\n0\n";
  std::ofstream(dir.path() + "/rule.txt") << arcs;
  std::string fst = dir.path() + "/rule.fst";
  ASSERT_FALSE(testing::RunChecked("fstcompile " + testing::ShellQuote(dir.path() + "/rule.txt") +
                                   " " + testing::ShellQuote(fst)));
  struct Case {
    const char* name;
    float lengthScale;
    int sentences;
    std::string rules;
    std::string text;
    std::vector<size_t> pieces;
  } cases[] = {
      {"defaults", 1.0f, 1, "", "Hello world. Hello.", {3584, 2048}},
      {"slower", 2.0f, 1, "", "Hello world.", {7168}},
      {"two sentences per piece", 1.0f, 2, "", "Hello world. Hello.", {5632}},
      // h e l l o ␠ . ␠ without the rule ("2" is skipped), and t w o ␠ more with it.
      {"no rules", 1.0f, 1, "", "Hello 2.", {2048}},
      {"rules", 1.0f, 1, fst, "Hello 2.", {3072}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTSConfig cfg = config();
    cfg.LengthScale = c.lengthScale;
    cfg.MaxNumSentences = c.sentences;
    cfg.RuleFsts = c.rules;
    Result<std::unique_ptr<OfflineTts>> tts = NewOfflineTts(cfg);
    ASSERT_TRUE(tts) << tts.error().Text();
    EXPECT_EQ(speak(**tts, c.text, 0, 1.0f).pieces, c.pieces);
  }
}

TEST_F(TTSTest, BadFilesAndSettingsAreErrors) {
  qv::testing::TempDir dir;
  std::string noSpace = dir.path() + "/tokens.txt";
  std::ofstream(noSpace) << "_ 0\n. 1\nh 2\n";
  std::string tokens = config().Tokens;
  std::string lexicon = config().Lexicon;
  struct Case {
    const char* name;
    std::string lexicon;
    std::string tokens;
    std::string rules;
    const Sentinel& want;
    std::string mention;
  } cases[] = {
      // The engine would end the process on an empty lexicon and silently skip every word of a
      // lexicon that is not there.
      {"no lexicon", "", tokens, "", ErrModelFile, "voice lexicon"},
      {"missing lexicon", dir.path() + "/lexicon.txt", tokens, "", ErrModelFile, "lexicon.txt"},
      {"missing tokens", lexicon, dir.path() + "/none.txt", "", ErrModelFile, "none.txt"},
      {"tokens without space", lexicon, noSpace, "", ErrModelDamaged, "space token"},
      {"missing second rule file", lexicon, tokens, lexicon + "," + dir.path() + "/b.fst",
       ErrModelFile, "b.fst"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Isolated got = testing::RunIsolated(
        [&] {
          TTSConfig cfg = config();
          cfg.Lexicon = c.lexicon;
          cfg.Tokens = c.tokens;
          cfg.RuleFsts = c.rules;
          Result<std::unique_ptr<OfflineTts>> tts = NewOfflineTts(cfg);
          return tts ? Error() : tts.error();
        },
        c.want);
    ASSERT_TRUE(got.exited) << "the voice ended the process: signal " << got.status;
    EXPECT_TRUE(got.failed);
    EXPECT_TRUE(got.matched) << got.text;
    EXPECT_NE(got.text.find(c.mention), std::string::npos) << got.text;
  }

  Result<std::unique_ptr<OfflineTts>> tts = NewOfflineTts(config());
  ASSERT_TRUE(tts);
  for (float speed : {0.0f, -1.0f, NAN}) {
    Result<GeneratedAudio> a = (*tts)->Generate("Hello.", 0, speed, nullptr);
    ASSERT_FALSE(a) << speed;
    EXPECT_TRUE(Is(a.error(), ErrInvalidConfig));
  }
}

}  // namespace
}  // namespace qv::speech
