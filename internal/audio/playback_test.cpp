// Playback on the device and output cues, over the fake backend and a fake clock.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "internal/audio/device.h"
#include "internal/audio/device_testing.h"

namespace qv::audio {
namespace {

using devicetest::fakeBackend;
using devicetest::harness;
using devicetest::ramp;

using devicetest::bg;

// Frames the fake took for the token with this serial.
std::size_t framesOf(fakeBackend& f, uint64_t serial) {
  std::size_t n = 0;
  // Sums the frame counts of every Write the fake recorded for the token with this serial.
  for (int c : f.tokens[serial].calls) n += static_cast<std::size_t>(c);
  return n;
}

// A ramp resampled by linear interpolation stays a ramp: output frame k holds k * step * slope,
// in both channels, across every chunk boundary.
TEST(PlaybackTest, SegmentsAreResampledSmoothlyAndExpandedToStereo) {
  struct Case {
    std::string name;
    int rate;
    std::size_t samples;
    int firstChunkFrames;
    std::size_t totalFrames;
  };
  // Chunks hold 1024 input frames. At 16 kHz the step is 1/3: the first chunk reaches position
  // below 1023, so 3069 frames (3072 minus 3), and the total is (48000 - 1) times 3 = 143997. At
  // 44.1 kHz the step is 0.91875: k times 0.91875 below 1023 gives 1114 frames. At 48 kHz no
  // resampler is used.
  const std::vector<Case> cases = {
      {"16 kHz: three frames per sample, three fewer in the first chunk", 16000, 48000, 3069,
       143997},
      {"44.1 kHz: fractional step 0.91875", 44100, 44100, 1114, 0},
      {"48 kHz: copied", 48000, 4800, 1024, 4800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    ASSERT_FALSE(h.dev->Start(bg, 2));
    const float slope = 1e-5f;
    // First playback of the run, so its token has serial 1; one Play seals its token exactly once.
    ASSERT_FALSE(h.dev->Play(bg, 4, ramp(c.rate, c.samples, slope)));
    std::lock_guard lock(h.fake->mu);
    const fakeBackend::tokenLog& t = h.fake->tokens[1];
    ASSERT_FALSE(t.calls.empty());
    EXPECT_EQ(t.calls[0], c.firstChunkFrames);
    EXPECT_EQ(t.seals, 1);
    const std::size_t frames = t.samples.size() / 2;
    const double step = c.rate / 48000.0;
    if (c.totalFrames != 0) {
      EXPECT_EQ(frames, c.totalFrames);
    } else {
      // The final fraction of an interval is not produced.
      EXPECT_NEAR(static_cast<double>(frames), (c.samples - 1) / step, 2);
    }
    int bad = 0;
    for (std::size_t k = 0; k < frames && bad < 3; ++k) {
      const float l = t.samples[2 * k], r = t.samples[2 * k + 1];
      const double want = static_cast<double>(k) * step * slope;
      // Left and right must be equal, as each mono sample is copied into every output channel.
      if (l != r || std::abs(l - want) > 1e-5) {
        ADD_FAILURE() << "frame " << k << ": " << l << "/" << r << ", want " << want;
        ++bad;
      }
    }
  }
}

TEST(PlaybackTest, ArgumentsAreCheckedFirst) {
  harness h;
  ASSERT_FALSE(h.dev->Start(bg, 1));
  struct Case {
    std::string name;
    core::PCM pcm;
    std::string err;
  };
  core::PCM noRate = ramp(16000, 10);
  noRate.Rate = 0;
  // At 100 Hz the limit is 12000 samples, so 12001 is refused. These checks return before any
  // serial is taken, so the later playback still gets serial 1.
  const std::vector<Case> cases = {
      {"empty", core::PCM{16000, {}}, "audio: empty playback"},
      {"no rate", noRate, "audio: playback PCM has no sample rate"},
      {"one sample over two minutes", ramp(100, 100 * 120 + 1),
       "audio: playback segment exceeds two minutes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h.dev->Play(bg, 1, c.pcm).Text(), c.err);
  }
  // Exactly two minutes is accepted: it starts to play (and is then cut off).
  h.fake->set([&] { h.fake->halted = true; });
  Error err;
  std::jthread player([&] { err = h.dev->Play(bg, 2, ramp(100, 100 * 120)); });
  ASSERT_TRUE(h.fake->waitUntil([&] { return framesOf(*h.fake, 1) > 0; }));
  ASSERT_FALSE(h.dev->StopPlayback());
  player.join();
  EXPECT_TRUE(Is(err, errStaleToken)) << err.Text();
}

// Polling the ring (false) or woken by the driver's posted packets (true).
std::string wakeName(const ::testing::TestParamInfo<bool>& i) {
  // Names the instances: true means the worker is woken by packets the driver posts, false means
  // it polls the ring.
  return i.param ? "PacketsPosted" : "RingPolled";
}

class PlaybackWakeTest : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Worker, PlaybackWakeTest, ::testing::Bool(), wakeName);

TEST_P(PlaybackWakeTest, TwoSegmentsUnderOneIdCompleteOnce) {
  harness h(GetParam());
  ASSERT_FALSE(h.dev->Start(bg, 9));
  // Two segments under id 5 get serials 1 and 2; each is sealed once and both are the same length.
  ASSERT_FALSE(h.dev->Play(bg, 5, ramp(16000, 1600)));
  ASSERT_FALSE(h.dev->Play(bg, 5, ramp(16000, 1600)));
  // EndPlayback must name the current id; after it succeeds, further segments for that id are
  // refused.
  EXPECT_EQ(h.dev->EndPlayback(bg, 6).Text(), "audio: no playback to close");
  ASSERT_FALSE(h.dev->EndPlayback(bg, 5));
  EXPECT_EQ(h.dev->Play(bg, 5, ramp(16000, 16)).Text(),
            "audio: playback was already closed; queue the pieces before EndPlayback");
  Result<PlaybackEvent> ev = h.event();
  ASSERT_TRUE(ev) << ev.error().Text();
  EXPECT_EQ(ev->Generation, 9u);
  EXPECT_EQ(ev->PlaybackID, 5u);
  EXPECT_FALSE(ev->Err);
  EXPECT_NE(ev->CompletedAt, Time{});
  {
    std::lock_guard lock(h.fake->mu);
    EXPECT_EQ(h.fake->tokens[1].seals, 1);
    EXPECT_EQ(h.fake->tokens[2].seals, 1);
    EXPECT_EQ(framesOf(*h.fake, 1), framesOf(*h.fake, 2));
  }
  // The next playback starts fresh after the completion.
  ASSERT_FALSE(h.dev->Play(bg, 6, ramp(16000, 160)));
  ASSERT_FALSE(h.dev->StopCapture());
  EXPECT_FALSE(h.dev->PlaybackEvents().TryRecv()) << "one event per playback";
}

// The speaker stops consuming; the segment is longer than the ring holds.
class StalledSpeakerTest : public ::testing::TestWithParam<bool> {
 protected:
  // The fixture's harness is built with the parameter before SetUp halts the fake, so nothing
  // leaves the ring.
  StalledSpeakerTest() : h(GetParam()) {}
  void SetUp() override {
    h.fake->set([&] { h.fake->halted = true; });
  }
  // Plays 2 s on its own thread; returns once the ring is full and the writer has been waiting
  // for room.
  void playUntilFull() {
    // 96000 frames at 48 kHz is 2 s, more than the ring holds; the writer fills it and then waits
    // for room.
    player = std::jthread([&] { playErr = h.dev->Play(bg, 3, ramp(48000, 96000)); });
    ASSERT_TRUE(h.fake->waitUntil([&] { return h.fake->fullWrites >= 2; }));
  }
  harness h;
  Error playErr;
  std::jthread player;
};

TEST_P(StalledSpeakerTest, StopPlaybackWhileWaitingForSpaceGivesStaleTokenAndNoEvent) {
  ASSERT_FALSE(h.dev->Start(bg, 4));
  playUntilFull();
  // Cancelling raises the cancelled serial and wakes the waiting writer, which then reports
  // errStaleToken; a cancelled playback sends no event.
  ASSERT_FALSE(h.dev->StopPlayback());
  player.join();
  EXPECT_TRUE(Is(playErr, errStaleToken)) << playErr.Text();
  ASSERT_FALSE(h.dev->StopPlayback()) << "nothing left to stop";
  ASSERT_FALSE(h.dev->StopCapture());
  EXPECT_FALSE(h.dev->PlaybackEvents().TryRecv());
}

TEST_P(StalledSpeakerTest, TwoSecondsWithoutProgressEndTheRun) {
  ASSERT_FALSE(h.dev->SetInputWanted(false));
  ASSERT_FALSE(h.dev->Start(bg, 4));
  playUntilFull();
  // Advancing the fake clock 2.1 s without any frame consumed passes the 2 s stall limit. Play
  // returns ErrPlaybackStalled and the run ends: an event with the error and a zero completion
  // time, then a failure frame with reason "playback".
  h.clock.Advance(milliseconds(2100));
  player.join();
  EXPECT_TRUE(Is(playErr, ErrPlaybackStalled)) << playErr.Text();
  Result<PlaybackEvent> ev = h.event();
  ASSERT_TRUE(ev) << ev.error().Text();
  EXPECT_EQ(ev->PlaybackID, 3u);
  EXPECT_TRUE(Is(ev->Err, ErrPlaybackStalled));
  EXPECT_EQ(ev->CompletedAt, Time{});
  Frame f = h.failureFrame();
  EXPECT_TRUE(Is(f.Err, ErrPlaybackStalled)) << f.Err.Text();
  EXPECT_FALSE(Is(f.Err, ErrCaptureRebuild));
  EXPECT_EQ(CaptureFailureReason(f.Err), "playback");
}

INSTANTIATE_TEST_SUITE_P(Worker, StalledSpeakerTest, ::testing::Bool(), wakeName);

TEST(PlaybackTest, RouteChangeDuringPlaybackGivesTheEventThenTheFailureFrame) {
  harness h;
  ASSERT_FALSE(h.dev->Start(bg, 8));
  ASSERT_FALSE(h.next().Err);
  Error playErr;
  std::jthread player([&] { playErr = h.dev->Play(bg, 2, ramp(16000, 48000)); });
  ASSERT_TRUE(h.fake->waitUntil([&] { return framesOf(*h.fake, 1) > 0; }));
  // A route change while a segment plays ends the run: the playback event comes first, then a
  // failure frame with reason "route".
  h.fake->set([&] { h.fake->routeChanged = true; });
  Result<PlaybackEvent> ev = h.event();
  ASSERT_TRUE(ev) << ev.error().Text();
  EXPECT_EQ(ev->PlaybackID, 2u);
  EXPECT_TRUE(Is(ev->Err, ErrRouteChanged)) << ev->Err.Text();
  Frame f = h.failureFrame();
  EXPECT_TRUE(Is(f.Err, ErrRouteChanged)) << f.Err.Text();
  EXPECT_EQ(CaptureFailureReason(f.Err), "route");
  player.join();
}

TEST(PlaybackTest, InputUnwantedDuringPlaybackKeepsTheDuplexStream) {
  harness h;
  ASSERT_FALSE(h.dev->Start(bg, 1));
  // Halted, so the short reply stays queued; while it plays, dropping input keeps the duplex
  // stream running, and after StopPlayback the same call stops it.
  h.fake->set([&] { h.fake->halted = true; });
  ASSERT_FALSE(h.dev->Play(bg, 1, ramp(16000, 160)));
  ASSERT_FALSE(h.dev->SetInputWanted(false));
  {
    std::lock_guard lock(h.fake->mu);
    EXPECT_TRUE(h.fake->running) << "a reply is playing";
  }
  ASSERT_FALSE(h.dev->StopPlayback());
  ASSERT_FALSE(h.dev->SetInputWanted(false));
  std::lock_guard lock(h.fake->mu);
  EXPECT_FALSE(h.fake->running);
}

TEST(OutputCueTest, PlaysOnTheIdleDeviceAndReleasesIt) {
  harness h;
  // A cue on an idle device opens an output-only stream and closes it afterwards; while a session
  // runs, cues are refused as busy.
  ASSERT_FALSE(h.dev->PlayOutputCue(bg, ramp(16000, 1600)));
  {
    std::lock_guard lock(h.fake->mu);
    EXPECT_EQ(h.fake->opens, std::vector<streamMode>{streamOutput});
    EXPECT_FALSE(h.fake->isOpen) << "the cue closes the stream behind it";
  }
  ASSERT_FALSE(h.dev->Start(bg, 2));
  EXPECT_TRUE(Is(h.dev->PlayOutputCue(bg, ramp(16000, 160)), ErrOutputCueBusy));
  EXPECT_FALSE(h.next().Err) << "the session is untouched";
  EXPECT_EQ(h.dev->PlayOutputCue(bg, core::PCM{}).Text(), "audio: invalid cue PCM");
}

TEST(OutputCueTest, StartPreemptsACue) {
  harness h;
  h.fake->set([&] { h.fake->halted = true; });
  Error cueErr;
  // 8000 samples on a halted fake keep the cue playing until Start pre-empts it; the cue then
  // returns ErrCanceled and the new session plays.
  std::jthread cue([&] { cueErr = h.dev->PlayOutputCue(bg, ramp(16000, 8000)); });
  ASSERT_TRUE(h.fake->waitUntil([&] { return framesOf(*h.fake, 1) > 0; }));
  EXPECT_TRUE(Is(h.dev->PlayOutputCue(bg, ramp(16000, 160)), ErrOutputCueBusy));
  EXPECT_FALSE(h.dev->StopCapture()) << "does nothing during a cue";
  h.fake->set([&] { h.fake->halted = false; });
  ASSERT_FALSE(h.dev->Start(bg, 3));
  cue.join();
  EXPECT_TRUE(Is(cueErr, ErrCanceled)) << cueErr.Text();
  EXPECT_FALSE(h.next().Err) << "the session runs after the cue";
  EXPECT_FALSE(h.dev->Play(bg, 1, ramp(16000, 16)));
}

TEST(OutputCueTest, DeadlineWhilePlayingGivesTheRunsCancellation) {
  harness h;
  h.fake->set([&] { h.fake->halted = true; });
  auto [ctx, cancel] = WithTimeout(bg, seconds(1), h.clock);
  Error cueErr;
  std::jthread cue([&] { cueErr = h.dev->PlayOutputCue(ctx, ramp(16000, 1600)); });
  ASSERT_TRUE(h.fake->waitUntil([&] { return h.fake->tokens[1].seals == 1; }));
  // The context's deadline runs on the fake clock; the cue reports the run's cancellation,
  // ErrCanceled, not ErrDeadlineExceeded.
  h.clock.Advance(seconds(1));
  cue.join();
  cancel();
  EXPECT_TRUE(Is(cueErr, ErrCanceled)) << cueErr.Text();
  EXPECT_FALSE(Is(cueErr, ErrDeadlineExceeded)) << cueErr.Text();
}

}  // namespace
}  // namespace qv::audio
