/*
 * Tests the recogniser binding end to end, using the test model pack and a spoken WAV prepared in
 * SetUp. The checks cover the recognised text, tags, tokens and timestamps, and that the language
 * and normalisation settings reach the engine. They also check that streams are tied to their own
 * recogniser, that unusable audio is refused, and that very short audio is accepted. Damaged or
 * mismatched files must come back as classified errors, run in isolation so that an engine exit
 * would be seen rather than ending the suite.
 */
#include "internal/speech/engine/recognizer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/speech/contract/errors.h"
#include "internal/speech/engine/engine.h"
#include "internal/speech/engine/test_assets.h"

namespace qv::speech {
namespace {

// The stand-in recogniser ignores the sound and spells a fixed answer, so whatever the audio,
// the answer shows whether each setting reached the engine where it belongs.
class RecognizerTest : public ::testing::Test {
 protected:
  // Any failed step stops SetUp with the error text, so every test starts with root and audio
  // filled.
  void SetUp() override {
    Result<std::string> models = testing::StandInModels();
    ASSERT_TRUE(models) << models.error().Text();
    root = *models;
    Result<std::string> wav =
        testing::SpokenWav("fake-model", "hello world, this is a test of the fake model", 0, 0);
    ASSERT_TRUE(wav) << wav.error().Text();
    Result<Wave> w = ReadWave(*wav);
    ASSERT_TRUE(w) << w.error().Text();
    audio = std::move(*w);
  }

  // Builds a fresh config on each call, with the program defaults plus the two asr paths; each
  // test changes only what it examines.
  RecognizerConfig config() const {
    RecognizerConfig cfg;
    cfg.Model = root + "/asr/model.int8.onnx";
    cfg.Tokens = root + "/asr/tokens.txt";
    return cfg;
  }

  std::string root;
  Wave audio;
};

TEST_F(RecognizerTest, RecognisesTextTagsAndTimes) {
  Result<std::unique_ptr<OfflineRecognizer>> rec = NewOfflineRecognizer(config());
  ASSERT_TRUE(rec) << rec.error().Text();
  Result<Recognition> r = (*rec)->Recognize(audio.SampleRate, audio.Samples);
  ASSERT_TRUE(r) << r.error().Text();
  // Inverse text normalisation is on by default: the comma shows it.
  EXPECT_EQ(r->Text, "hello world, fake model");
  EXPECT_EQ(r->Lang, "<|en|>");
  EXPECT_EQ(r->Emotion, "<|HAPPY|>");
  EXPECT_EQ(r->Event, "<|Speech|>");
  // Tokens keep their leading spaces, and the comma is a token of its own.
  EXPECT_EQ(r->Tokens, (std::vector<std::string>{"hello", " world", ",", " fake", " model"}));
  // One timestamp per token, compared within 1e-4 seconds.
  std::vector<float> want = {0.0f, 0.12f, 0.24f, 0.30f, 0.42f};
  ASSERT_EQ(r->Timestamps.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(r->Timestamps[i], want[i], 1e-4) << i;
}

TEST_F(RecognizerTest, LanguageAndNormalisationReachTheModel) {
  struct Case {
    const char* name;
    std::string language;
    bool itn;
    std::string lang;
    std::string text;
  } cases[] = {
      {"auto", "auto", true, "<|en|>", "hello world, fake model"},
      {"empty means auto", "", true, "<|en|>", "hello world, fake model"},
      {"chinese", "zh", true, "<|zh|>", "hello world, fake model"},
      {"japanese without ITN", "ja", false, "<|ja|>", "hello world fake model"},
      {"cantonese", "yue", false, "<|yue|>", "hello world fake model"},
  };
  // Each case builds its own recogniser because language and ITN are fixed at creation. The empty
  // language must behave like auto, and the comma must disappear when itn is false.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecognizerConfig cfg = config();
    cfg.Language = c.language;
    cfg.UseITN = c.itn;
    Result<std::unique_ptr<OfflineRecognizer>> rec = NewOfflineRecognizer(cfg);
    ASSERT_TRUE(rec) << rec.error().Text();
    Result<Recognition> r = (*rec)->Recognize(audio.SampleRate, audio.Samples);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Lang, c.lang);
    EXPECT_EQ(r->Text, c.text);
  }
}

TEST_F(RecognizerTest, StreamsAreDecodedByTheirOwnRecogniser) {
  Result<std::unique_ptr<OfflineRecognizer>> a = NewOfflineRecognizer(config());
  Result<std::unique_ptr<OfflineRecognizer>> b = NewOfflineRecognizer(config());
  ASSERT_TRUE(a && b);
  // Audio at another rate is resampled by the engine and gives the same answer.
  std::vector<float> slow(audio.Samples.size() * 2);
  // Each sample appears twice, so at 32000 Hz the audio lasts as long as the original does at its
  // own rate.
  for (size_t i = 0; i < slow.size(); ++i) slow[i] = audio.Samples[i / 2];
  Result<std::unique_ptr<OfflineStream>> s = (*a)->NewStream();
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_FALSE((*s)->AcceptWaveform(32000, slow));
  // Decoding by the wrong recogniser must fail with ErrForeignStream and leave the stream for its
  // owner to decode next.
  Error foreign = (*b)->Decode(**s);
  EXPECT_TRUE(Is(foreign, ErrForeignStream)) << foreign.Text();
  ASSERT_FALSE((*a)->Decode(**s));
  Result<Recognition> r = (*s)->GetResult();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Text, "hello world, fake model");
}

