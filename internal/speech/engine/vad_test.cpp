/*
 * Tests VoiceDetector with the real Silero model on a clip built in SetUp. The clip is a first
 * sentence with silence before and after it, followed directly by a second sentence with trailing
 * silence. run feeds the clip as the decoder does, and collects segments after every window and
 * again after Flush. The tests check the number and positions of segments, that the minimum
 * silence and speech settings change the count, that Reset restarts the sample line, and that a
 * bad model or bad settings come back as errors rather than ending the process.
 */
#include "internal/speech/engine/vad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "internal/speech/contract/errors.h"
#include "internal/speech/engine/engine.h"
#include "internal/speech/engine/test_assets.h"

namespace qv::speech {
namespace {

// Two spoken sentences, each with a second of silence around it, with the real Silero model.
class VADTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> first =
        testing::SpokenWav("vad-first", "hello world, this is a test of the fake model", 1.0, 1.0);
    Result<std::string> second = testing::SpokenWav("vad-second", "good morning to you", 0, 1.0);
    ASSERT_TRUE(first && second);
    Result<std::string> joined = testing::JoinWavs("vad-pauses", {*first, *second});
    ASSERT_TRUE(joined) << joined.error().Text();
    Result<Wave> w = ReadWave(*joined);
    ASSERT_TRUE(w) << w.error().Text();
    audio = std::move(w->Samples);
    // The second file has no leading silence, so the first file's length is where the second
    // sentence's stretch begins on the joined clip.
    Result<Wave> f = ReadWave(*first);
    ASSERT_TRUE(f);
    firstLength = static_cast<int64_t>(f->Samples.size());
  }

  static VADConfig config() {
    VADConfig cfg;
    cfg.Model = testing::SileroModel();
    return cfg;
  }

  // Feeds the audio window by window, as the decoder does, and collects the segments.
  static std::vector<SpeechSegment> run(VoiceDetector& vad, const std::vector<float>& samples,
                                        bool* sawSpeech = nullptr) {
    std::vector<SpeechSegment> out;
    auto drain = [&] {
      while (!vad.Empty()) {
        std::optional<SpeechSegment> s = vad.Front();
        EXPECT_TRUE(s.has_value());
        if (s) out.push_back(std::move(*s));
        vad.Pop();
      }
    };
    // Only whole 512-sample windows are fed; a shorter tail is dropped, so 1000 samples feed one
    // window and lose 488.
    for (size_t at = 0; at + 512 <= samples.size(); at += 512) {
      EXPECT_FALSE(vad.AcceptWaveform(std::span<const float>(samples).subspan(at, 512)));
      // Sampled after every window, so sawSpeech is set if the detector was inside speech at the
      // end of any window.
      if (sawSpeech != nullptr && vad.Detected()) *sawSpeech = true;
      drain();
    }
    // Flush turns speech still open at the end into a segment, which the last drain collects.
    vad.Flush();
    drain();
    return out;
  }

  std::vector<float> audio;
  int64_t firstLength = 0;
};

TEST_F(VADTest, FindsEachSentenceBetweenPauses) {
  Result<std::unique_ptr<VoiceDetector>> vad = NewVoiceDetector(config());
  ASSERT_TRUE(vad) << vad.error().Text();
  bool sawSpeech = false;
  std::vector<SpeechSegment> segs = run(**vad, audio, &sawSpeech);
  EXPECT_TRUE(sawSpeech);
  ASSERT_EQ(segs.size(), 2u);
  // The first begins near the end of the leading second of silence, the second after the first
  // file (its words and trailing second); each lies inside its sentence's stretch.
  EXPECT_NEAR(static_cast<double>(segs[0].Start), 16000.0, 1600.0);
  // The first segment must end before the first file does, so it has not run into the second
  // sentence.
  EXPECT_LT(segs[0].Start + static_cast<int64_t>(segs[0].Samples.size()), firstLength);
  // The second segment starts no earlier than the first file's trailing second of silence and at
  // most 3200 samples (0.2 s at 16 kHz) after the first file ends.
  EXPECT_GT(segs[1].Start, firstLength - 16000);
  EXPECT_LT(segs[1].Start, firstLength + 3200);
  for (const SpeechSegment& s : segs) {
    // 8000 samples is half a second at 16 kHz, twice the default minimum speech.
    EXPECT_GT(s.Samples.size(), 8000u);
    // The segment's samples are the input's samples at its position.
    ASSERT_LE(s.Start + static_cast<int64_t>(s.Samples.size()), static_cast<int64_t>(audio.size()));
    // Shows that Start counts on the input's own sample line: the segment's samples equal the
    // input at that position.
    EXPECT_TRUE(std::equal(s.Samples.begin(), s.Samples.end(), audio.begin() + s.Start));
  }
}

