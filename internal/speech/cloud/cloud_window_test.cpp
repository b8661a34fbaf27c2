/*
 * Tests `cloudBuffer` with 10 ms, 160-sample frames at 16 kHz whose sample values count up, so
 * each value shows which sample a cut returned. The tests cover joining jittered frames, refusing
 * frames that go back in time, the one-sample coverage rule at both ends, forgetting old audio,
 * `reset`, and frames with no samples, no time, no rate or another rate.
 */
#include "internal/speech/cloud/cloud_window.h"

#include <gtest/gtest.h>

#include <numeric>

namespace qv::speech {
namespace {

const Time windowT0 = FromUnixNano(1'700'000'000'000'000'000);
constexpr int64_t sampleNs = 62500;  // one sample at 16 kHz
constexpr int64_t frameNs = 160 * sampleNs;

// A 10 ms frame starting at `at` whose samples count on from `first`.
audio::Frame frameAt(Time at, float first = 0, size_t n = 160, int rate = 16000) {
  audio::Frame f;
  f.StartedAt = at;
  f.EndedAt = at + Duration(static_cast<int64_t>(n) * 1'000'000'000 / rate);
  f.PCM.Rate = rate;
  f.PCM.Samples.resize(n);
  std::iota(f.PCM.Samples.begin(), f.PCM.Samples.end(), first);
  return f;
}

TEST(CloudWindowTest, JoinsJitteredFrames) {
  cloudBuffer w(cloudWindowKeep);
  // Each jitter is within half a sample (31250 ns), so every frame snaps onto the previous end;
  // -31250 sits exactly on the refusal boundary and is still kept.
  const int64_t jitter[] = {0, 31250, -31250, 1000, -20000, 31250};
  for (int i = 0; i < 6; ++i) {
    w.append(frameAt(windowT0 + Duration(i * frameNs + jitter[i]), static_cast<float>(160 * i)));
  }
  // The frames join into one seamless line from windowT0: any stretch comes out whole.
  std::optional<core::PCM> all = w.cut(windowT0, windowT0 + Duration(6 * frameNs));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->Samples.size(), 960u);
  for (size_t i = 0; i < all->Samples.size(); ++i) ASSERT_EQ(all->Samples[i], i) << i;
  std::optional<core::PCM> mid =
      w.cut(windowT0 + Duration(150 * sampleNs), windowT0 + Duration(330 * sampleNs));
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->Samples.size(), 180u);
  EXPECT_EQ(mid->Samples.front(), 150);
}

TEST(CloudWindowTest, RefusesFramesAndStretchesItCannotJoin) {
  const Time second = windowT0 + Duration(frameNs);
  struct Case {
    const char* name;
    Duration off;     // of the second frame's start from the first frame's end
    bool kept;        // the second frame is kept
    bool continuous;  // a cut across both frames succeeds
  } cases[] = {
      {"on time", Duration(0), true, true},
      {"half a sample late", nanoseconds(31250), true, true},
      {"just over half a sample late: a tiny gap", nanoseconds(31251), true, false},
      {"20 us early: joined", -microseconds(20), true, true},
      {"just over half a sample early: back in time", -nanoseconds(31251), false, false},
      {"40 us early: back in time", -microseconds(40), false, false},
      {"10 ms missing", milliseconds(10), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloudBuffer w(cloudWindowKeep);
    w.append(frameAt(windowT0, 0));
    w.append(frameAt(second + c.off, 160));
    // The cut starts inside the first frame and ends inside the second, so it succeeds only if the
    // second begins within half a sample of the first's end.
    EXPECT_EQ(
        w.cut(windowT0 + Duration(100 * sampleNs), second + Duration(100 * sampleNs)).has_value(),
        c.continuous);
    // Inside the second frame, as it was placed.
    std::optional<core::PCM> inside =
        w.cut(second + c.off + Duration(10 * sampleNs), second + c.off + Duration(20 * sampleNs));
    EXPECT_EQ(inside.has_value(), c.kept);
    // A kept early frame is snapped to `second`, so a start 10 samples after its own time lies
    // 9.68 samples in and truncates to value 169; only offsets of zero or more give 170.
    if (inside && c.off >= Duration(0)) {
      EXPECT_EQ(inside->Samples.front(), 170);
    }
  }
}

TEST(CloudWindowTest, CoversToWithinOneSample) {
  cloudBuffer w(cloudWindowKeep);
  for (int i = 0; i < 3; ++i) w.append(frameAt(windowT0 + Duration(i * frameNs), 160.0f * i));
  const Time end = windowT0 + Duration(3 * frameNs);
  struct Case {
    const char* name;
    Time from, to;
    bool ok;
    size_t samples;
  } cases[] = {
      {"the whole line", windowT0, end, true, 480},
      {"ends 20 us after the last frame", windowT0, end + microseconds(20), true, 480},
      {"ends 40 us after the last frame", windowT0, end + microseconds(40), false, 0},
      {"half a sample before and after", windowT0 - nanoseconds(31250), end + nanoseconds(31250),
       false, 0},
      {"starts 20 us before the first frame", windowT0 - microseconds(20), end, true, 480},
      {"inside one frame, truncated positions", windowT0 + nanoseconds(100000),
       windowT0 + nanoseconds(400000), true, 5},  // samples 1 (100 us) to 6 (400 us)
      {"empty", windowT0 + milliseconds(5), windowT0 + milliseconds(5), false, 0},
      {"backwards", windowT0 + milliseconds(5), windowT0 + milliseconds(4), false, 0},
      {"before everything", windowT0 - seconds(1), windowT0 - milliseconds(500), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ending 40 us late runs past the last frame with nothing after it; half a sample at each end
    // leaves 62500 ns uncovered, which is not under one sample.
    std::optional<core::PCM> got = w.cut(c.from, c.to);
    ASSERT_EQ(got.has_value(), c.ok);
    if (got) {
      EXPECT_EQ(got->Rate, 16000);
      EXPECT_EQ(got->Samples.size(), c.samples);
    }
  }
  std::optional<core::PCM> inside =
      w.cut(windowT0 + nanoseconds(100000), windowT0 + nanoseconds(400000));
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->Samples, (std::vector<float>{1, 2, 3, 4, 5}));
  // A rate of zero never counts as covered.
  EXPECT_FALSE(coversToWithinOneSample(windowT0, end, windowT0, end, 0));
}

TEST(CloudWindowTest, ForgetsAudioOlderThanItsKeep) {
  cloudBuffer w(cloudWindowKeep);
  // The last frame starts at 35.99 s, so frames starting before 0.99 s are dropped; a cut from 500
  // ms then begins in a gap, while one from 1000 ms is whole.
  for (int i = 0; i < 3600; ++i) w.append(frameAt(windowT0 + Duration(i * frameNs)));  // 36 s
  EXPECT_FALSE(w.cut(windowT0 + milliseconds(500), windowT0 + milliseconds(1500)));
  EXPECT_TRUE(w.cut(windowT0 + milliseconds(1000), windowT0 + milliseconds(2000)));
  EXPECT_TRUE(w.cut(windowT0 + seconds(35), windowT0 + seconds(36)));

  cloudBuffer all(Duration(0));  // keeps everything
  for (int i = 0; i < 3600; ++i) all.append(frameAt(windowT0 + Duration(i * frameNs)));
  EXPECT_TRUE(all.cut(windowT0, windowT0 + milliseconds(10)));
  all.reset();
  // After `reset` nothing is left, even for times that were appended.
  EXPECT_FALSE(all.cut(windowT0 + seconds(35), windowT0 + seconds(36)));
}

TEST(CloudWindowTest, IgnoresFramesWithoutAudioOrTime) {
  cloudBuffer w(cloudWindowKeep);
  audio::Frame empty = frameAt(windowT0);
  empty.PCM.Samples.clear();
  audio::Frame untimed = frameAt(Time{});
  audio::Frame noRate = frameAt(windowT0);
  noRate.PCM.Rate = 0;
  // None of these three frames is kept, so the window stays empty.
  for (const audio::Frame& f : {empty, untimed, noRate}) w.append(f);
  EXPECT_FALSE(w.cut(windowT0, windowT0 + milliseconds(5)));
  // Frames of another rate do not join a cut.
  w.append(frameAt(windowT0, 0, 160, 16000));
  // The 8 kHz frame is not snapped onto the 16 kHz one; a cut inside it alone works, but a cut
  // across both fails on the rate change at 10 ms.
  w.append(frameAt(windowT0 + milliseconds(10), 0, 80, 8000));
  EXPECT_TRUE(w.cut(windowT0 + milliseconds(12), windowT0 + milliseconds(18)));
  EXPECT_FALSE(w.cut(windowT0 + milliseconds(5), windowT0 + milliseconds(15)));
}

}  // namespace
}  // namespace qv::speech
