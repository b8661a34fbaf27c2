#include "internal/speech/engine/engine.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/speech/contract/errors.h"
#include "internal/speech/engine/test_assets.h"

namespace qv::speech {
namespace {

// Our declarations of the engine's structs describe exactly this build; another one would be
// misconfigured silently, so an upgrade must fail here first.
TEST(EngineTest, LoadedLibraryIsTheDeclaredVersion) {
  EngineInfo info = EngineVersion();
  EXPECT_EQ(info.Version, "1.13.4");
  EXPECT_EQ(info.GitSHA, "14280725");
}

TEST(EngineTest, ReadWaveReadsSpokenPCM) {
  Result<std::string> wav = testing::SpokenWav("hello", "hello world", 0.5, 0.5);
  ASSERT_TRUE(wav) << wav.error().Text();
  Result<Wave> w = ReadWave(*wav);
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(w->SampleRate, 16000);
  // Half a second of silence on each side of the words.
  ASSERT_GT(w->Samples.size(), 16000u);
  for (size_t i = 0; i < 7000; ++i) ASSERT_EQ(w->Samples[i], 0.0f) << i;
  float peak = 0;
  for (float s : w->Samples) peak = std::max(peak, std::abs(s));
  EXPECT_GT(peak, 0.05f);
}

TEST(EngineTest, ReadWaveRefusesWhatIsNotPCMWave) {
  qv::testing::TempDir dir;
  std::string text = dir.path() + "/notes.wav";
  std::ofstream(text) << "RIFF but not really a wave file at all";
  struct Case {
    const char* name;
    std::string path;
    const Sentinel& want;
  } cases[] = {
      {"missing", dir.path() + "/absent.wav", ErrModelFile},
      {"folder", dir.path(), ErrModelFile},
      {"text", text, ErrModelDamaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Wave> w = ReadWave(c.path);
    ASSERT_FALSE(w);
    EXPECT_TRUE(Is(w.error(), c.want)) << w.error().Text();
    EXPECT_NE(w.error().Text().find(c.path), std::string::npos) << w.error().Text();
  }
}

}  // namespace
}  // namespace qv::speech
