// The device's lifecycle and its worker's failure reporting, over a fake backend driven by a
// driver thread of its own and a fake clock.

#include "internal/audio/device.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/audio/device_testing.h"
#include "internal/base/sync.h"

namespace qv::audio {
namespace {

using devicetest::harness;
using devicetest::ramp;

using devicetest::bg;

TEST(DeviceLifecycleTest, OutputOnlyUntilInputIsWantedThenDuplex) {
  harness h;
  ASSERT_FALSE(h.dev->SetInputWanted(false));
  ASSERT_FALSE(h.dev->Start(bg, 7));
  EXPECT_TRUE(h.fake->waitUntil([&] { return h.fake->opens.empty(); }));
  EXPECT_EQ(h.dev->EchoStatus(), EchoStatus{}) << "no duplex run yet";

  ASSERT_FALSE(h.dev->Play(bg, 1, ramp(16000, 1600)));
  {
    std::lock_guard lock(h.fake->mu);
    EXPECT_EQ(h.fake->opens, std::vector<streamMode>{streamOutput});
  }
  ASSERT_FALSE(h.dev->SetInputWanted(true));
  {
    std::lock_guard lock(h.fake->mu);
    EXPECT_EQ(h.fake->opens, (std::vector<streamMode>{streamOutput, streamDuplex}));
    EXPECT_GE(h.fake->closes, 1) << "every start opens the stream anew";
  }
  Frame f = h.next();
  ASSERT_FALSE(f.Err) << f.Err.Text();
  EXPECT_EQ(f.Generation, 7u);
  EXPECT_EQ(f.SegmentID, 1u);
  EXPECT_EQ(f.PCM.Rate, 16000);
  EXPECT_EQ(f.PCM.Samples.size(), 160u);
  EXPECT_EQ(f.EndedAt - f.StartedAt, milliseconds(10));
  EXPECT_EQ(h.dev->EchoStatus().Generation, 7u);

  // Input no longer wanted and nothing playing: the stream stops, the session stays, and the
  // next Play brings an output-only stream back.
  ASSERT_FALSE(h.dev->SetInputWanted(false));
  ASSERT_FALSE(h.dev->Play(bg, 2, ramp(16000, 160)));
  std::lock_guard lock(h.fake->mu);
  EXPECT_EQ(h.fake->opens, (std::vector<streamMode>{streamOutput, streamDuplex, streamOutput}));
}

TEST(DeviceLifecycleTest, RefusalsAndClose) {
  harness h;
  EXPECT_EQ(h.dev->Play(bg, 1, ramp(16000, 16)).Text(), "audio: the session is not open");
  ASSERT_FALSE(h.dev->Start(bg, 1));
  EXPECT_EQ(h.dev->Start(bg, 2).Text(), "audio: capture is already running");
  EXPECT_FALSE(h.next().Err) << "the first session keeps running";
  EXPECT_EQ(h.dev->EndPlayback(bg, 4).Text(), "audio: no playback to close");

  EXPECT_FALSE(h.dev->StopCapture());
  EXPECT_EQ(h.dev->Play(bg, 1, ramp(16000, 16)).Text(), "audio: the session is not open");
  EXPECT_FALSE(h.dev->Close());
  EXPECT_FALSE(h.dev->Close()) << "a second Close has nothing left to do";
  EXPECT_EQ(h.dev->Start(bg, 3).Text(), "audio: device is closed");
  std::lock_guard lock(h.fake->mu);
  EXPECT_FALSE(h.fake->isOpen);
}

TEST(DeviceLifecycleTest, CleanOpenFailuresRetryTwiceAfterPauses) {
  harness h;
  const Error e1 = New("fake: open 1"), e2 = New("fake: open 2"), e3 = New("fake: open 3");
  h.fake->set([&] { h.fake->openErrors = {e1, e2, e3}; });
  const Time t0 = h.clock.Now();
  Error err;
  std::thread starter([&] { err = h.dev->Start(bg, 1); });
  for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
    ASSERT_TRUE(h.clock.WaitForTimers(1));
    {
      std::lock_guard lock(h.fake->mu);
      EXPECT_EQ(h.fake->opens.size(), attempt);
    }
    h.clock.Advance(milliseconds(300));
  }
  starter.join();
  EXPECT_EQ(err.Text(), "audio: open duplex stream: fake: open 3");
  EXPECT_TRUE(Is(err, e3));
  EXPECT_EQ(h.clock.Now() - t0, milliseconds(600));
  EXPECT_EQ(h.clock.PendingTimers(), 0u);
  {
    std::lock_guard lock(h.fake->mu);
    EXPECT_EQ(h.fake->opens.size(), 3u);
  }
  EXPECT_EQ(h.dev->Play(bg, 1, ramp(16000, 16)).Text(), "audio: the session is not open")
      << "a failed Start leaves no session behind";

