// The speech session's life and its capture thread, over a fake device, decoder and voice.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/audio/errors.h"
#include "internal/base/gofmt.h"
#include "internal/speech/contract/errors.h"
#include "internal/speech/session_testing.h"
#include "internal/testing/fake_clock.h"

namespace qv::speech {
namespace {

using core::SpeechEvent;
using core::SpeechEventKind;
using sessiontest::fakeDecoder;
using sessiontest::fakeDevice;
using sessiontest::fakeEchoDevice;
using sessiontest::fakeFullDecoder;
using sessiontest::fakeSink;
using sessiontest::fakeVoice;
using sessiontest::kindOf;
using sessiontest::session;

using sessiontest::bg;

// Builds the device's echo state for the tests below; the session publishes a status only when its
// Generation matches the open session and its Version differs from the last one it saw, so tests
// bump Version to force a change and change Generation to have it ignored.
audio::EchoStatus echoStatus(uint64_t generation, uint64_t version, bool enabled,
                             std::string notice = "") {
  audio::EchoStatus s;
  s.Generation = generation;
  s.Version = version;
  s.Enabled = enabled;
  s.Notice = std::move(notice);
  return s;
}

// Generation 5 is open, and the decoder answers each frame with a speech_start and a final for
// that frame's sequence number, so the segment IDs in the events tell which frames reached it.
TEST(SessionCapture, FramesOfTheSessionBecomeEvents) {
  session h;
  ASSERT_FALSE(h.s->Start(bg, 5));
  h.dec->set([&] {
    h.dec->onAccept = [](const audio::Frame& f) {
      SpeechEvent fin = fakeDecoder::startEvent(f.Generation, f.Sequence);
      fin.Kind = SpeechEventKind::Final;
      return std::vector<SpeechEvent>{fakeDecoder::startEvent(f.Generation, f.Sequence), fin};
    };
  });
  // Generation 4 is not the open session, so this frame never reaches the decoder; only sequences
  // 2 and 3 appear in accepted below.
  h.dev.push(fakeDevice::frame(4, 1));         // an older session's frame
  h.dev.push(fakeDevice::frame(5, 2, false));  // audio was lost before it
  h.dev.push(fakeDevice::frame(5, 3));

  struct want {
    std::string kind;
    uint64_t segment;
  };
  // The order checked is: frame 2's speech_start, then an overflow with segment 0 for the audio
  // lost before frame 2, then frame 3's speech_start and final. Every event carries generation 5.
  for (const want& w :
       {want{"speech_start", 2}, want{"overflow", 0}, want{"speech_start", 3}, want{"final", 3}}) {
    SpeechEvent ev = h.next();
    SCOPED_TRACE(w.kind + " " + std::to_string(w.segment));
    ASSERT_FALSE(ev.Err) << ev.Err.Text();
    EXPECT_EQ(kindOf(ev), w.kind);
    EXPECT_EQ(ev.Generation, 5u);
    EXPECT_EQ(ev.Recognition.SegmentID, w.segment);
  }
  std::lock_guard lock(h.dec->mu);
  EXPECT_EQ(h.dec->accepted, (std::vector<uint64_t>{2, 3})) << "the older frame was dropped";
  EXPECT_EQ(h.dec->resets, 1) << "one reset at Start";
}

// Each way the capture thread ends by itself: the last event, and the session afterwards.
TEST(SessionCapture, FailuresEndTheSessionWithOneEvent) {
  // Each case makes the capture thread end on its own; kind, source and reason are the fields
  // expected on the single event it publishes last.
  struct Case {
    std::string name;
    std::function<void(session<>&)> trigger;
    std::string kind, source, reason;
    bool gap;
  };
  // Kept as a value so the decoder_accept case can check with Is that the published error wraps
  // this one.
  const Error accept = New("fake: accept");
  const std::vector<Case> cases = {
      {"route change",
       [](session<>& h) {
         h.dev.push([] {
           audio::Frame f;
           f.Generation = 1;
           // The route-change error is wrapped with %w under extra text; the session still classes
           // it as device_changed with reason "route".
           f.Err = Errorf("%w; capture stopped", Error(audio::ErrRouteChanged));
           return f;
         }());
       },
       "device_changed", "", "route", true},
      {"rebuild of the capture stream",
       [](session<>& h) {
         audio::Frame f;
         f.Generation = 1;
         // A joined rebuild and stall error is expected to read as device_changed with reason
         // "stall", not as a plain error.
         f.Err = Join({audio::ErrCaptureRebuild, audio::ErrCaptureStalled});
         h.dev.push(std::move(f));
       },
       "device_changed", "", "stall", true},
      {"read failure",
       [](session<>& h) {
         audio::Frame f;
         f.Generation = 1;
         // A wrapped read error is expected as an error event with source "capture" and reason
         // "read".
         f.Err = Errorf("%w: gone", Error(audio::ErrCaptureRead));
         h.dev.push(std::move(f));
       },
       "error", "capture", "read", true},
      {"decoder accept",
       [&](session<>& h) {
         h.dec->set([&] { h.dec->acceptErr = accept; });
         h.dev.push(fakeDevice::frame(1, 1));
       },
       "error", "decoder_accept", "", true},
      {"decoder reset at a mute change",
       [](session<>& h) {
         // Muting first means the next frame makes the capture thread reset the decoder, as
         // MuteAndUnmuteResetTheDecoderOncePerChange shows; that reset fails, giving source
         // decoder_reset.
         ASSERT_FALSE(h.s->SetMuted(true));
         h.dec->set([&] { h.dec->resetErr = New("fake: reset"); });
         h.dev.push(fakeDevice::frame(1, 1));
       },
       "error", "decoder_reset", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session h;
    // The sink counts the gaps it is told of; each failure must report exactly one gap, checked
    // after the session has ended.
    auto sink = std::make_shared<fakeSink>();
    h.w->SetCaptureSink(sink);
    ASSERT_FALSE(h.s->Start(bg, 1));
    c.trigger(h);
    SpeechEvent ev = h.next();
    EXPECT_EQ(kindOf(ev), c.kind);
    EXPECT_EQ(ev.FailureSource, c.source);
    EXPECT_EQ(ev.FailureReason, c.reason);
    EXPECT_EQ(ev.Generation, 1u);
    if (c.source == "decoder_accept") {
      EXPECT_TRUE(Is(ev.Err, accept));
    }
    ASSERT_TRUE(h.waitEnded());
    EXPECT_FALSE(h.w->CueSessionOpen());
    EXPECT_EQ(h.s->Say(bg, 1, "hello").Text(), "speech session is closed");
    EXPECT_TRUE(sink->waitUntil([&] { return sink->gaps == 1; }));
    // The next session starts without waiting for anything.
    h.dec->set([&] { h.dec->resetErr = h.dec->acceptErr = nullptr; });
    ASSERT_FALSE(h.s->SetMuted(false));
    ASSERT_FALSE(h.s->Start(bg, 2));
    h.dev.push(fakeDevice::frame(2, 9));
    SpeechEvent after = h.next();
    EXPECT_EQ(kindOf(after), "speech_start");
    EXPECT_EQ(after.Recognition.SegmentID, 9u);
  }
}

// Resets are counted as follows. Start makes 1, and the first frame after muting makes 2. Frame 2
// is dropped while muted. The first frame after unmuting makes 3 and is not accepted, so only
// frame 4 reaches the decoder.
TEST(SessionCapture, MuteAndUnmuteResetTheDecoderOncePerChange) {
  session h;
  ASSERT_FALSE(h.s->Start(bg, 1));
  ASSERT_FALSE(h.s->SetMuted(true));
  h.dev.push(fakeDevice::frame(1, 1));
  ASSERT_TRUE(h.dec->waitUntil([&] { return h.dec->resets == 2; }));
  h.pushAndSettle(fakeDevice::frame(1, 2));  // still muted: dropped without a reset
  ASSERT_FALSE(h.s->SetMuted(false));
  h.dev.push(fakeDevice::frame(1, 3));
  ASSERT_TRUE(h.dec->waitUntil([&] { return h.dec->resets == 3; }));
  h.dev.push(fakeDevice::frame(1, 4));
  SpeechEvent ev = h.next();
  EXPECT_EQ(ev.Recognition.SegmentID, 4u);
  {
    std::lock_guard lock(h.dec->mu);
    EXPECT_EQ(h.dec->resets, 3);
    EXPECT_EQ(h.dec->accepted, std::vector<uint64_t>{4});
  }
  std::lock_guard lock(h.dev.mu);
  // wants records each capture request sent to the device: false when muting, true when unmuting.
  EXPECT_EQ(h.dev.wants, (std::vector<bool>{false, true}));
  EXPECT_GE(h.dev.stopPlaybacks, 1) << "unmuting stops the assistant's speech";
}

// The mute is set before Start, so the Start reset is the only one while frames 1 and 2 are
// dropped. A refused unmute leaves the session muted, and the refused request still appears in
// wants.
TEST(SessionCapture, UnmuteRefusedByTheDeviceStaysMuted) {
  session h;
  ASSERT_FALSE(h.s->SetMuted(true));
  const Error refused = New("fake: no microphone");
  h.dev.set([&] { h.dev.wantErr = refused; });
  EXPECT_TRUE(Is(h.s->SetMuted(false), refused));
  h.dev.set([&] { h.dev.wantErr = nullptr; });
  ASSERT_FALSE(h.s->Start(bg, 1));
  h.pushAndSettle(fakeDevice::frame(1, 1));
  h.pushAndSettle(fakeDevice::frame(1, 2));
  {
    std::lock_guard lock(h.dec->mu);
    EXPECT_TRUE(h.dec->accepted.empty()) << "still muted after the refused unmute";
    EXPECT_EQ(h.dec->resets, 1);
  }
  ASSERT_FALSE(h.s->SetMuted(false));
  h.dev.push(fakeDevice::frame(1, 3));
  h.dev.push(fakeDevice::frame(1, 4));
  // Frame 3 is used up by the reset that follows the unmute, so the first event comes from frame
  // 4.
  EXPECT_EQ(h.next().Recognition.SegmentID, 4u);
  std::lock_guard lock(h.dev.mu);
  EXPECT_EQ(h.dev.wants, (std::vector<bool>{false, true, false, true}));
}

// The status at Start (generation 3, version 1) is published before any frame. Version 2 with a
// notice gives an echo_status and then a separate notice event, both ahead of the frame's
// speech_start.
TEST(SessionCapture, EchoStatusChangesArePublishedOnce) {
  session h;
  h.dev.set([&] { h.dev.echo = echoStatus(3, 1, true); });
  ASSERT_FALSE(h.s->Start(bg, 3));
  SpeechEvent ev = sessiontest::nextEvent(*h.s);
  EXPECT_EQ(kindOf(ev), "echo_status");
  EXPECT_TRUE(ev.EchoEnabled);
  EXPECT_EQ(ev.Generation, 3u);
  EXPECT_TRUE(h.s->EchoEnabled());

  h.dev.set([&] { h.dev.echo = echoStatus(3, 2, false, "echo off"); });
  h.dev.push(fakeDevice::frame(3, 1));
  ev = sessiontest::nextEvent(*h.s);
  EXPECT_EQ(kindOf(ev), "echo_status");
  EXPECT_FALSE(ev.EchoEnabled);
  EXPECT_EQ(ev.Notice, "echo off");
  ev = sessiontest::nextEvent(*h.s);
  EXPECT_EQ(kindOf(ev), "notice");
  EXPECT_EQ(ev.Notice, "echo off");
  EXPECT_EQ(kindOf(sessiontest::nextEvent(*h.s)), "speech_start");

  // Unchanged, or another session's status: nothing.
  h.dev.push(fakeDevice::frame(3, 2));
  // Frame 2 ran with version 2 unchanged. The status is now from generation 2, so frame 3 also
  // publishes nothing extra, and only the two speech starts follow.
  h.dev.set([&] { h.dev.echo = echoStatus(2, 3, true); });
  h.dev.push(fakeDevice::frame(3, 3));
  EXPECT_EQ(sessiontest::nextEvent(*h.s).Recognition.SegmentID, 2u);
  EXPECT_EQ(sessiontest::nextEvent(*h.s).Recognition.SegmentID, 3u);

  // A device without echo state reports nothing.
  session<fakeDevice> plain;
  ASSERT_FALSE(plain.s->Start(bg, 1));
  plain.dev.push(fakeDevice::frame(1, 1));
  EXPECT_EQ(kindOf(sessiontest::nextEvent(*plain.s)), "speech_start");
  EXPECT_FALSE(plain.s->EchoEnabled());
}

// A decoder reset error, a device start error and an already cancelled context each make Start
// fail and leave no session open. After Close, every call is refused and the decoder is closed
// exactly once.
TEST(SessionLife, StartRefusalsAndFailures) {
  session h;
  const Error resetErr = New("fake: reset"), startErr = New("fake: start");
  h.dec->set([&] { h.dec->resetErr = resetErr; });
  EXPECT_TRUE(Is(h.s->Start(bg, 1), resetErr));
  h.dec->set([&] { h.dec->resetErr = nullptr; });
  h.dev.set([&] { h.dev.startErr = startErr; });
  EXPECT_TRUE(Is(h.s->Start(bg, 1), startErr));
  EXPECT_FALSE(h.w->CueSessionOpen());
  h.dev.set([&] { h.dev.startErr = nullptr; });
  auto [ended, cancel] = WithCancel(bg);
  cancel();
  EXPECT_TRUE(Is(h.s->Start(ended, 1), ErrCanceled));

  ASSERT_FALSE(h.s->Start(bg, 1));
  EXPECT_EQ(h.s->Start(bg, 2).Text(), "speech session is already open");
  EXPECT_FALSE(h.s->Close());
  EXPECT_FALSE(h.s->Close()) << "a second Close does nothing";
  EXPECT_EQ(h.s->Start(bg, 3).Text(), "speech is closed");
  EXPECT_EQ(h.s->SetMuted(true).Text(), "speech is closed");
  std::lock_guard lock(h.dec->mu);
  EXPECT_EQ(h.dec->closes, 1);
}

// A Start whose echo status cannot be published (its context ended while the event queue was
// full) stops capture again, so the device does not refuse the next Start.
TEST(SessionLife, StartThatFailsAfterTheDeviceStartedStopsCapture) {
  session h;
  h.dev.set([&] { h.dev.echo = echoStatus(0, 1, true); });
  // The event queue is filled to capacity with empty events, so Start's echo_status publish cannot
  // find room and blocks on its context.
  for (std::size_t i = 0; i < eventQueueCapacity; ++i) ASSERT_TRUE(h.s->Events().TrySend({}));
  qv::testing::FakeClock clock;
  // A fake clock drives the one second deadline, so the deadline passes only when the test
  // advances it, after the device has started.
  auto [ctx, cancel] = WithTimeout(bg, seconds(1), clock);
  Error err;
  std::jthread starter([&, ctx = ctx] { err = h.s->Start(ctx, 1); });
  ASSERT_TRUE(h.dev.waitUntil([&] { return !h.dev.starts.empty(); }));
  clock.Advance(seconds(1));
  starter.join();
  cancel();
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.Text();
  {
    std::lock_guard lock(h.dev.mu);
    EXPECT_EQ(h.dev.stopCaptures, 1);
    EXPECT_FALSE(h.dev.running);
  }
  // The filler events are drained so the next Start can publish its echo_status; the device must
  // have been stopped or it would refuse this Start.
  while (h.s->Events().TryRecv()) {
  }
  ASSERT_FALSE(h.s->Start(bg, 2));
  EXPECT_EQ(kindOf(sessiontest::nextEvent(*h.s)), "echo_status");
}

// While the sink takes whole utterances, frames go to the sink and the decoder only measures them.
// Once whole is cleared, the decoder is reset once and then accepts frames 3 and 4; the sink still
// gets all four writes.
TEST(SessionCapture, WholeUtteranceSinkTakesFramesAndTheDecoderStartsAfresh) {
  session h;
  auto sink = std::make_shared<fakeSink>();
  sink->whole = true;
  h.w->SetCaptureSink(sink);
  ASSERT_FALSE(h.s->Start(bg, 1));
  h.dev.push(fakeDevice::frame(1, 1));
  h.dev.push(fakeDevice::frame(1, 2));
  ASSERT_TRUE(h.dec->waitUntil([&] { return h.dec->measured == 2; }));
  sink->set([&] { sink->whole = false; });
  h.dev.push(fakeDevice::frame(1, 3));
  h.dev.push(fakeDevice::frame(1, 4));
  EXPECT_EQ(h.next().Recognition.SegmentID, 3u);
  EXPECT_EQ(h.next().Recognition.SegmentID, 4u);
  {
    std::lock_guard lock(h.dec->mu);
    EXPECT_EQ(h.dec->accepted, (std::vector<uint64_t>{3, 4}));
    EXPECT_EQ(h.dec->resets, 2) << "Start, and once before the first frame after the sink";
  }
  std::lock_guard lock(sink->mu);
  EXPECT_EQ(sink->writes, 4);
}

// A device that counts the visits of the session's frame reader, which asks for the frame queue
// before each frame it takes: n + 1 visits mean it is done with the n-th frame.
class countingDevice final : public fakeDevice {
 public:
  // This counter is raised under mu through set, so tests read it in dev.waitUntil predicates.
  uint64_t visits = 0;  // guarded by mu
  // The reader calls this before each frame it takes, so after n frames the count exceeds n once
  // it asks for the next.
  Chan<audio::Frame>& Frames() override {
    set([&] { ++visits; });
    return frames;
  }
};

// The detector held back (a machine busy with other work): the session's frame reader keeps
// taking the device's frames, which wait for the detector with room for 5 s; past that a frame is
// dropped and the next one that gets through is marked incomplete, so its utterance is not taken
// for whole. The frame that ends the run is never dropped.
TEST(SessionCapture, AHeldBackDetectorLosesNothingUntilItsQueueIsFull) {
  struct taken {
    uint64_t sequence;
    bool complete;
  };
  // Example with the 500 named below: last is 503. Frame 1 holds the detector and frames 2 to 501
  // fill the queue. Frames 502 and 503 are dropped, so got holds 501 complete frames and then
  // frame 504 marked incomplete.
  session<countingDevice> h;
  Event release;
  std::vector<taken> got;  // guarded by h.dec->mu
  h.dec->set([&] {
    h.dec->onAccept = [&](const audio::Frame& f) {
      got.push_back({f.Sequence, f.Complete});
      if (f.Sequence == 1) release.Wait();
      return std::vector<SpeechEvent>{};
    };
  });
  ASSERT_FALSE(h.s->Start(bg, 1));
  // The first frame holds the detector; the queue takes the next 500, far more than the
  // device's 32; then two are dropped.
  const uint64_t last = 1 + capturedFramesCapacity + 2;
  for (uint64_t seq = 1; seq <= last; ++seq) h.dev.push(fakeDevice::frame(1, seq));
  // The reader asks for a frame once more after it has handled frame last, so last + 1 visits mean
  // both drops have happened before the detector is released.
  ASSERT_TRUE(h.dev.waitUntil([&] { return h.dev.visits > last; }));
  release.Set();
  ASSERT_TRUE(h.dec->waitUntil([&] { return got.size() == capturedFramesCapacity + 1; }));
  // Nothing after the drops is marked until a frame actually gets through; this one carries the
  // loss and yields the overflow event.
  h.dev.push(fakeDevice::frame(1, last + 1));
  EXPECT_EQ(kindOf(h.next()), "overflow");
  std::lock_guard lock(h.dec->mu);
  ASSERT_EQ(got.size(), capturedFramesCapacity + 2);
  for (uint64_t i = 0; i <= capturedFramesCapacity; ++i) {
    EXPECT_EQ(got[i].sequence, i + 1);
    EXPECT_TRUE(got[i].complete) << got[i].sequence;
  }
  EXPECT_EQ(got.back().sequence, last + 1);
  EXPECT_FALSE(got.back().complete);
}

// A run's failure waits for room in a full queue and ends the session as it would have.
TEST(SessionCapture, ARunsFailurePassesAFullQueue) {
  session<countingDevice> failed;
  Event held;
  failed.dec->set([&] {
    failed.dec->onAccept = [&](const audio::Frame& f) {
      if (f.Sequence == 1) held.Wait();
      return std::vector<SpeechEvent>{};
    };
  });
  ASSERT_FALSE(failed.s->Start(bg, 1));
  // Frame 1 holds the detector and the other capturedFramesCapacity frames fill its queue exactly,
  // leaving no room for the failure pushed next.
  for (uint64_t seq = 1; seq <= 1 + capturedFramesCapacity; ++seq) {
    failed.dev.push(fakeDevice::frame(1, seq));
  }
  audio::Frame end;
  end.Generation = 1;
  end.Err = Errorf("%w: gone", Error(audio::ErrCaptureRead));
  failed.dev.push(std::move(end));
  // The reader has asked for the failure: it finds the queue full.
  ASSERT_TRUE(failed.dev.waitUntil([&] { return failed.dev.visits > 1 + capturedFramesCapacity; }));
  held.Set();
  SpeechEvent ev = failed.next();
  EXPECT_EQ(kindOf(ev), "error");
  EXPECT_EQ(ev.FailureReason, "read");
  EXPECT_TRUE(failed.waitEnded());
}

// The session's threads (the capture thread and its frame reader) are gone once it has ended,
// whether it was ended or ended by itself.
TEST(SessionLife, NoThreadOutlivesTheSession) {
  // Counts this process's threads from the entries under /proc/self/task; a session should add
  // exactly two while open.
  auto threads = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
      ++n;
    return n;
  };
  session h;
  const std::size_t before = threads();
  ASSERT_FALSE(h.s->Start(bg, 1));
  EXPECT_EQ(threads(), before + 2);
  ASSERT_FALSE(h.s->EndSession());
  EXPECT_EQ(threads(), before);

  // The second session ends by itself on a read failure; a later EndSession is still no error, and
  // both threads are already gone.
  ASSERT_FALSE(h.s->Start(bg, 2));
  audio::Frame end;
  end.Generation = 2;
  end.Err = Errorf("%w: gone", Error(audio::ErrCaptureRead));
  h.dev.push(std::move(end));
  EXPECT_EQ(kindOf(h.next()), "error");
  ASSERT_TRUE(h.waitEnded());
  ASSERT_FALSE(h.s->EndSession());
  EXPECT_EQ(threads(), before);
}

TEST(SessionCapture, ClosedQueues) {
  // A closed delivery queue is no longer read; frames go on.
  {
    session h;
    ASSERT_FALSE(h.s->Start(bg, 1));
    // The event queued before the close is still delivered; closing the delivery queue then leaves
    // the capture path running and the session open.
    ASSERT_TRUE(h.dec->deliveries.TrySend(fakeDecoder::startEvent(1, 100)));
    h.dec->deliveries.Close();
    EXPECT_EQ(h.next().Recognition.SegmentID, 100u);
    h.dev.push(fakeDevice::frame(1, 1));
    EXPECT_EQ(h.next().Recognition.SegmentID, 1u);
    EXPECT_TRUE(h.w->CueSessionOpen());
  }
  // A closed frame queue ends the session.
  {
    session h;
    ASSERT_FALSE(h.s->Start(bg, 1));
    // A closed frame queue makes the capture thread end the session, so the cue side sees no open
    // session.
    h.dev.frames.Close();
    ASSERT_TRUE(h.waitEnded());
    EXPECT_FALSE(h.w->CueSessionOpen());
  }
}

// Role calls made through h.w reach the harness's default decoder, which records them in order and
// reports the online route. A fakeDecoder reports the local route and takes the same calls without
// effect. A missing decoder fails construction.
TEST(SessionLife, RolesAreForwardedToTheDecoder) {
  session h;
  EXPECT_EQ(h.w->ASRRoute(), ASRRoute::ASRRouteOnline);
  h.w->SetAcousticGuard(true);
  h.w->ResetCloudTrial();
  h.w->SetLostAudioDir("/tmp/lost");
  EXPECT_EQ(h.dec->callsSoFar(), (std::vector<std::string>{"guard on", "trial", "lost /tmp/lost"}));
  EXPECT_FALSE(h.s->VoiceAuthorizationReady());

  session<fakeEchoDevice, fakeDecoder> plain;
  EXPECT_EQ(plain.w->ASRRoute(), ASRRoute::ASRRouteLocal);
  plain.w->SetAcousticGuard(true);  // nothing to forward to
  plain.w->SetLostAudioDir("");

  fakeEchoDevice dev;
  Result<std::unique_ptr<Speech>> none = NewWithBorrowedDevice(dev, nullptr, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "speech: a recogniser is required");
}

// A stop playback error is returned from EndSession, yet the session still ends: the cue side sees
// it closed and the device's capture is no longer running.
TEST(SessionLife, EndSessionStopsSpeechAndCaptureAndWaits) {
  session h;
  EXPECT_FALSE(h.s->EndSession()) << "nothing open is no error";
  ASSERT_FALSE(h.s->Start(bg, 1));
  const Error stopErr = New("fake: stop playback");
  h.dev.set([&] { h.dev.stopPlaybackErr = stopErr; });
  EXPECT_TRUE(Is(h.s->EndSession(), stopErr));
  h.dev.set([&] { h.dev.stopPlaybackErr = nullptr; });
  EXPECT_FALSE(h.w->CueSessionOpen());
  std::lock_guard lock(h.dev.mu);
  EXPECT_FALSE(h.dev.running);
}

// Every operation from its own thread at once: nothing deadlocks, Close ends it all, and
// ThreadSanitizer checks the lock order and the fields.
TEST(SessionLife, ConcurrentOperationsFinish) {
  session h;
  std::atomic<bool> stop{false};
  // Shared so the frame, delivery and input window threads use the current generation;
  // fetch_add(1) + 1 gives 2 on the first Start, since gen begins at 1.
  std::atomic<uint64_t> gen{1};
  std::vector<std::jthread> threads;
  // Every call that can wait gets its own two second deadline, so no thread can hang when the
  // session closes under it.
  auto bounded = [] { return WithTimeout(Background(), seconds(2)); };
  threads.emplace_back([&] {
    for (int i = 0; i < 40; ++i) {
      const uint64_t g = gen.fetch_add(1) + 1;
      (void)h.s->Start(bg, g);
      (void)h.s->EndSession();
    }
    stop = true;
  });
  threads.emplace_back([&] {
    // Every third call mutes, so mute and unmute changes overlap Start and EndSession.
    for (int i = 0; !stop; ++i) (void)h.s->SetMuted(i % 3 == 0);
  });
  threads.emplace_back([&] {
    for (uint64_t id = 1; !stop; ++id) {
      auto [ctx, cancel] = bounded();
      (void)h.s->Say(ctx, id, "Hello.");
      cancel();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      auto [ctx, cancel] = bounded();
      (void)(i % 2 ? h.w->Cue(ctx, fakeVoice::piece())
                   : h.w->CueAfterStop(ctx, fakeVoice::piece()));
      cancel();
    }
  });
  threads.emplace_back([&] {
    for (uint64_t id = 1; !stop; ++id) {
      auto [ctx, cancel] = bounded();
      const uint64_t g = gen.load();
      (void)h.w->BeginInputWindow(ctx, g, id);
      (void)(id % 2 ? h.w->FinishInputWindow(ctx, g, id) : h.w->CancelInputWindow(ctx, g, id));
      cancel();
    }
  });
  threads.emplace_back([&] {
    for (uint64_t seq = 1; !stop; ++seq) {
      (void)h.dev.frames.TrySend(fakeDevice::frame(gen.load(), seq, seq % 7 != 0));
      (void)h.dec->deliveries.TrySend(fakeDecoder::startEvent(gen.load(), seq));
      (void)h.s->StopSpeech();
      (void)h.s->EchoEnabled();
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      auto [ctx, cancel] = WithTimeout(Background(), milliseconds(50));
      (void)h.s->Events().Recv(ctx);
      cancel();
    }
  });
  // Clearing joins each jthread. The loops end once the first thread has done its 40 Start and
  // EndSession pairs and set stop; only then does Close run, twice.
  threads.clear();
  EXPECT_FALSE(h.s->Close());
  EXPECT_FALSE(h.s->Close());
}

}  // namespace
}  // namespace qv::speech
