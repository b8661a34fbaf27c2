// The cue service over a fake session and a fake output-cue player: admission, superseding,
// muting, bindings, the budget, and one result per request.

#include "internal/speech/notifications.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/audio/device.h"
#include "internal/audio/errors.h"
#include "internal/base/gofmt.h"
#include "internal/speech/contract/errors.h"
#include "internal/speech/session_testing.h"
#include "internal/testing/fake_clock.h"

namespace qv::speech {
namespace {

using earcon::Kind;
using sessiontest::recorder;

using sessiontest::bg;

// Every cue is 100 samples per kind number, so a call tells which cue it played.
std::map<Kind, core::PCM> testCues() {
  // Kinds 1 to 6 each get 100 × k samples at 0.1, so kind 3 is 300 samples long and the sample
  // count alone names the cue.
  std::map<Kind, core::PCM> cues;
  for (int k = 1; k <= 6; ++k) {
    cues[static_cast<Kind>(k)] = core::PCM{44100, std::vector<float>(100 * k, 0.1f)};
  }
  return cues;
}

// Turns a cue's length back into its kind number: 500 samples give 5. This is how the calls below
// read "cue 1" for Working, "after 5" for Dictate and "out 3" for Start.
int kindOf(const core::PCM& pcm) { return static_cast<int>(pcm.Samples.size() / 100); }

// Plays at once, or (hold) until released or its context ends.
class fakePlayer : public recorder {
 public:
  // While true, a play blocks until `released` is set or its context ends.
  bool hold = false;               // guarded by mu
  // Only a `release` ends a play that is held and deaf. This keeps a cancelled cue playing, so the
  // tests can see what happens while a job waits behind it.
  bool deaf = false;               // guarded by mu: holds on through a cancellation
  // One-shot: the play it ends clears it. A release sent before the next play starts lets that
  // play pass at once.
  bool released = false;           // guarded by mu
  // Returned only when the context has not ended. A context error takes its place.
  Error err;                       // guarded by mu: what a finished play returns
  std::vector<std::string> calls;  // guarded by mu: "cue 5", "after 5", "out 3"
  int playing = 0;                 // guarded by mu

  // Registers a callback for the end of the context that goes through `set`, so the wait below
  // re-checks its condition when the budget, a cancellation or Close ends the job.
  Error play(const Context& ctx, const std::string& how, const core::PCM& pcm) {
    auto reg = ctx.OnDone([this] { set([] {}); });
    std::unique_lock lock(mu);
    calls.push_back(how + " " + std::to_string(kindOf(pcm)));
    ++playing;
    // Wakes `waitUntil` callers that wait for `playing` to rise, so a test knows the cue is under
    // way before it acts.
    cv.notify_all();
    // Returns when nothing holds the play, when a release came, or when the context is done and
    // the player is not deaf.
    cv.wait(lock, [&] { return !hold || released || (ctx.Done() && !deaf); });
    --playing;
    released = false;
    // A cancelled or expired play reports the context's error. The service turns this into
    // canceled, timeout or the canceller's reason.
    if (Error e = ctx.Err()) return e;
    return err;
  }
  void release() {
    set([&] { released = true; });
  }
  std::vector<std::string> callsSoFar() {
    std::lock_guard lock(mu);
    return calls;
  }
};

class fakeCueSession final : public CueSession, public fakePlayer {
 public:
  // Flipping this to false sends bound requests to the output-cue player instead of the session.
  bool open = true;  // guarded by mu
  Error Cue(const Context& ctx, const core::PCM& pcm) override { return play(ctx, "cue", pcm); }
  // Recorded as "after", which is separate from "cue", so a test can see that the dictation cue
  // waited for speech to stop.
  Error CueAfterStop(const Context& ctx, const core::PCM& pcm) override {
    return play(ctx, "after", pcm);
  }
  bool CueSessionOpen() override {
    std::lock_guard lock(mu);
    return open;
  }
};

class fakeOutput final : public audio::OutputCuePlayer, public fakePlayer {
 public:
  Error PlayOutputCue(const Context& ctx, const core::PCM& pcm) override {
    return play(ctx, "out", pcm);
  }
};

// A service over both fakes with a fake clock, so the 2 s budget ends only when a test advances
// the clock.
struct service {
  qv::testing::FakeClock clock;
  fakeOutput out;
  fakeCueSession session;
  std::mutex logMu;
  std::condition_variable logCv;
  std::vector<std::string> logs;  // guarded by logMu
  std::unique_ptr<Notifications> n;