  // Cancelled during the pause: that attempt's error joined with the cancellation.
  h.fake->set([&] { h.fake->openErrors = {e1}; });
  auto [ctx, cancel] = WithCancel(bg);
  std::thread second([&] { err = h.dev->Start(ctx, 2); });
  ASSERT_TRUE(h.clock.WaitForTimers(1));
  cancel();
  second.join();
  EXPECT_TRUE(Is(err, e1));
  EXPECT_TRUE(Is(err, ErrCanceled));
}

// One failing stream run per case: the failure frame's error, its reason word, and whether it
// was presented as a startup rebuild.
TEST(DeviceWorkerTest, FailuresEndTheRunWithOneFailureFrame) {
  struct Case {
    std::string name;
    bool haltFirst;  // the driver never runs: no frame is delivered before the fault
    std::function<void(harness&)> trigger;
    const Sentinel* matches;
    std::string text;  // a part of the error's text
    std::string reason;
    bool rebuild;
    bool outputOnly = false;  // no capture: no capture stall, no reclassification
  };
  const std::vector<Case> cases = {
      {"capture stalls before any frame", true,
       [](harness& h) { h.clock.Advance(milliseconds(2100)); }, &ErrCaptureStalled,
       "audio: capture stream has to be rebuilt; audio: capture stalled for over 2s", "stall",
       true},
      {"stream clock stands still on an output-only run", true,
       [](harness& h) {
         h.fake->set([&] { h.fake->drift = 0; });
         // Once the worker has read the frozen clock twice, it is standing still.
         uint64_t seen = 0;
         h.fake->waitUntil([&] { return (seen = h.fake->timeCalls) >= 1; });
         h.fake->waitUntil([&] { return h.fake->timeCalls >= seen + 2; });
         h.clock.Advance(milliseconds(2100));
       },
       &ErrStreamClock, "audio: stream time stalled at ", "clock", false, true},
      {"stream clock goes back", false,
       [](harness& h) { h.fake->set([&] { h.fake->timeOffset = -0.5; }); }, &ErrStreamClock,
       "audio: stream time went backward from ", "clock", false},
      {"span metadata lost", false,
       [](harness& h) { h.fake->set([&] { h.fake->lostSpansNext = true; }); }, &ErrMetadataLost,
       "audio: playback boundary metadata lost; capture stopped", "metadata", false},
      {"packet read fails", false,
       [](harness& h) { h.fake->set([&] { h.fake->readErr = New("fake: read"); }); },
       &ErrCaptureRead, "audio: read duplex packet: fake: read", "read", false},
      {"route check fails", false,
       [](harness& h) { h.fake->set([&] { h.fake->routeErr = New("fake: route"); }); },
       &ErrRouteCheck, "audio: route check failed: fake: route", "route_check", false},
      {"default device changes", false,
       [](harness& h) { h.fake->set([&] { h.fake->routeChanged = true; }); }, &ErrRouteChanged,
       "audio: default device changed; capture stopped", "route", false},
      {"read fails on an invalidated stream", false,
       [](harness& h) {
         h.fake->set([&] {
           h.fake->invalidated = true;
           h.fake->readErr = New("fake: read");
         });
       },
       &ErrRouteChanged, "audio: default device changed; audio: read duplex packet", "read", false},
  };
  // Polling the ring, and sleeping until the driver posts a packet: a halted driver posts
  // nothing, so the stall checks must still come round.
  for (bool posted : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (posted ? " (packets posted)" : " (ring polled)"));
      harness h(posted);
      h.fake->set([&] { h.fake->halted = c.haltFirst; });
      ASSERT_FALSE(h.dev->SetInputWanted(!c.outputOnly));
      ASSERT_FALSE(h.dev->Start(bg, 3));
      if (c.outputOnly) {
        ASSERT_FALSE(h.dev->Play(bg, 1, ramp(16000, 160)));
        ASSERT_FALSE(h.dev->StopPlayback());
      }
      if (!c.haltFirst) {
        ASSERT_FALSE(h.next().Err) << "frames flow before the fault";
      }
      c.trigger(h);
      Frame f = h.failureFrame();
      EXPECT_TRUE(Is(f.Err, *c.matches)) << f.Err.Text();
      EXPECT_NE(f.Err.Text().find(c.text), std::string::npos) << f.Err.Text();
      EXPECT_EQ(CaptureFailureReason(f.Err), c.reason);
      EXPECT_EQ(Is(f.Err, ErrCaptureRebuild), c.rebuild) << f.Err.Text();
      EXPECT_EQ(f.Generation, 3u);
      EXPECT_EQ(f.Sequence, 0u);
      EXPECT_TRUE(f.PCM.Samples.empty());
      EXPECT_EQ(h.dev->Play(bg, 2, ramp(16000, 16)).Text(),
                "audio: the stream stopped after a failure; reopen the session");
      std::lock_guard lock(h.fake->mu);
      EXPECT_FALSE(h.fake->running) << "the worker stopped the stream";
    }
  }
}