TEST_F(RecognizerTest, RefusesAudioItCannotTake) {
  Result<std::unique_ptr<OfflineRecognizer>> rec = NewOfflineRecognizer(config());
  ASSERT_TRUE(rec);
  std::vector<float> some(1600, 0.1f);
  struct Case {
    const char* name;
    int rate;
    std::vector<float> samples;
  } cases[] = {{"no samples", 16000, {}}, {"zero rate", 0, some}, {"negative rate", -16000, some}};
  // All three cases go through Recognize, which must refuse them with ErrInvalidAudio before any
  // stream is made.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Recognition> r = (*rec)->Recognize(c.rate, c.samples);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrInvalidAudio)) << r.error().Text();
  }
}

// The engine reads past audio shorter than its window of frames; a recording cut off at once
// (a dictation ended as it began) is that short.
TEST_F(RecognizerTest, AudioShorterThanTheEnginesWindowIsRecognisedSafely) {
  Result<std::unique_ptr<OfflineRecognizer>> rec = NewOfflineRecognizer(config());
  ASSERT_TRUE(rec);
  // Every length here is below the 1601 samples AcceptWaveform requires at 16000 Hz, so every one
  // is padded before it reaches the engine.
  for (size_t n : {size_t{1}, size_t{399}, size_t{400}, size_t{560}, size_t{1359}, size_t{1360}}) {
    SCOPED_TRACE(n);
    std::vector<float> samples(n, 0.01f);
    Result<Recognition> r = (*rec)->Recognize(16000, samples);
    ASSERT_TRUE(r) << r.error().Text();
  }
  // At another rate the engine resamples first; a tenth of a second is enough there too.
  std::vector<float> eightK(700, 0.01f);
  // 700 samples at 8000 Hz fall below the 801 required at that rate, so they are padded as well.
  EXPECT_TRUE((*rec)->Recognize(8000, eightK));
}

// Every one of these would end the process inside the engine (or misconfigure it silently)
// if it reached it; each must come back as an error naming the file.
TEST_F(RecognizerTest, BadModelFilesAreErrorsNotCrashes) {
  qv::testing::TempDir dir;
  // Writes the bytes to a file in the temporary folder and returns that file's path.
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::string p = dir.path() + "/" + name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  };
  std::string tokens = config().Tokens;
  std::ifstream in(tokens);
  std::string allTokens((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Cuts the tokens text just before its last ", 20"; the case below expects this to leave id 20
  // missing.
  std::string shortTokens = write("short-tokens.txt", allTokens.substr(0, allTokens.rfind(", 20")));
  std::string garbage = write("garbage.onnx", std::string(3000, '\x9c'));
  std::string truncated;
  {
    std::ifstream m(config().Model, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(m)), std::istreambuf_iterator<char>());
    // Keeps only the first half of the model's bytes; the case below expects ErrModelDamaged for
    // it.
    truncated = write("truncated.onnx", bytes.substr(0, bytes.size() / 2));
  }
  struct Case {
    const char* name;
    std::string model;
    std::string tokens;
    std::string language;
    // Bound to one of the error sentinels listed in the cases, such as ErrModelFile, and checked
    // against the returned error.
    const Sentinel& want;
    // Text the error message must contain, mostly the file name, so that the message points at the
    // right file.
    std::string mention;
  } cases[] = {
      {"missing model", root + "/asr/absent.onnx", tokens, "auto", ErrModelFile, "absent.onnx"},
      {"missing tokens", config().Model, dir.path() + "/none.txt", "auto", ErrModelFile,
       "none.txt"},
      {"model is a folder", root + "/asr", tokens, "auto", ErrModelFile, "/asr"},
      {"garbage model", garbage, tokens, "auto", ErrModelDamaged, "garbage.onnx"},
      {"truncated model", truncated, tokens, "auto", ErrModelDamaged, "truncated.onnx"},
      {"model lacks a metadata key", root + "/broken/sense_voice_no_itn.onnx", tokens, "auto",
       ErrModelDamaged, "with_itn"},
      {"tokens file is binary", config().Model, garbage, "auto", ErrModelDamaged, "line 1"},
      {"tokens file misses an id", config().Model, shortTokens, "auto", ErrModelDamaged,
       "token 20"},
      {"model claims a vocabulary no tokens file has", root + "/broken/sense_voice_huge_vocab.onnx",
       tokens, "auto", ErrModelDamaged, "of 99999999999999 is missing"},
      {"unknown language", config().Model, tokens, "xx", ErrEngineRefused, "recogniser"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs each case through RunIsolated, so a case that ends its process shows up in exited and
    // status instead of stopping the suite.
    testing::Isolated got = testing::RunIsolated(
        [&] {
          RecognizerConfig cfg = config();
          cfg.Model = c.model;
          cfg.Tokens = c.tokens;
          cfg.Language = c.language;
          Result<std::unique_ptr<OfflineRecognizer>> rec = NewOfflineRecognizer(cfg);
          // Success is a null Error, which the expectations below count as a failed case.
          return rec ? Error() : rec.error();
        },
        c.want);
    ASSERT_TRUE(got.exited) << "the recogniser ended the process: signal " << got.status;
    EXPECT_EQ(got.status, 0);
    // failed requires that an error came back, and matched requires that it is the expected
    // sentinel. The huge-vocabulary case must quote the size the model claims, which
    // checkVocabulary reports without allocating a table that large.
    EXPECT_TRUE(got.failed);
    EXPECT_TRUE(got.matched) << got.text;
    EXPECT_NE(got.text.find(c.mention), std::string::npos) << got.text;
  }
}

}  // namespace
}  // namespace qv::speech
