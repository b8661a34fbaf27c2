/*
 * Exercises paBackend against fake PortAudio, route and query ops and a fake clock. The fakes are
 * process-wide singletons, so SetUp and every table-driven loop reset them before building a
 * backend through make. Audio enters only through drive, which plays one driver callback on its
 * own thread, and leaves through Read as packets. The tests check format choice, that failed opens
 * and closes leave nothing behind, packet contents and times, stop versus abort after a cancel,
 * refusals, control error texts and route checks.
 */
#include "internal/audio/stream/portaudio_backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "internal/audio/stream/portaudio_test_fakes.h"
#include "internal/testing/fake_clock.h"

namespace qv::audio {
namespace {

using testfakes::fakePaOps;
using testfakes::fakePortAudio;
using testfakes::fakeQueryOps;
using testfakes::fakeRoute;
using testfakes::fakeRouteOps;

class BackendTest : public ::testing::Test {
 public:
  // The fakes keep state between tests, so each test starts from their defaults.
  void SetUp() override {
    pa().reset();
    route().reset();
  }
  fakePortAudio& pa() { return fakePortAudio::get(); }
  fakeRoute& route() { return fakeRoute::get(); }

  // With scriptedSnapshot the platform route snapshot is replaced by snapshot_, and each read is
  // counted in snapshotReads_.
  std::unique_ptr<paBackend> make(bool scriptedSnapshot = false) {
    paBackendOptions o;
    o.PortAudio = fakePaOps();
    o.RouteOps = fakeRouteOps();
    o.QueryOps = fakeQueryOps();
    o.clock = &clock_;
    if (scriptedSnapshot) {
      o.routeSnapshot = [this]() -> std::optional<paRouteSnapshot> {
        snapshotReads_++;
        return snapshot_;
      };
    }
    return newPaBackend(std::move(o));
  }

  // One driver buffer on a thread of its own, as the driver would call it.
  int drive(std::vector<float> in, std::vector<float>& out, unsigned long frames,
            PaStreamCallbackFlags status = 0) {
    int rc = 0;
    // Joining before the return means rc and out are complete when drive returns, while the
    // callback itself still runs off the test thread.
    std::jthread([&] {
      rc = pa().drive(in.empty() ? nullptr : in.data(), out.data(), frames, status);
    }).join();
    return rc;
  }

