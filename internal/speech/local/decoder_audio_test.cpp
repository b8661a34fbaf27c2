/*
 * Tests for the capture clock, the onset ring and the late-onset walk. The clock tests cover how
 * positions map to capture times on each side of a frame edge, which frames count as a gap, 64-bit
 * positions and the 60-second history. The ring tests cover keeping the newest samples and cutting
 * trailing audio. The walk tests use constant-level tones in 10 ms blocks.
 */
#include "internal/speech/local/decoder_audio.h"

#include <gtest/gtest.h>

#include <numeric>

namespace qv::speech {
namespace {

// A fixed nanosecond base time; only offsets from it are checked.
const Time audioT0 = FromUnixNano(1'700'000'000'000'000'000);

// Two 10 ms frames of 160 samples each. Position 80 is half of the first frame, so it maps to +5
// ms. On the end side, 240 lies half into the second frame, so it maps to 11 + 5 = 16 ms.
TEST(CaptureClockTest, MapsPositionsToCaptureTimes) {
  captureClock c;
  EXPECT_FALSE(c.add(audioT0, audioT0 + milliseconds(10), 160, 1));
  // The next frame arrives 1 ms late: no gap, and each frame keeps its own times.
  EXPECT_FALSE(c.add(audioT0 + milliseconds(11), audioT0 + milliseconds(21), 160, 2));
  struct Case {
    int64_t position;
    bool endSide;
    std::optional<Time> want;
  } cases[] = {
      {0, false, audioT0},
      {80, false, audioT0 + milliseconds(5)},
      {160, false, audioT0 + milliseconds(11)},  // the sample at 160 is the second frame's first
      {160, true, audioT0 + milliseconds(10)},   // the end of the first frame
      {240, true, audioT0 + milliseconds(16)},
      {320, true, audioT0 + milliseconds(21)},
      {320, false, std::nullopt},  // no sample there yet
      {0, true, std::nullopt},     // nothing ends at the line's start
      {-1, false, std::nullopt},
  };
  for (const Case& c2 : cases) {
    SCOPED_TRACE(std::to_string(c2.position) + (c2.endSide ? " end" : " start"));
    EXPECT_EQ(c.at(c2.position, c2.endSide), c2.want);
  }
  EXPECT_EQ(c.total, 320);
}

// Each case adds a second frame after a 160-sample first frame numbered 1. The 2 ms tolerance is
// inclusive in both directions. Sequence 0 skips the numbering check.
TEST(CaptureClockTest, ReportsGaps) {
  struct Case {
    const char* name;
    Duration late;
    uint64_t sequence;
    bool gap;
  } cases[] = {
      {"on time", Duration(0), 2, false},
      {"2 ms late", milliseconds(2), 2, false},
      {"2 ms early", -milliseconds(2), 2, false},
      {"2.000001 ms late", milliseconds(2) + nanoseconds(1), 2, true},
      {"3 ms early", -milliseconds(3), 2, true},
      {"sequence skips", Duration(0), 3, true},
      {"sequence repeats", Duration(0), 1, true},
      {"unnumbered", Duration(0), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    captureClock clock;
    EXPECT_FALSE(clock.add(audioT0, audioT0 + milliseconds(10), 160, 1));
    const Time start = audioT0 + milliseconds(10) + c.late;
    EXPECT_EQ(clock.add(start, start + milliseconds(10), 160, c.sequence), c.gap);
  }
}

// Positions are 64-bit: a decoder line longer than 2^31 samples (37 hours) keeps mapping.
TEST(CaptureClockTest, PositionsBeyondThirtyTwoBits) {
  // 62500 ns per sample is 16 kHz. Each span holds 2^31 samples, far more than the 960000 kept, so
  // only the newest span survives.
  captureClock c;
  const int64_t big = int64_t{1} << 31;
  Time at = audioT0;
  for (int i = 0; i < 3; ++i) {
    const Time end = at + Duration(big * 62500);
    c.add(at, end, big, 0);
    at = end;
  }
  EXPECT_EQ(c.total, 3 * big);
  // Only the newest span is kept (the others end more than 60 s back).
  EXPECT_EQ(c.at(2 * big + 16000, false), audioT0 + Duration((2 * big + 16000) * 62500));
  EXPECT_EQ(c.at(3 * big, true), audioT0 + Duration(3 * big * 62500));
  EXPECT_EQ(c.at(big, false), std::nullopt);
}

TEST(CaptureClockTest, ForgetsFramesOlderThanAMinute) {
  captureClock c;
  Time at = audioT0;
  // After 6100 frames the total is 976000. Spans are dropped while the next one starts at or
  // before 16000, so the oldest kept frame starts at 16000, which is 1 s in.
  for (int i = 0; i < 6100; ++i) {  // 61 s of 10 ms frames
    c.add(at, at + milliseconds(10), 160, static_cast<uint64_t>(i + 1));
    at += milliseconds(10);
  }
  EXPECT_EQ(c.at(0, false), std::nullopt);
  EXPECT_EQ(c.at(16000 - 1, false), std::nullopt);
  EXPECT_EQ(c.at(c.total - 960000, false), audioT0 + seconds(1));
  EXPECT_EQ(c.at(c.total, true), at);
}

TEST(AudioRingTest, KeepsTheNewestSamples) {
  // Ten samples are kept from 25 appended in threes, so base ends at 15. The reset then empties
  // the ring at an unrelated position.
  audioRing ring(10);
  std::vector<float> samples(25);
  std::iota(samples.begin(), samples.end(), 0.0f);
  for (size_t at = 0; at < samples.size(); at += 3) {
    ring.append(std::span<const float>(samples).subspan(at, std::min<size_t>(3, 25 - at)));
  }
  EXPECT_EQ(ring.base, 15);
  EXPECT_EQ(ring.end(), 25);
  EXPECT_EQ(ring.copy(15, 18), (std::vector<float>{15, 16, 17}));
  EXPECT_EQ(ring.copy(22, 25), (std::vector<float>{22, 23, 24}));
  ring.reset(40);
  EXPECT_EQ(ring.base, 40);
  EXPECT_EQ(ring.end(), 40);
  ring.append(std::vector<float>{1, 2});
  EXPECT_EQ(ring.copy(40, 42), (std::vector<float>{1, 2}));
}

TEST(AudioRingTest, TrailingAudio) {
  audioRing ring(12000);
  std::vector<float> samples(12000);
  std::iota(samples.begin(), samples.end(), 0.0f);
  // For "before the ring", the start clamps to base 1000 and the end to 0 + 4000, giving 3000
  // samples starting with value 0. For "near the ring's end", 12000 yields the 1000 held samples
  // up to 13000.
  ring.reset(1000);
  ring.append(samples);  // positions [1000, 13000)
  struct Case {
    const char* name;
    int64_t end;
    size_t size;
    float first;
  } cases[] = {
      {"inside", 2000, 4000, 1000},
      {"before the ring: from its start", 0, 3000, 0},
      {"near the ring's end", 12000, 1000, 11000},
      {"at the ring's end", 13000, 0, 0},
      {"after the ring", 20000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> tail = trailingAfter(c.end, &ring);
    ASSERT_EQ(tail.size(), c.size);
    if (!tail.empty()) {
      EXPECT_EQ(tail.front(), c.first);
    }
  }
  EXPECT_TRUE(trailingAfter(2000, nullptr).empty());
}

// Where speech the detector noticed late began, on made-up blocks of 10 ms: a level per block.
TEST(SpeechBeforeTest, WalksBackThroughWordsUntilAPause) {
  // Builds audio from (level, blocks) runs: a constant-amplitude tone of that level.
  auto audio = [](std::vector<std::pair<float, int>> runs) {
    std::vector<float> out;
    for (auto [level, blocks] : runs) {
      for (int i = 0; i < blocks * 160; ++i) out.push_back(i % 2 == 0 ? level : -level);
    }
    return out;
  };
  // The speech level is 0.3² = 0.09, so blocks must reach 0.0009. A 0.02 tone (0.0004) falls
  // short. Steady 0.05 noise sets its own floor ×10 (0.025) and stays below it.
  const std::vector<float> speech = audio({{0.3f, 50}});
  struct Case {
    const char* name;
    std::vector<std::pair<float, int>> before;
    int64_t want;  // samples
  } cases[] = {
      {"silence", {{0, 100}}, 0},
      {"two words with short pauses",
       {{0, 40}, {0.2f, 30}, {0, 15}, {0.25f, 30}, {0, 14}},
       (30 + 15 + 30 + 14) * 160},
      {"a pause longer than 0.3 s ends the walk",
       {{0.2f, 30}, {0, 35}, {0.2f, 20}, {0, 5}},
       25 * 160},
      {"sound 20 dB under the speech is not its start", {{0.02f, 60}, {0, 2}}, 0},
      {"steady noise is not speech", {{0.05f, 100}}, 0},
      {"a part block at the front is left out", {{0, 20}, {0.2f, 10}}, 10 * 160},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> before = audio(c.before);
    // Removing 100 samples leaves a 60-sample part block at the front; it is skipped, so the 10
    // word blocks are still counted from the segment's start.
    if (std::string(c.name).starts_with("a part block"))
      before.erase(before.begin(), before.begin() + 100);
    EXPECT_EQ(speechBefore(before, speech), c.want);
  }
  // Empty audio on either side gives no blocks, so the result is 0.
  EXPECT_EQ(speechBefore({}, speech), 0);
  EXPECT_EQ(speechBefore(speech, {}), 0);
}

}  // namespace
}  // namespace qv::speech
