// Manual input windows run by the capture thread, over a fake device and a decoder that can
// drive a window.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/speech/contract/errors.h"
#include "internal/speech/session_testing.h"

namespace qv::speech {
namespace {

using core::SpeechEvent;
using core::SpeechEventKind;
using sessiontest::fakeDecoder;
using sessiontest::fakeDevice;
using sessiontest::fakeEchoDevice;
using sessiontest::fakeFullDecoder;
using sessiontest::kindOf;
using sessiontest::session;

using sessiontest::bg;

// Builds a delivery event tagged with a window's input ID: it starts from fakeDecoder::startEvent
// for the generation and segment, then overrides the kind. For example, windowEvent(Final, 1, 10,
// 1) is a final of segment 1 that belongs to input 10 of generation 1. Segment defaults to 0 for
// events such as InputFinished, which carry no segment.
SpeechEvent windowEvent(SpeechEventKind kind, uint64_t generation, uint64_t inputID,
                        uint64_t segment = 0) {
  SpeechEvent ev = fakeDecoder::startEvent(generation, segment);
  ev.Kind = kind;
  ev.InputID = inputID;
  return ev;
}

// Reads the decoder's reset count under the decoder's own mutex, because the capture thread may
// reset it concurrently; tests compare counts before and after a step rather than absolute values.
int resets(session<>& h) {
  std::lock_guard lock(h.dec->mu);
  return h.dec->resets;
}

// The full life of one window: begin lifts the mute and audio flows, finish stops the audio, and
// InputFinished settles the window, so a later result tagged with input 10 is dropped while an
// untagged result still passes.
TEST(SessionInputWindow, BeginFinishAndSettle) {
  session h;
  // Muting before the start means any audio the decoder accepts can only come from the window
  // lifting the mute.
  ASSERT_FALSE(h.s->SetMuted(true));
  ASSERT_FALSE(h.s->Start(bg, 1));
  ASSERT_FALSE(h.w->BeginInputWindow(bg, 1, 10)) << "a window unmutes the microphone";
  h.pushAndSettle(fakeDevice::frame(1, 1));  // the window's audio reaches the decoder
  EXPECT_EQ(h.next().Recognition.SegmentID, 1u);

  ASSERT_FALSE(h.w->FinishInputWindow(bg, 1, 10));
  h.pushAndSettle(fakeDevice::frame(1, 2));  // finishing: no more audio
  const int before = resets(h);
  // Four deliveries are queued in order: a final of the window, the InputFinished that settles it,
  // a late second final of the same window, and a plain segment 3 that must still pass.
  ASSERT_TRUE(h.dec->deliveries.TrySend(windowEvent(SpeechEventKind::Final, 1, 10, 1)));
  ASSERT_TRUE(h.dec->deliveries.TrySend(windowEvent(SpeechEventKind::InputFinished, 1, 10)));
  ASSERT_TRUE(h.dec->deliveries.TrySend(windowEvent(SpeechEventKind::Final, 1, 10, 2)));
  ASSERT_TRUE(h.dec->deliveries.TrySend(fakeDecoder::startEvent(1, 3)));
  EXPECT_EQ(kindOf(h.next()), "final");
  SpeechEvent fin = h.next();
  EXPECT_EQ(kindOf(fin), "input_finished");
  EXPECT_FALSE(fin.Err);
  EXPECT_EQ(h.next().Recognition.SegmentID, 3u) << "a late result of the settled window is dropped";
  EXPECT_EQ(resets(h), before + 1) << "settling starts the decoder afresh";

  // Only begin and finish reached the decoder; settling adds a reset but no window call.
  EXPECT_EQ(h.dec->callsSoFar(), (std::vector<std::string>{"begin 1/10", "finish 1/10"}));
  std::lock_guard lock(h.dev.mu);
  // Device input requests go off at the muted start, on when the window begins and off when it
  // finishes. The frame pushed after finishing is therefore never decoded, and only the frame
  // pushed while the window was open was accepted.
  EXPECT_EQ(h.dev.wants, (std::vector<bool>{false, true, false}));
  std::lock_guard dlock(h.dec->mu);
  EXPECT_EQ(h.dec->accepted, std::vector<uint64_t>{1});
}

// Covers each refusal text: no session yet, a second begin while a window is open, and a finish
// whose generation or input ID does not match. Cancelling an unknown window is not an error.
TEST(SessionInputWindow, StaleBusyAndMissingWindows) {
  session h;
  EXPECT_EQ(h.w->BeginInputWindow(bg, 1, 1).Text(),
            "speech: no speech session is open for this input window");
  ASSERT_FALSE(h.s->Start(bg, 1));
  EXPECT_FALSE(h.w->CancelInputWindow(bg, 1, 99)) << "no such window: nothing to do";
  ASSERT_FALSE(h.w->BeginInputWindow(bg, 1, 10));
  EXPECT_EQ(h.w->BeginInputWindow(bg, 1, 11).Text(),
            "speech: another input window request is still running");
  EXPECT_EQ(h.w->FinishInputWindow(bg, 1, 11).Text(),
            "speech: no open input window matches that generation and input");
  EXPECT_EQ(h.w->FinishInputWindow(bg, 2, 10).Text(),
            "speech: no open input window matches that generation and input");
  ASSERT_FALSE(h.w->CancelInputWindow(bg, 1, 10));
  // The cancel reached the decoder and freed the slot, so finishing input 10 now fails and input
  // 12 can begin.
  EXPECT_EQ(h.dec->callsSoFar(), (std::vector<std::string>{"begin 1/10", "cancel 1/10"}));
  EXPECT_EQ(h.w->FinishInputWindow(bg, 1, 10).Text(),
            "speech: no open input window matches that generation and input");
  ASSERT_FALSE(h.w->BeginInputWindow(bg, 1, 12)) << "the cancelled window left the slot idle";

  // With the plain fakeDecoder the begin is refused, because that decoder cannot drive a window.
  session<fakeEchoDevice, fakeDecoder> plain;
  ASSERT_FALSE(plain.s->Start(bg, 1));
  EXPECT_EQ(plain.w->BeginInputWindow(bg, 1, 1).Text(),
            "speech: the recogniser cannot drive a manual input window");
}

// Window requests are handled one at a time: the first begin is held inside the decoder by the
// gate, a second begin queues behind it, and a third arriving while both are pending is refused at
// once.
TEST(SessionInputWindow, OneRequestAtATime) {
  session h;
  ASSERT_FALSE(h.s->Start(bg, 1));
  Event queued;
  fakeFullDecoder::beginGate gate;
  h.dec->holdBegins(gate);
  // The counter is owned by a shared_ptr that the hook captures by value, so it lives as long as
  // the hook. queued fires on the second queued command, which is request b queued behind a.
  auto calls = std::make_shared<std::atomic<int>>(0);
  h.w->commandQueuedForTesting = [&, calls] {
    if (++*calls == 2) queued.Set();
  };
  Error first, second;
  std::jthread a([&] { first = h.w->BeginInputWindow(bg, 1, 1); });
  // Starting b only after a is inside the decoder makes sure b finds the slot taken.
  ASSERT_TRUE(gate.entered.WaitFor(seconds(10)));
  std::jthread b([&] { second = h.w->BeginInputWindow(bg, 1, 2); });
  ASSERT_TRUE(queued.WaitFor(seconds(10)));
  // The slot is taken: a third request is refused at once.
  EXPECT_TRUE(Is(h.w->BeginInputWindow(bg, 1, 3), errInputWindowBusy));
  gate.release.Set();
  a.join();
  b.join();
  EXPECT_FALSE(first) << first.Text();
  // b was queued rather than refused, yet once a had opened window 1 it got the busy error.
  EXPECT_TRUE(Is(second, errInputWindowBusy)) << "the second waited, then found the window open";
}

// EndSession is called while a begin is blocked inside the decoder. The waiting caller returns
// errInputWindowClosed without waiting for the decoder, and once the decoder is released, the
// begin that completed is undone with a cancel.
TEST(SessionInputWindow, EndingTheSessionReleasesAWaitingRequest) {
  session h;
  ASSERT_FALSE(h.s->Start(bg, 1));
  fakeFullDecoder::beginGate gate;
  h.dec->holdBegins(gate);
  Error begun;
  std::jthread a([&] { begun = h.w->BeginInputWindow(bg, 1, 1); });
  ASSERT_TRUE(gate.entered.WaitFor(seconds(10)));
  std::jthread ender([&] { EXPECT_FALSE(h.s->EndSession()); });
  // The gate is released only after this join, so if the request waited for the decoder, this join
  // would never return.
  a.join();  // returns while the capture thread is still inside the decoder
  EXPECT_TRUE(Is(begun, errInputWindowClosed)) << begun.Text();
  gate.release.Set();
  ender.join();
  // The begin that completed after the end is taken back on the decoder.
  EXPECT_EQ(h.dec->callsSoFar(), (std::vector<std::string>{"begin 1/1", "cancel 1/1"}));
}

// A begin refused by the device opens no window. A finish that fails in the decoder returns that
// error unchanged, and the window is then cancelled, which leaves the slot idle.
TEST(SessionInputWindow, FailedBeginAndFinish) {
  session h;
  ASSERT_FALSE(h.s->Start(bg, 1));
  const Error refused = New("fake: no microphone"), finishErr = New("fake: finish");
  // wantErr makes the device fail its input request, so the begin fails with that same error.
  h.dev.set([&] { h.dev.wantErr = refused; });
  EXPECT_TRUE(Is(h.w->BeginInputWindow(bg, 1, 1), refused));
  h.dev.set([&] { h.dev.wantErr = nullptr; });
  EXPECT_FALSE(h.w->FinishInputWindow(bg, 1, 1).Text().empty()) << "no window was opened";

  ASSERT_FALSE(h.w->BeginInputWindow(bg, 1, 2));
  h.dec->set([&] { h.dec->finishErr = finishErr; });
  EXPECT_TRUE(Is(h.w->FinishInputWindow(bg, 1, 2), finishErr));
  EXPECT_EQ(h.dec->callsSoFar(),
            (std::vector<std::string>{"begin 1/2", "finish 1/2", "cancel 1/2"}));
  // Back to idle: a new window opens.
  ASSERT_FALSE(h.w->BeginInputWindow(bg, 1, 3));
}

// Muting while a window is open retires that window's round with one decoder reset and drops the
// window's late results. A window that is already finishing keeps its results through a mute.
TEST(SessionInputWindow, MuteDropsAnOpenWindowButNotAFinishingOne) {
  session h;
  ASSERT_FALSE(h.s->Start(bg, 1));
  ASSERT_FALSE(h.w->BeginInputWindow(bg, 1, 10));
  const int before = resets(h);
  ASSERT_FALSE(h.s->SetMuted(true));
  EXPECT_EQ(resets(h), before + 1) << "the open window's round is retired";
  ASSERT_TRUE(h.dec->deliveries.TrySend(windowEvent(SpeechEventKind::Final, 1, 10, 1)));
  ASSERT_TRUE(h.dec->deliveries.TrySend(fakeDecoder::startEvent(1, 2)));
  EXPECT_EQ(h.next().Recognition.SegmentID, 2u) << "the dropped window's result never arrives";
  // Pushing a frame lets the capture loop run again. The reset count stays the same, so the loop
  // acted on the mute only once.
  h.pushAndSettle(fakeDevice::frame(1, 3));
  EXPECT_EQ(resets(h), before + 1) << "the loop saw no second mute change";

  ASSERT_FALSE(h.w->BeginInputWindow(bg, 1, 11));
  ASSERT_FALSE(h.w->FinishInputWindow(bg, 1, 11));
  ASSERT_FALSE(h.s->SetMuted(true));
  // Window 11 was finishing when the mute came, so both its final segment 4 and its InputFinished
  // arrive.
  ASSERT_TRUE(h.dec->deliveries.TrySend(windowEvent(SpeechEventKind::Final, 1, 11, 4)));
  ASSERT_TRUE(h.dec->deliveries.TrySend(windowEvent(SpeechEventKind::InputFinished, 1, 11)));
  EXPECT_EQ(h.next().Recognition.SegmentID, 4u) << "a finishing window's result survives a mute";
  EXPECT_EQ(kindOf(h.next()), "input_finished");
}

// Unmuting while a finished window is settling must neither ask the device for input again nor
// feed audio to the decoder.
TEST(SessionInputWindow, UnmuteWhileSettlingLeavesTheInputOff) {
  session h;
  ASSERT_FALSE(h.s->Start(bg, 1));
  ASSERT_FALSE(h.w->BeginInputWindow(bg, 1, 10));
  ASSERT_FALSE(h.w->FinishInputWindow(bg, 1, 10));
  ASSERT_FALSE(h.s->SetMuted(true));
  std::size_t wants = 0;
  // Records how many input requests the device has seen after the mute, as the baseline for the
  // unmute.
  h.dev.set([&] { wants = h.dev.wants.size(); });
  ASSERT_FALSE(h.s->SetMuted(false));
  h.pushAndSettle(fakeDevice::frame(1, 1));
  std::lock_guard lock(h.dev.mu);
  EXPECT_EQ(h.dev.wants.size(), wants) << "the device was not asked for input";
  std::lock_guard dlock(h.dec->mu);
  // No frame was accepted at all: the window's audio stopped at finish, and the unmute did not
  // restart it.
  EXPECT_TRUE(h.dec->accepted.empty());
}

}  // namespace
}  // namespace qv::speech