TEST_F(VADTest, SettingsReachTheDetector) {
  struct Case {
    const char* name;
    float minSilence;
    float minSpeech;
    size_t segments;
  } cases[] = {
      {"the program's settings", 0.4f, 0.25f, 2},
      // A pause shorter than the minimum silence no longer closes the first sentence.
      {"long minimum silence", 1.5f, 0.25f, 1},
      // Both sentences are shorter than the minimum speech.
      {"long minimum speech", 0.4f, 4.0f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VADConfig cfg = config();
    cfg.MinSilenceDuration = c.minSilence;
    cfg.MinSpeechDuration = c.minSpeech;
    // A new detector per case, so no queued segments or speech state carry over between cases.
    Result<std::unique_ptr<VoiceDetector>> vad = NewVoiceDetector(cfg);
    ASSERT_TRUE(vad) << vad.error().Text();
    EXPECT_EQ(run(**vad, audio).size(), c.segments);
  }
}

TEST_F(VADTest, ResetRestartsTheSampleLine) {
  Result<std::unique_ptr<VoiceDetector>> vad = NewVoiceDetector(config());
  ASSERT_TRUE(vad);
  std::vector<SpeechSegment> first = run(**vad, audio);
  (*vad)->Reset();
  std::vector<SpeechSegment> again = run(**vad, audio);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(again.size(), 2u);
  // Equal starts on the second run show that Reset restarted the sample line at 0 instead of
  // continuing from the end of the first run.
  EXPECT_EQ(again[0].Start, first[0].Start);
  EXPECT_EQ(again[1].Start, first[1].Start);
  // Pop and Clear on an empty queue are harmless.
  (*vad)->Pop();
  (*vad)->Clear();
  EXPECT_TRUE((*vad)->Empty());
  EXPECT_FALSE((*vad)->Front().has_value());
}

TEST_F(VADTest, BadModelOrSettingsAreErrors) {
  qv::testing::TempDir dir;
  std::string garbage = dir.path() + "/garbage.onnx";
  // The file exists and is readable, so it passes the file check, but its 4096 bytes are not a
  // model; this gives ErrModelDamaged, not ErrModelFile.
  std::ofstream(garbage, std::ios::binary) << std::string(4096, '\x7f');
  struct Case {
    const char* name;
    std::string model;
    int threads;
    int window;
    const Sentinel& want;
  } cases[] = {
      {"missing model", dir.path() + "/silero.onnx", 1, 512, ErrModelFile},
      {"empty path", "", 1, 512, ErrModelFile},
      {"damaged model", garbage, 1, 512, ErrModelDamaged},
      {"no threads", testing::SileroModel(), 0, 512, ErrInvalidConfig},
      {"no window", testing::SileroModel(), 1, 0, ErrInvalidConfig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case goes through RunIsolated, so a detector that ends the process shows up as a failed
    // exited check with its signal instead of ending the test run.
    testing::Isolated got = testing::RunIsolated(
        [&] {
          VADConfig cfg = config();
          cfg.Model = c.model;
          cfg.NumThreads = c.threads;
          cfg.WindowSize = c.window;
          Result<std::unique_ptr<VoiceDetector>> vad = NewVoiceDetector(cfg);
          // An empty Error stands for success, which every case here must fail to match.
          return vad ? Error() : vad.error();
        },
        c.want);
    ASSERT_TRUE(got.exited) << "the detector ended the process: signal " << got.status;
    EXPECT_TRUE(got.failed);
    EXPECT_TRUE(got.matched) << got.text;
  }
}

}  // namespace
}  // namespace qv::speech