  qv::testing::FakeClock clock_;
  // The baseline snapshot the route checks compare against; tests edit it to simulate a device or
  // format change.
  std::optional<paRouteSnapshot> snapshot_ = paRouteSnapshot{10, 20, 48000, 1, 48000, 2};
  int snapshotReads_ = 0;
};

// Expected buffer sizes are floor(rate/100): 441 frames at 44100 and 480 at 48000. In the third
// case both entries are supported, but every 48k try comes before any 44.1k one, so {48000, 2, 1}
// wins.
TEST_F(BackendTest, PicksTheFirstSupportedFormat) {
  struct Case {
    const char* name;
    streamMode mode;
    std::set<std::tuple<double, int, int>> supported;
    streamFormat want;
    unsigned long framesPerBuffer;
  };
  const Case cases[] = {
      {"44.1k stereo only", streamDuplex, {{44100, 2, 2}}, {44100, 2, 2}, 441},
      {"48k mono in, stereo out first",
       streamDuplex,
       {{48000, 1, 2}, {48000, 1, 1}},
       {48000, 1, 2},
       480},
      {"48k before 44.1k", streamDuplex, {{44100, 1, 2}, {48000, 2, 1}}, {48000, 2, 1}, 480},
      {"output-only mono at 44.1k", streamOutput, {{44100, 0, 1}}, {44100, 0, 1}, 441},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pa().reset();
    route().reset();
    pa().supported = c.supported;
    auto b = make();
    Result<streamFormat> f = b->Open(Background(), c.mode);
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    EXPECT_EQ(*f, c.want);
    EXPECT_EQ(pa().openFramesPerBuffer, c.framesPerBuffer);
    EXPECT_EQ(pa().openRate, c.want.Rate);
    // Output-only streams are opened with no input parameters.
    EXPECT_EQ(pa().openHadInput, c.mode == streamDuplex);
    // Close must terminate PortAudio, close the stream and remove every listener.
    EXPECT_FALSE(b->Close());
    EXPECT_EQ(pa().initialized, 0);
    EXPECT_FALSE(pa().streamOpen);
    EXPECT_TRUE(route().installed.empty());
  }
}

// Each case fails Open at a different stage; the backend must report the joined cause and end
// fully closed.
TEST_F(BackendTest, OpenFailuresLeaveNothingBehind) {
  struct Case {
    const char* name;
    streamMode mode;
    std::function<void(BackendTest&)> setup;
    const char* want;
  };
  const Case cases[] = {
      {"no default devices", streamDuplex, [](BackendTest& t) { t.pa().input = paNoDevice; },
       "audio: no duplex PortAudio format: audio: no default input and output device for a "
       "duplex stream"},
      {"no default output", streamOutput, [](BackendTest& t) { t.pa().output = paNoDevice; },
       "audio: no output-only PortAudio format: audio: no default output device for an "
       "output-only stream"},
      {"nothing supported", streamDuplex, [](BackendTest& t) { t.pa().supported.clear(); },
       "audio: no duplex PortAudio format: audio: no supported duplex 48k/44.1k float format "
       "on the default devices"},
      {"open refused", streamDuplex, [](BackendTest& t) { t.pa().openResult = paInternalError; },
       "fake internal error"},
      {"device query fails", streamDuplex, [](BackendTest& t) { t.route().defaultIn = 0; },
       "audio: default audio device query failed"},
      {"listener registration fails", streamDuplex,
       [](BackendTest& t) { t.route().addFails[2] = -9; },
       "audio: CoreAudio route listener registration failed (-9)"},
      {"no snapshot", streamDuplex, [](BackendTest& t) { t.route().devices[20].alive = false; },
       "audio: route snapshot unavailable at open"},
      {"terminate fails during clean-up", streamDuplex,
       [](BackendTest& t) {
         // Clean-up errors are joined after the cause, separated by a newline.
         t.pa().input = paNoDevice;
         t.pa().terminateResult = paInternalError;
       },
       "audio: no duplex PortAudio format: audio: no default input and output device for a "
       "duplex stream\naudio: portaudio terminate: fake internal error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pa().reset();
    route().reset();
    c.setup(*this);
    auto b = make();
    Result<streamFormat> f = b->Open(Background(), c.mode);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().Text(), c.want);
    EXPECT_EQ(pa().initialized, 0);
    EXPECT_FALSE(pa().streamOpen);
    EXPECT_TRUE(route().installed.empty());
    EXPECT_EQ(route().queues, 0);
    // After a failed open the ring side refuses writes as stopped.
    EXPECT_TRUE(Is(b->Write(playToken{1, 1, 1}, std::vector<float>(2)).error(), errBackendStopped));
    // The backend is closed again: a second open on good devices works.
    pa().reset();
    route().reset();
    // Reopening proves every handle was cleared, since any leftover one makes Open refuse.
    EXPECT_TRUE(b->Open(Background(), c.mode).has_value());
  }
}

TEST_F(BackendTest, OpenRefusals) {
  auto b = make();
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // A cancelled context is refused before PortAudio is initialized.
  EXPECT_TRUE(Is(b->Open(ctx, streamDuplex).error(), ErrCanceled));
  ASSERT_TRUE(b->Open(Background(), streamDuplex).has_value());
  EXPECT_EQ(b->Open(Background(), streamDuplex).error().Text(),
            "audio: duplex backend is already open");
  EXPECT_FALSE(b->Close());
  EXPECT_FALSE(b->Close());  // nothing left to close
}

TEST_F(BackendTest, PlaysAndCapturesThroughTheRing) {
  auto b = make();
  ASSERT_TRUE(b->Open(Background(), streamDuplex).has_value());  // 48k, 1 in, 2 out
  EXPECT_EQ(b->Start(9).Text(), "");
  Result<double> t = b->Time();
  ASSERT_TRUE(t.has_value());
  // Time passes the fake's stream time through unchanged.
  EXPECT_EQ(*t, 12.5);

  playToken tok{9, 3, 1};
  std::vector<float> tone(200 * 2);
  // A ramp of distinct values lets the render buffer be checked sample by sample against the
  // written tone.
  for (size_t i = 0; i < tone.size(); i++) tone[i] = 0.001f * static_cast<float>(i + 1);
  Result<int> n = b->Write(tok, tone);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  // Write counts frames: 400 interleaved floats over 2 output channels are 200 frames.
  EXPECT_EQ(*n, 200);
  EXPECT_FALSE(b->Seal(tok));

  std::vector<float> in(480, 0.25f), out(480 * 2);
  EXPECT_EQ(drive(in, out, 480), paContinue);
  // A second buffer with no input and an input-overflow flag; its packet must report lost capture.
  drive({}, out, 480, paInputOverflow);

  duplexPacket p;
  // The first packet carries Start's generation and callback sequence 1.
  Result<bool> got = b->Read(p);
  ASSERT_TRUE(got.has_value() && *got);
  EXPECT_EQ(p.Generation, 9u);
  EXPECT_EQ(p.CallbackSequence, 1u);
  EXPECT_EQ(p.CurrentTime, 1.01);
  EXPECT_EQ(p.Capture.FirstSample, 0u);
  EXPECT_EQ(p.Capture.At, 1.0);
  EXPECT_EQ(p.Capture.Channels, 1);
  EXPECT_EQ(p.Capture.Samples.size(), 480u);
  EXPECT_EQ(p.Capture.Samples[479], 0.25f);
  EXPECT_EQ(p.Render.At, 1.05);
  EXPECT_EQ(p.Render.Channels, 2);
  ASSERT_EQ(p.Render.Samples.size(), 960u);
  // The first 400 render samples carry the 200 stereo frames; the rest of the 960-sample buffer is
  // silence.
  EXPECT_EQ(std::vector<float>(p.Render.Samples.begin(), p.Render.Samples.begin() + 400), tone);
  EXPECT_EQ(p.Render.Samples[400], 0.0f);
  ASSERT_EQ(p.Spans.size(), 1u);
  // One span records the token's 200 frames, starting at frame 0.
  EXPECT_EQ(p.Spans[0], (playSpan{tok, 0, 200, true}));
  EXPECT_FALSE(p.LostCapture || p.LostRender || p.LostSpans || p.LostPacket);

  got = b->Read(p);
  ASSERT_TRUE(got.has_value() && *got);
  EXPECT_EQ(p.CallbackSequence, 2u);
  // Capture positions continue across buffers: the second buffer starts at frame 480.
  EXPECT_EQ(p.Capture.FirstSample, 480u);
  EXPECT_TRUE(p.LostCapture);  // no input buffer and an overflow
  EXPECT_FALSE(p.LostRender);
  got = b->Read(p);
  ASSERT_TRUE(got.has_value());
  // A read with nothing queued succeeds with false.
  EXPECT_FALSE(*got);

  // Once sealed, the token is stale for both writes and seals.
  EXPECT_TRUE(Is(b->Write(tok, tone).error(), errStaleToken));
  EXPECT_TRUE(Is(b->Seal(tok), errStaleToken));
  EXPECT_FALSE(b->Stop());
  EXPECT_FALSE(b->Stop());  // stopping a stopped stream is fine
  EXPECT_FALSE(b->Close());
}

// The driver's stamps jitter; the packets carry steady times on the same clock, and each start
// anchors afresh on the driver's stamps.
TEST_F(BackendTest, PacketTimesAreSteadyAndEachStartAnchorsAgain) {
  auto b = make();
  ASSERT_TRUE(b->Open(Background(), streamDuplex).has_value());
  std::vector<float> in(480, 0.f), out(480 * 2);
  const double jitter[] = {0, 0.004, -0.003, 0.005, -0.004};
  for (uint64_t gen : {1, 2}) {
    SCOPED_TRACE(gen);
    ASSERT_FALSE(b->Start(gen));
    // Each generation starts 100 s further on, so the first packet must match the driver's stamps
    // exactly rather than continue the previous start's line.
    const double base = 100.0 * static_cast<double>(gen);
    for (int i = 0; i < 5; ++i) {
      const double t = base + 0.01 * i + jitter[i];
      // Every buffer is stamped base + 0.01 i plus jitter, and each call runs on a thread of its
      // own as the driver's would.
      std::jthread([&] { pa().drive(in.data(), out.data(), 480, 0, t, t + 0.05, t); }).join();
    }
    duplexPacket p;
    double prevCapture = 0;
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(b->Read(p).value());
      if (i == 0) {
        EXPECT_EQ(p.Capture.At, base);
        EXPECT_EQ(p.Render.At, base + 0.05);
      } else {
        // Capture times advance by 480/48000 = 0.01 s within 0.5 ms, although the stamps jitter by
        // up to 5 ms.
        EXPECT_NEAR(p.Capture.At - prevCapture, 0.01, 0.0005);
        // Render keeps its 0.05 s offset over capture on every packet.
        EXPECT_NEAR(p.Render.At - p.Capture.At, 0.05, 1e-9);
      }
      EXPECT_EQ(p.CurrentTime, base + 0.01 * i + jitter[i]);  // passed on as stamped
      prevCapture = p.Capture.At;
    }
    ASSERT_FALSE(b->Stop());
  }
}

// A stop drains what the host holds, except after a cancel: the cancelled audio must not sound
// from the host's buffers either, so that stop aborts. Whatever follows plays as usual.
TEST_F(BackendTest, StopAfterACancelDropsWhatTheHostHolds) {
  struct Case {
    const char* name;
    std::function<void(paBackend&)> steps;  // after a first playback was written
    int stops;
    int aborts;
  };
  const playToken first{1, 1, 1}, next{1, 2, 2};
  const std::vector<float> tone(200 * 2, 0.5f);
  // stops and aborts count how every Stop in a case ended the stream; in the last case the Stop
  // after the cancel aborts, and the final one, after a fresh Start, drains, hence one of each.
  const Case cases[] = {
      {"played to its end", [&](paBackend& b) { EXPECT_FALSE(b.Seal(first)); }, 1, 0},
      {"cancelled", [&](paBackend& b) { EXPECT_FALSE(b.Cancel(first)); }, 0, 1},
      {"cancelled, then another playback",
       [&](paBackend& b) {
         EXPECT_FALSE(b.Cancel(first));
         EXPECT_TRUE(b.Write(next, tone).has_value());
       },
       1, 0},
      {"cancelled, stopped and started again",
       [&](paBackend& b) {
         EXPECT_FALSE(b.Cancel(first));
         EXPECT_FALSE(b.Stop());
         EXPECT_FALSE(b.Start(2));
       },
       1, 1},
  };
  for (streamMode mode : {streamDuplex, streamOutput}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (mode == streamOutput ? ", output only" : ", duplex"));
      pa().reset();
      auto b = make();
      ASSERT_TRUE(b->Open(Background(), mode).has_value());
      ASSERT_FALSE(b->Start(1));
      ASSERT_TRUE(b->Write(first, tone).has_value());
      c.steps(*b);
      EXPECT_FALSE(b->Stop());
      EXPECT_EQ(pa().stops, c.stops);
      EXPECT_EQ(pa().aborts, c.aborts);
      EXPECT_FALSE(b->Close());
    }
  }
}