TEST(DeviceWorkerTest, StartupRebuildIsClaimedOncePerGeneration) {
  harness h;
  h.fake->set([&] { h.fake->halted = true; });
  struct Case {
    uint64_t generation;
    bool rebuild;
  };
  for (const Case& c : {Case{5, true}, Case{5, false}, Case{6, true}}) {
    SCOPED_TRACE(c.generation);
    ASSERT_FALSE(h.dev->Start(bg, c.generation));
    h.clock.Advance(milliseconds(2100));
    Frame f = h.failureFrame();
    EXPECT_TRUE(Is(f.Err, ErrCaptureStalled)) << f.Err.Text();
    EXPECT_EQ(Is(f.Err, ErrCaptureRebuild), c.rebuild) << f.Err.Text();
    EXPECT_EQ(CaptureFailureReason(f.Err), "stall");
  }
}

TEST(DeviceWorkerTest, FullFrameQueueMarksTheNextFrameIncomplete) {
  harness h;
  ASSERT_FALSE(h.dev->Start(bg, 1));
  // Nobody reads: the queue fills, and frames keep being made (and dropped) after that.
  ASSERT_TRUE(h.fake->waitUntil([&] { return h.dev->Frames().Len() == framesChannelCapacity; }));
  uint64_t readsAtFull = 0;
  {
    std::lock_guard lock(h.fake->mu);
    readsAtFull = h.fake->reads;
  }
  ASSERT_TRUE(h.fake->waitUntil([&] { return h.fake->reads > readsAtFull + 20; }));
  uint64_t last = 0;
  for (std::size_t i = 0; i < framesChannelCapacity; ++i) {
    Frame f = h.next();
    ASSERT_FALSE(f.Err);
    if (i > 0) {
      EXPECT_EQ(f.Sequence, last + 1);
    }
    last = f.Sequence;
  }
  Frame after = h.next();
  ASSERT_FALSE(after.Err);
  EXPECT_GT(after.Sequence, last + 1) << "frames were dropped";
  EXPECT_FALSE(after.Complete);
}