  // With `withOutput` false the service gets no output-cue player, so unbound cues have nowhere to
  // play.
  explicit service(bool trace = false, bool withOutput = true) {
    Notifications::Options opts;
    opts.trace = trace;
    opts.clock = &clock;
    // Collects each diagnostic line and wakes `loggedAtLeast`. Lines arrive after the result is
    // sent, so tests must wait for them.
    opts.log = [this](const std::string& line) {
      {
        std::lock_guard lock(logMu);
        logs.push_back(line);
      }
      logCv.notify_all();
    };
    n = std::make_unique<Notifications>(withOutput ? &out : nullptr, testCues(), opts);
  }
  // Every test must leave no kept playback failure for the final Close.
  ~service() { EXPECT_FALSE(n->Close(bg)); }
  std::vector<std::string> logged() {
    std::lock_guard lock(logMu);
    return logs;
  }
  // The log once it has `n` lines (they are written after the result is sent).
  std::vector<std::string> loggedAtLeast(std::size_t n) {
    std::unique_lock lock(logMu);
    // Gives up after 10 s and returns whatever has been logged, so a size check afterwards still
    // fails cleanly.
    logCv.wait_for(lock, std::chrono::seconds(10), [&] { return logs.size() >= n; });
    return logs;
  }
};

// Generation 7 and interaction 9 show up in the timing line checked below.
CueRequest req(Kind k) { return CueRequest{k, {7, 9}}; }

// The one value of a result channel, which must be closed after it.
Error resultOf(const NotificationChan& ch) {
  auto [ctx, cancel] = WithTimeout(bg, seconds(10));
  Result<NotificationResult> r = ch->Recv(ctx);
  cancel();
  if (!r) return New("test: no result: " + r.error().Text());
  Result<NotificationResult> after = ch->Recv(bg);
  // A second receive must find the channel closed. This checks the rule of one value per request.
  EXPECT_TRUE(!after && Is(after.error(), ErrChanClosed)) << "one value, then closed";
  return r->Err;
}

TEST(Notifications, UnboundRequestsPlayOnTheOutputUnlessTheSessionIsOpen) {
  service s;
  // Unbound requests may only be Start or Quit, so Working and None are unavailable.
  EXPECT_TRUE(Is(resultOf(s.n->Notify(bg, req(Kind::Working))), ErrNotificationUnavailable));
  EXPECT_FALSE(resultOf(s.n->Notify(bg, req(Kind::Start))));
  EXPECT_TRUE(Is(resultOf(s.n->Notify(bg, req(Kind::None))), ErrNotificationUnavailable));

  CueBinding b = s.n->BindSession(&s.session);
  // An unbound Start goes into the bound session while it is open ("cue 3"). Once it is closed,
  // the bound Dictate falls back to the output ("out 5").
  EXPECT_FALSE(resultOf(s.n->Notify(bg, req(Kind::Start))));
  s.session.set([&] { s.session.open = false; });
  EXPECT_FALSE(resultOf(b.Notify(bg, req(Kind::Dictate))));
  EXPECT_EQ(s.out.callsSoFar(), (std::vector<std::string>{"out 3", "out 5"}));
  EXPECT_EQ(s.session.callsSoFar(), std::vector<std::string>{"cue 3"});
  EXPECT_FALSE(b.Close(bg));

  service none(false, false);
  // With no player and no session, even Start is unavailable.
  EXPECT_TRUE(Is(resultOf(none.n->Notify(bg, req(Kind::Start))), ErrNotificationUnavailable));
}

TEST(Notifications, MinorCuesAreBusyWhileAnotherPlaysAndDictateSupersedes) {
  service s;
  CueBinding b = s.n->BindSession(&s.session);
  s.session.set([&] { s.session.hold = true; });
  NotificationChan working = b.Notify(bg, req(Kind::Working));
  ASSERT_TRUE(s.session.waitUntil([&] { return s.session.playing == 1; }));
  // While Working plays, a second Working and a NeedsYou are refused rather than queued.
  EXPECT_TRUE(Is(resultOf(b.Notify(bg, req(Kind::Working))), ErrNotificationBusy));
  EXPECT_TRUE(Is(resultOf(b.Notify(bg, req(Kind::NeedsYou))), ErrNotificationBusy));

  NotificationChan dictate = b.Notify(bg, req(Kind::Dictate));
  // Dictate cancels the playing Working, which is not deaf and ends at once. The release then ends
  // Dictate's held play, whether it is already waiting or not yet started.
  EXPECT_TRUE(Is(resultOf(working), ErrNotificationSuperseded));
  s.session.release();
  EXPECT_FALSE(resultOf(dictate));
  s.session.set([&] { s.session.hold = false; });
  EXPECT_EQ(s.session.callsSoFar(), (std::vector<std::string>{"cue 1", "after 5"}))
      << "the dictation cue waits for speech to stop";

  // A playing cue answering busy is the service's busy.
  s.session.set([&] { s.session.err = errCueBusy; });
  // `hold` is off, so the session's own busy answer is reported as the service's busy.
  EXPECT_TRUE(Is(resultOf(b.Notify(bg, req(Kind::Working))), ErrNotificationBusy));
  EXPECT_FALSE(b.Close(bg));
}

TEST(Notifications, QuitClosesTheServiceToLaterCues) {
  service s;
  s.out.set([&] { s.out.hold = true; });
  NotificationChan quit = s.n->Notify(bg, req(Kind::Quit));
  // Once Quit is accepted, every later cue is refused as closed, both while Quit plays and after
  // it completes.
  EXPECT_TRUE(Is(resultOf(s.n->Notify(bg, req(Kind::Start))), ErrNotificationClosed));
  s.out.release();
  EXPECT_FALSE(resultOf(quit));
  EXPECT_TRUE(Is(resultOf(s.n->Notify(bg, req(Kind::Start))), ErrNotificationClosed));
}

TEST(Notifications, ClosedBindingsAndRebinding) {
  service s;
  CueBinding first = s.n->BindSession(&s.session);
  s.session.set([&] { s.session.hold = true; });
  NotificationChan playing = first.Notify(bg, req(Kind::NeedsYou));
  ASSERT_TRUE(s.session.waitUntil([&] { return s.session.playing == 1; }));
  // Close cancels the playing NeedsYou and waits for it. The binding kept no failures, so Close
  // returns no error.
  EXPECT_FALSE(first.Close(bg)) << "waits for the cancelled cue";
  EXPECT_TRUE(Is(resultOf(playing), ErrNotificationClosed));
  EXPECT_TRUE(Is(resultOf(first.Notify(bg, req(Kind::Dictate))), ErrNotificationClosed));

  // A new binding supersedes what the old one had playing.
  CueBinding second = s.n->BindSession(&s.session);
  NotificationChan held = second.Notify(bg, req(Kind::Working));
  ASSERT_TRUE(s.session.waitUntil([&] { return s.session.playing == 1; }));
  // A new binding supersedes the cue the previous binding has playing (hold is still on). The
  // older binding counts as closed from then on.
  CueBinding third = s.n->BindSession(&s.session);
  EXPECT_TRUE(Is(resultOf(held), ErrNotificationSuperseded));
  EXPECT_TRUE(Is(resultOf(second.Notify(bg, req(Kind::Working))), ErrNotificationClosed));
  s.session.set([&] { s.session.hold = false; });
  EXPECT_FALSE(resultOf(third.Notify(bg, req(Kind::Working))));
  EXPECT_FALSE(third.Close(bg));
  EXPECT_FALSE(CueBinding().Close(bg)) << "an empty binding has nothing to close";
}

TEST(Notifications, MuteCancelsAndRefuses) {
  service s;
  CueBinding b = s.n->BindSession(&s.session);
  // The playing cue takes its time to notice the cancellation, so a superseding request waits.
  s.session.set([&] { s.session.hold = s.session.deaf = true; });
  // Dictate plays deaf, so the DictateDone that supersedes it stays pending until the release.
  NotificationChan playing = b.Notify(bg, req(Kind::Dictate));
  ASSERT_TRUE(s.session.waitUntil([&] { return s.session.playing == 1; }));
  NotificationChan waiting = b.Notify(bg, req(Kind::DictateDone));
  s.n->SetMuted(true);
  // Muting ends the pending job at once. The deaf job reports muted only after its release,
  // because the mute's reason overwrote the supersede's.
  EXPECT_TRUE(Is(resultOf(waiting), ErrNotificationMuted));
  s.session.release();
  Error first = resultOf(playing);
  EXPECT_TRUE(Is(first, ErrNotificationMuted)) << first.Text();
  EXPECT_EQ(notificationResult(first), "muted") << "the mute's reason replaced the supersede's";
  EXPECT_TRUE(Is(resultOf(b.Notify(bg, req(Kind::Dictate))), ErrNotificationMuted));
  s.n->SetMuted(false);
  s.session.set([&] { s.session.hold = s.session.deaf = false; });
  EXPECT_FALSE(resultOf(b.Notify(bg, req(Kind::Dictate))));
  EXPECT_FALSE(b.Close(bg));
  EXPECT_TRUE(s.logged().empty()) << "muted and superseded are no problems";
}

TEST(Notifications, CancelledRequestsAndTheBudget) {
  for (bool trace : {false, true}) {
    SCOPED_TRACE(trace ? "timing lines on" : "timing lines off");
    service s(trace);
    auto [ended, cancel] = WithCancel(bg);
    cancel();
    // A context that has already ended gives canceled without playing anything.
    EXPECT_TRUE(Is(resultOf(s.n->Notify(ended, req(Kind::Start))), ErrCanceled));
    std::vector<std::string> logs = s.logged();
    if (trace) {
      ASSERT_EQ(logs.size(), 1u);
      // Start is kind 3. Nothing elapsed on the fake clock, so elapsed_ms is 0 and at_ms is the
      // clock's time in milliseconds.
      EXPECT_EQ(logs[0], Sprintf("timing: notification kind=3 generation=7 interaction=9 "
                                 "stage=terminal at_ms=%d elapsed_ms=0 result=canceled",
                                 UnixNano(s.clock.Now()) / 1'000'000));
    } else {
      EXPECT_TRUE(logs.empty());
    }
  }

  // A cue that plays past its 2 s ends with the deadline, always logged.
  service s;
  s.out.set([&] { s.out.hold = true; });
  NotificationChan slow = s.n->Notify(bg, req(Kind::Start));
  ASSERT_TRUE(s.out.waitUntil([&] { return s.out.playing == 1; }));
  // Moving the fake clock by exactly the budget ends the held play with the deadline. That is
  // logged as a timeout at elapsed_ms=2000, even with timing lines off.
  s.clock.Advance(NotificationBudget);
  EXPECT_TRUE(Is(resultOf(slow), ErrDeadlineExceeded));
  std::vector<std::string> logs = s.loggedAtLeast(1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("stage=terminal"), std::string::npos);
  EXPECT_NE(logs[0].find("elapsed_ms=2000 result=timeout"), std::string::npos) << logs[0];
}

TEST(Notifications, PlaybackFailuresAreKeptForTheNextClose) {
  service s;
  CueBinding b = s.n->BindSession(&s.session);
  // A failure wrapping errCuePlayback is reported to the requester as device_failure and also kept
  // for the binding's next Close.
  const Error failed = Errorf("%w: %v", Error(errCuePlayback), New("fake: device"));
  s.session.set([&] { s.session.err = failed; });
  Error got = resultOf(b.Notify(bg, req(Kind::Working)));
  EXPECT_TRUE(Is(got, failed));
  EXPECT_EQ(notificationResult(got), "device_failure");
  Error kept = b.Close(bg);
  EXPECT_TRUE(Is(kept, errCuePlayback)) << kept.Text();
  EXPECT_FALSE(b.Close(bg)) << "handed over once";

  s.out.set([&] { s.out.err = audio::ErrOutputCueBusy; });
  // The output player's busy answer is also the service's busy. Busy is no problem, so the device
  // failure stays the only logged line.
  EXPECT_TRUE(Is(resultOf(s.n->Notify(bg, req(Kind::Start))), ErrNotificationBusy));
  EXPECT_EQ(s.loggedAtLeast(1).size(), 1u) << "only the device failure was a problem";
}

TEST(Notifications, CloseEndsEverything) {
  service s;
  s.out.set([&] { s.out.hold = true; });
  NotificationChan playing = s.n->Notify(bg, req(Kind::Start));
  ASSERT_TRUE(s.out.waitUntil([&] { return s.out.playing == 1; }));
  EXPECT_FALSE(s.n->Close(bg));
  // Closing the service cancels the playing cue (canceled), and later requests are refused as
  // closed.
  EXPECT_TRUE(Is(resultOf(playing), ErrCanceled));
  EXPECT_TRUE(Is(resultOf(s.n->Notify(bg, req(Kind::Start))), ErrNotificationClosed));
}

TEST(Notifications, ResultWords) {
  struct Case {
    Error err;
    std::string word;
    bool problem;
  };
  const Case cases[] = {
      {nullptr, "complete", false},
      {ErrNotificationMuted, "muted", false},
      {ErrNotificationBusy, "busy", false},
      {ErrNotificationSuperseded, "superseded", false},
      {Join({ErrNotificationClosed, ErrCanceled}), "closed", false},
      {ErrNotificationUnavailable, "unavailable", true},
      {ErrDeadlineExceeded, "timeout", true},
      {ErrCanceled, "canceled", false},
      {Errorf("%w; capture stopped", Error(audio::ErrRouteChanged)), "route", true},
      {New("audio: something"), "device_failure", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(notificationResult(c.err), c.word);
    EXPECT_EQ(notificationProblem(c.err), c.problem);
  }
}

// Bound to the real session worker: cues play inside the open session and are busy while it
// speaks.
TEST(Notifications, PlaysInsideTheSpeechSession) {
  sessiontest::session<> h;
  service s;
  CueBinding b = s.n->BindSession(h.w);
  ASSERT_FALSE(h.s->Start(bg, 1));
  EXPECT_FALSE(resultOf(b.Notify(bg, req(Kind::Working))));
  {
    std::lock_guard lock(h.dev.mu);
    // The cue played inside the session ended on the device under the first cue ID after
    // cueIDBase.
    EXPECT_EQ(h.dev.ended, std::vector<uint64_t>{cueIDBase + 1});
  }
  Event generating, release;
  h.voice->set([&] {
    // The voice emits one piece and then blocks until `release`, which keeps the session speaking
    // while the cues below are tried.
    h.voice->onGenerate = [&](const Context& ctx, std::string_view, const EmitFunc& emit) {
      if (Error err = emit(sessiontest::fakeVoice::piece())) return err;
      generating.Set();
      return release.Wait(ctx);
    };
  });
  Error said;
  std::jthread speaker([&] { said = h.s->Say(bg, 3, "An answer."); });
  ASSERT_TRUE(generating.WaitFor(seconds(10)));
  // While the session speaks, NeedsYou is busy but Dictate is accepted. Dictate plays only after
  // the answer finishes.
  EXPECT_TRUE(Is(resultOf(b.Notify(bg, req(Kind::NeedsYou))), ErrNotificationBusy));
  NotificationChan dictate = b.Notify(bg, req(Kind::Dictate));
  release.Set();
  speaker.join();
  EXPECT_FALSE(said) << said.Text();
  EXPECT_FALSE(resultOf(dictate)) << "played once the answer was done";
  EXPECT_FALSE(b.Close(bg));
}

TEST(Notifications, RendersEveryCueAtItsRate) {
  // The real renderer builds every cue, but with no player and no session the Start cue is
  // unavailable.
  Result<std::unique_ptr<Notifications>> n = NewNotifications(nullptr);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_TRUE(Is(resultOf((*n)->Notify(bg, req(Kind::Start))), ErrNotificationUnavailable))
      << "nothing to play it on";
  EXPECT_FALSE((*n)->Close(bg));
}

}  // namespace
}  // namespace qv::speech