TEST_F(BackendTest, OutputOnlyHasNoCapture) {
  auto b = make();
  Result<streamFormat> f = b->Open(Background(), streamOutput);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->InputChannels, 0);
  ASSERT_FALSE(b->Start(1));
  std::vector<float> out(480 * 2);
  // An input-underflow flag on a stream without input must not mark capture as lost.
  drive({}, out, 480, paInputUnderflow);
  duplexPacket p;
  ASSERT_TRUE(b->Read(p).value());
  EXPECT_TRUE(p.Capture.Samples.empty());
  EXPECT_EQ(p.Capture.Channels, 0);
  EXPECT_FALSE(p.LostCapture);
  EXPECT_EQ(p.Render.Samples.size(), 960u);
}

TEST_F(BackendTest, WriterRefusals) {
  auto b = make();
  ASSERT_TRUE(b->Open(Background(), streamDuplex).has_value());
  ASSERT_FALSE(b->Start(1));
  playToken tok{1, 1, 1};
  // Three floats cannot form whole stereo frames.
  EXPECT_EQ(b->Write(tok, std::vector<float>(3)).error().Text(),
            "audio: playback payload is not 2-channel interleaved");
  Result<int> empty = b->Write(tok, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, 0);
  // A token from a different generation than Start's is stale.
  EXPECT_TRUE(Is(b->Write(playToken{2, 1, 1}, std::vector<float>(2)).error(), errStaleToken));

  ASSERT_FALSE(b->Stop());
  EXPECT_TRUE(Is(b->Write(tok, std::vector<float>(2)).error(), errBackendStopped));
  EXPECT_TRUE(Is(b->Seal(tok), errBackendStopped));
  EXPECT_TRUE(Is(b->Cancel(tok), errBackendStopped));
}