// A worker held back finds a backlog in the ring: the capture the alignment waits for is in the
// packets it has not read yet, so it reads them all before it judges that wait. Judged halfway,
// the wait dated by the last packet read looked overdue, and the alignment restarted (losing the
// canceller's state and marking the user's audio lost) each time the worker fell behind.
TEST(DeviceWorkerTest, ABacklogIsReadBeforeTheAlignmentsWaitIsJudged) {
  harness h(/*postedPackets=*/true);
  ASSERT_FALSE(h.dev->Start(bg, 1));
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(h.next().Err);
  const EchoStatus before = h.dev->EchoStatus();
  // 0.8 s of packets: the first pump of 32 leaves the newest 0.48 s unread.
  h.fake->set([&] { h.fake->backlog = 80; });
  ASSERT_TRUE(h.fake->waitUntil([&] { return h.fake->backlog == 0; }));
  ASSERT_TRUE(h.fake->waitUntil([&] { return h.fake->reads >= h.fake->produced; }));
  const EchoStatus after = h.dev->EchoStatus();
  EXPECT_EQ(after.Epoch, before.Epoch) << after.Notice;
  EXPECT_EQ(after.Version, before.Version) << after.Notice;
  EXPECT_FALSE(h.dev->StopCapture());
}

// A run that fails while its reader has left 32 frames unread cannot hand over its failure
// frame; the next Start must not wait for it for ever (the session's context is still live).
TEST(DeviceWorkerTest, StartAfterAFailedRunDoesNotWaitForAnUnreadFailureFrame) {
  harness h;
  ASSERT_FALSE(h.dev->Start(bg, 1));
  ASSERT_TRUE(h.fake->waitUntil([&] { return h.dev->Frames().Len() == framesChannelCapacity; }));
  h.fake->set([&] { h.fake->readErr = New("fake: read"); });
  ASSERT_TRUE(h.fake->waitUntil([&] { return h.fake->stops >= 1; })) << "the run never failed";

  auto started = std::make_shared<Event>();
  Error err;
  std::jthread starter([&, started] {
    h.fake->set([&] { h.fake->readErr = nullptr; });
    err = h.dev->Start(bg, 2);
    started->Set();
  });
  const bool returned = started->WaitFor(seconds(10));
  if (!returned) {
    // Unblock the stuck worker so the test can end, then fail.
    while (!started->IsSet()) (void)h.dev->Frames().TryRecv();
  }
  starter.join();
  ASSERT_TRUE(returned) << "Start waited for the old run's failure frame";
  ASSERT_FALSE(err) << err.Text();
  // The stale frames of the failed run come first; the new run's frames follow.
  for (;;) {
    Frame f = h.next();
    ASSERT_FALSE(f.Err && f.Generation != 1) << f.Err.Text();
    if (f.Generation == 2) break;
  }
  EXPECT_FALSE(h.dev->StopCapture());
}

TEST(DeviceWorkerTest, CaptureFailureReasonOfPresentedFailures) {
  struct Case {
    std::string name;
    Error err;
    std::string word;
  };
  const std::vector<Case> cases = {
      {"nil", nullptr, ""},
      {"rebuild alone", ErrCaptureRebuild, ""},
      {"rebuild over a stall", Join({ErrCaptureRebuild, ErrCaptureStalled}), "stall"},
      {"route change over a read failure", Join({ErrRouteChanged, newReadFailure(New("x"))}),
       "read"},
      {"plain route change", ErrRouteChanged, "route"},
      {"pipeline", ErrPipeline, "pipeline"},
      {"deadline", ErrDeadline, "deadline"},
      {"playback", ErrPlaybackStalled, "playback"},
      {"unknown", New("audio: other"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CaptureFailureReason(c.err), c.word);
  }
  const Error rf = newReadFailure(New("fake: gone"));
  EXPECT_EQ(rf.Text(), "fake: gone") << "a read failure carries only the backend's text";
}

// Lifecycle calls racing from several threads: nothing deadlocks and the lock order holds
// (ThreadSanitizer checks the rest).
TEST(DeviceLifecycleTest, ConcurrentLifecycleCallsFinish) {
  harness h;
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      (void)h.dev->Start(bg, static_cast<uint64_t>(i + 1));
      (void)h.dev->StopCapture();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) (void)h.dev->SetInputWanted(i % 2 == 0);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      (void)h.dev->Play(bg, 1, ramp(16000, 320));
      (void)h.dev->StopPlayback();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      (void)h.dev->EchoStatus();
      (void)h.dev->Frames().TryRecv();
    }
  });
  threads.clear();
  EXPECT_FALSE(h.dev->Close());
}

}  // namespace
}  // namespace qv::audio