TEST_F(BackendTest, FatalRingStopsCapture) {
  auto b = make();
  ASSERT_TRUE(b->Open(Background(), streamDuplex).has_value());
  ASSERT_FALSE(b->Start(1));
  // 8193 frames are more than the ring takes, so the callback ends with paAbort, and both reader
  // and writer then report the fatal state.
  std::vector<float> in(8193, 0.f), out(8193 * 2, 1.f);
  EXPECT_EQ(drive(in, out, 8193), paAbort);
  duplexPacket p;
  EXPECT_EQ(b->Read(p).error().Text(), "audio: duplex IO fatal; capture stopped");
  EXPECT_EQ(b->Write(playToken{1, 1, 1}, std::vector<float>(2)).error().Text(),
            "audio: duplex write rejected: IO fatal");
}

TEST_F(BackendTest, ControlErrors) {
  struct Case {
    int code;
    const char* want;
  };
  // Known codes get fixed texts, some of them naming the operation; an unknown code keeps its
  // number.
  const Case cases[] = {
      {VA_ERR_ARGS, "audio: duplex seal rejected: invalid arguments"},
      {VA_ERR_STATE, "audio: playback token is stale, cancelled or sealed"},
      {VA_ERR_FATAL, "audio: duplex seal rejected: IO fatal"},
      {VA_ERR_FULL, "audio: playback seal queue is full"},
      {VA_ERR_CAPACITY, "audio: duplex seal rejected: capacity"},
      {-99, "audio: duplex seal failed (-99)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(paControlError(c.code, "seal").Text(), c.want);
  }
  // A full seal queue also matches errSealFull, so callers can test for it.
  EXPECT_TRUE(Is(paControlError(VA_ERR_FULL, "seal"), errSealFull));
}

// Time needs an open stream with a readable clock.
TEST_F(BackendTest, StoppedOrClosedStreamHasNoClock) {
  auto b = make();
  EXPECT_TRUE(Is(b->Time().error(), errBackendStopped));
  ASSERT_TRUE(b->Open(Background(), streamDuplex).has_value());
  // The fake clock is made unreadable while the stream is open.
  pa().time = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(Is(b->Time().error(), errBackendStopped));
  // Start still works: Time's failure does not close anything.
  EXPECT_EQ(b->Start(1).Text(), "");
  EXPECT_FALSE(b->Close());
  EXPECT_EQ(b->Start(1).Text(), "audio: duplex stream is not open");
}

TEST_F(BackendTest, CloseRetriesAListenerItCouldNotRemove) {
  auto b = make();
  ASSERT_TRUE(b->Open(Background(), streamDuplex).has_value());
  // A failed listener removal keeps its handle, and Open is refused until a later Close removes
  // it.
  route().removeFails[1] = -13;
  Error err = b->Close();
  EXPECT_EQ(err.Text(),
            "audio: CoreAudio route listener removal failed (-13); retry close before reopening");
  EXPECT_EQ(b->Open(Background(), streamDuplex).error().Text(),
            "audio: duplex backend is already open");
  EXPECT_FALSE(b->Close());
  EXPECT_TRUE(route().installed.empty());
  EXPECT_TRUE(b->Open(Background(), streamDuplex).has_value());
}

TEST_F(BackendTest, RouteChecks) {
  auto b = make(/*scriptedSnapshot=*/true);
  // Before Open there is no route to check.
  EXPECT_TRUE(Is(b->RouteChanged().error(), errBackendStopped));
  ASSERT_TRUE(b->Open(Background(), streamDuplex).has_value());
  auto changed = [&] {
    Result<bool> r = b->RouteChanged();
    EXPECT_TRUE(r.has_value());
    return r.value_or(false);
  };

  // Without a notification nothing is read.
  int reads = snapshotReads_;
  EXPECT_FALSE(changed());
  EXPECT_EQ(snapshotReads_, reads);

  // A notification whose snapshot equals the baseline reports nothing.
  route().notify();
  EXPECT_FALSE(changed());
  EXPECT_FALSE(b->StreamInvalidated());

  // A new default output device is reported once.
  snapshot_->OutputDevice = 30;
  route().notify();
  EXPECT_TRUE(changed());
  route().notify();
  EXPECT_FALSE(changed());

  // Same devices, new rate or channel count: invalidated, no route change.
  snapshot_->InputRate = 44100;
  route().notify();
  EXPECT_FALSE(changed());
  EXPECT_TRUE(b->StreamInvalidated());
}

TEST_F(BackendTest, UnreadableRouteIsRetriedEvery50msForTwoSeconds) {
  auto b = make(/*scriptedSnapshot=*/true);
  ASSERT_TRUE(b->Open(Background(), streamDuplex).has_value());
  // Clearing the snapshot makes every read find the route unreadable.
  snapshot_.reset();
  int before = snapshotReads_;
  route().notify();
  // The worker wakes every 2 ms; reads happen at most every 50 ms, and stop after 2 s.
  for (int i = 0; i <= 1500; i++) {
    // Checks run at 0, 2, ..., 3000 ms of fake time, and none of them reports a change while the
    // snapshot is unreadable.
    EXPECT_FALSE(b->RouteChanged().value_or(true));
    clock_.Advance(milliseconds(2));
  }
  int reads = snapshotReads_ - before;
  EXPECT_EQ(reads, 41);  // at 0, 50, ..., 2000 ms
  // The dropped check does not come back once the device returns; a new notification does.
  snapshot_ = paRouteSnapshot{10, 30, 48000, 1, 48000, 2};
  EXPECT_FALSE(b->RouteChanged().value_or(true));
  route().notify();
  // The new snapshot's output device differs from the baseline's, so this notification reports a
  // change.
  EXPECT_TRUE(b->RouteChanged().value_or(false));
}

}  // namespace
}  // namespace qv::audio
