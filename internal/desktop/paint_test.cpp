/*
 * Tests the voice panel's state and painting helpers, then the shell's tick and primary action
 * through a fixture. Phaser turns a snapshot, the microphone permission and a time into a State,
 * holding a hearing state briefly. trayTip and orbPhase map that State to the tray text and the
 * orb's phase, while frameClock and smoothLevel pace the animation. paintState's differs decides
 * whether a tick repaints. The shell tests run their steps on the fixture's UI thread through
 * `ui`, and check window invalidations, the tray tooltip, the level meter and the calls the runner
 * records.
 */
#include "internal/desktop/voice/paint.h"

#include <gtest/gtest.h>

#include "internal/desktop/app/english_app_test.h"
#include "internal/desktop/shell_fixture_test.h"

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;

// Builds an open, ready conversation session. It is the base each case edits, and unchanged it
// reads as listening.
core::Snapshot conversation() {
  core::Snapshot s;
  s.SessionOpen = true;
  s.Ready = true;
  s.Voice.Mode = core::VoiceMode::VoiceConversation;
  return s;
}

TEST(PhaserTest, StatesInOrder) {
  struct Case {
    const char* name;
    std::function<void(core::Snapshot&)> set;
    Permission perm;
    State want;
  };
  core::Task running;
  running.ID = "t";
  running.Status = core::TaskStatus::Running;
  core::Confirmation click;
  click.Kind = "click";
  core::Confirmation voice;
  voice.Kind = "voice";
  // Cases run from highest precedence down, each on a conversation snapshot: a click confirmation
  // beats speaking and muting, and speaking beats a running task. An empty snapshot reads unready
  // whatever the permission. A closed session with only dictation ready and the permission pending
  // reads as pending.
  std::vector<Case> cases = {
      {"no packs, even while the permission waits", [](core::Snapshot& s) { s = core::Snapshot{}; },
       Permission::PermissionPending, State::StateUnready},
      {"closed and ready", [](core::Snapshot& s) { s.SessionOpen = false; },
       Permission::PermissionUnknown, State::StateOff},
      {"closed, only dictation ready",
       [](core::Snapshot& s) {
         s = core::Snapshot{};
         s.DictationReady = true;
       },
       Permission::PermissionPending, State::StatePermissionPending},
      {"closed, denied", [](core::Snapshot& s) { s.SessionOpen = false; },
       Permission::PermissionDenied, State::StatePermissionDenied},
      {"a click confirmation outranks speech, even muted",
       [&](core::Snapshot& s) {
         s.Pending = click;
         s.Speaking = true;
         s.Muted = true;
       },
       Permission::PermissionUnknown, State::StateHold},
      {"a voice confirmation", [&](core::Snapshot& s) { s.Pending = voice; },
       Permission::PermissionUnknown, State::StateConfirm},
      {"speaking outranks the task",
       [&](core::Snapshot& s) {
         s.Speaking = true;
         s.Task = running;
       },
       Permission::PermissionUnknown, State::StateSpeak},
      {"a running task", [&](core::Snapshot& s) { s.Task = running; },
       Permission::PermissionUnknown, State::StateWork},
      {"dictation mode", [](core::Snapshot& s) { s.Voice.Mode = core::VoiceMode::VoiceDictation; },
       Permission::PermissionUnknown, State::StateOff},
      {"muted", [](core::Snapshot& s) { s.Muted = true; }, Permission::PermissionUnknown,
       State::StateMute},
      {"hearing", [](core::Snapshot& s) { s.Hearing = true; }, Permission::PermissionUnknown,
       State::StateHear},
      {"listening", [](core::Snapshot&) {}, Permission::PermissionUnknown, State::StateListen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Snapshot s = conversation();
    c.set(s);
    // A new Phaser per case, so no held hearing from an earlier case leaks in.
    Phaser p;
    EXPECT_EQ(p.State(s, c.perm, t0), c.want);
  }
}

TEST(PhaserTest, HearingHoldsFor300ms) {
  Phaser p;
  core::Snapshot s = conversation();
  s.Hearing = true;
  EXPECT_EQ(p.State(s, Permission::PermissionUnknown, t0), State::StateHear);
  s.Hearing = false;
  struct Step {
    Duration at;
    State want;
  };
  // Hearing stopped at t0 and is held until 300 ms have passed, so 299 ms still reads hearing and
  // 300 ms reads listening.
  for (Step st : {Step{100ms, State::StateHear}, Step{299ms, State::StateHear},
                  Step{300ms, State::StateListen}}) {
    SCOPED_TRACE(st.at.count());
    EXPECT_EQ(p.State(s, Permission::PermissionUnknown, t0 + st.at), st.want);
  }
  // Muting forgets the hearing at once, so unmuting does not bring "I hear you" back.
  s.Hearing = true;
  p.State(s, Permission::PermissionUnknown, t0 + 1s);
  s.Hearing = false;
  s.Muted = true;
  EXPECT_EQ(p.State(s, Permission::PermissionUnknown, t0 + 1s + 10ms), State::StateMute);
  s.Muted = false;
  EXPECT_EQ(p.State(s, Permission::PermissionUnknown, t0 + 1s + 20ms), State::StateListen);
  // So does the end of the session.
  s.Hearing = true;
  p.State(s, Permission::PermissionUnknown, t0 + 2s);
  core::Snapshot closed;
  closed.Ready = true;
  // A closed session in between clears the held hearing, so the open snapshot at +20 ms reads
  // listening at once.
  p.State(closed, Permission::PermissionUnknown, t0 + 2s + 10ms);
  s.Hearing = false;
  EXPECT_EQ(p.State(s, Permission::PermissionUnknown, t0 + 2s + 20ms), State::StateListen);
}

TEST(PaintTest, TrayTipAndOrbPhase) {
  const i18n::Messages& m = i18n::En();
  core::Snapshot s = conversation();
  s.Muted = true;
  EXPECT_EQ(trayTip(m, s, State::StateSpeak), "Quenlith Voice · Answering · Muted");
  EXPECT_EQ(trayTip(m, s, State::StateHold), "Quenlith Voice · Needs one click · Muted");
  EXPECT_EQ(trayTip(m, s, State::StateMute), "Quenlith Voice · Muted");
  // A State outside the known ones leaves the middle part empty but keeps both separators.
  EXPECT_EQ(trayTip(m, s, static_cast<State>(11)), "Quenlith Voice ·  · Muted");
  s.Muted = false;
  EXPECT_EQ(trayTip(m, s, State::StateListen), "Quenlith Voice · Listening");

  struct Case {
    std::string dictation;
    State st;
    orb::Phase want;
  };
  // With a non-empty Dictation string, that string picks the phase even against the State:
  // listening with StateSpeak gives Dictating, and polishing with StateOff gives Polishing. With
  // none, the State decides, and both permission denied and unready show Off.
  Case cases[] = {
      {"listening", State::StateSpeak, orb::Phase::Dictating},
      {"polishing", State::StateOff, orb::Phase::Polishing},
      {"delivering", State::StateConfirm, orb::Phase::Hold},
      {"", State::StateHold, orb::Phase::Hold},
      {"", State::StateMute, orb::Phase::Muted},
      {"", State::StateWork, orb::Phase::Work},
      {"", State::StatePermissionDenied, orb::Phase::Off},
      {"", State::StateUnready, orb::Phase::Off},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dictation + std::to_string(static_cast<int>(c.st)));
    s.Dictation = c.dictation;
    EXPECT_EQ(orbPhase(s, c.st), c.want);
  }
}

TEST(PaintTest, FrameClockAndLevelSmoothing) {
  frameClock c;
  // The first delta only sets the reference time. A 5 s gap counts as 100 ms, and a step back
  // counts as nothing. So elapsed sums 0 + 33 + 100 + 0 = 133 ms, and the next delta is measured
  // from the 4 s reading.
  EXPECT_EQ(c.delta(t0), 0ns);
  EXPECT_EQ(c.delta(t0 + 33ms), 33ms);
  EXPECT_EQ(c.delta(t0 + 5s + 33ms), 100ms) << "a resumed clock advances by 100 ms";
  EXPECT_EQ(c.delta(t0 + 4s), 0ns) << "going backwards counts as no time";
  EXPECT_EQ(c.elapsed, 133ms);
  EXPECT_EQ(c.delta(t0 + 4s + 10ms), 10ms);

  // Over 33 ms a rise from 0 reaches about 0.547 of the way to 1, while a fall from 1 drops only
  // to about 0.906, so the level falls more slowly than it rises. Zero or negative time leaves the
  // level unchanged.
  EXPECT_NEAR(smoothLevel(0, 1, 33ms), 0.547, 0.001);
  EXPECT_NEAR(smoothLevel(1, 0, 33ms), 0.906, 0.001);
  EXPECT_EQ(smoothLevel(0.3f, 1, 0ns), 0.3f);
  EXPECT_EQ(smoothLevel(0.3f, 1, -5ms), 0.3f);
}

TEST(PaintTest, DiffersChecksEveryPart) {
  paintState a;
  a.snap = conversation();
  struct Case {
    const char* name;
    std::function<void(paintState&)> change;
  };
  std::vector<Case> cases = {
      {"dark", [](paintState& p) { p.dark = true; }},
      {"tip", [](paintState& p) { p.tip = "x"; }},
      {"err", [](paintState& p) { p.err = "x"; }},
      {"account", [](paintState& p) { p.live.account.Email = "a@b"; }},
      {"top-up", [](paintState& p) { p.live.topup.Open = true; }},
      {"update", [](paintState& p) { p.live.update.Done = 1; }},
      {"transcript",
       [](paintState& p) {
         p.snap.Transcript.push_back({"user", "hi"});
       }},
      {"task step",
       [](paintState& p) {
         p.snap.Task = core::Task{};
         p.snap.Task->Steps = {"a"};
       }},
      {"voice", [](paintState& p) { p.snap.Voice.Revision = 2; }},
  };
  // A state never differs from itself. Each case changes one part, and differs must see the change
  // in both directions.
  EXPECT_FALSE(a.differs(a));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    paintState b = a;
    c.change(b);
    EXPECT_TRUE(a.differs(b));
    EXPECT_TRUE(b.differs(a));
  }
}

TEST_F(ShellTest, TicksRepaintOnlyWhatChanged) {
  Start();
  ui([&] {
    ui::FakeWindow* w = MainWindow();
    ASSERT_NE(w, nullptr);
    // A first tick paints whatever the start left pending, so the count taken next is a settled
    // baseline.
    sh->tick();
    int before = w->invalidations;
    sh->tick();
    sh->tick();
    EXPECT_EQ(w->invalidations, before) << "idle ticks invalidate nothing";
    state->AppendTranscript("user", "hello");
    sh->tick();
    EXPECT_EQ(w->invalidations, before + 1) << "a new transcript line repaints";
    sh->tick();
    EXPECT_EQ(w->invalidations, before + 1);
    // With guideCancel set, the shell treats the guide download as running, so each of the next
    // two ticks invalidates the window.
    sh->guideCancel = [] {};
    sh->tick();
    sh->tick();
    EXPECT_EQ(w->invalidations, before + 3) << "a running download repaints every tick";
    sh->guideCancel = nullptr;
    sh->errText = "boom";
    sh->tick();
    EXPECT_EQ(platform.Tray()->tooltip, "boom") << "the error line wins the tooltip";
  });
}

TEST_F(ShellTest, PaintCycleZeroesTheMeterAndFollowsTheAppearance) {
  core::Meter meter;
  meter.Set(0.7f);
  app->meter = &meter;
  Start();
  ui([&] {
    sh->tick();
    EXPECT_EQ(meter.Get(), 0) << "no session: the meter is zeroed";
    state->OpenSession();
    state->SetVoice(voiceState(core::VoiceMode::VoiceConversation, 1));
    meter.Set(0.7f);
    sh->tick();
    EXPECT_EQ(meter.Get(), 0.7f);
    EXPECT_EQ(sh->phase, orb::Phase::Listen);
    state->SetMuted(true);
    sh->tick();
    EXPECT_EQ(meter.Get(), 0);
    EXPECT_EQ(sh->phase, orb::Phase::Muted);

    // The platform's dark mode flips, but a tick 100 ms later keeps the old appearance. Only after
    // 500 ms more does a tick pick it up.
    bool dark = sh->appearance;
    platform.dark = !dark;
    clock.Advance(100ms);
    sh->tick();
    EXPECT_EQ(sh->appearance, dark) << "the appearance is read at most every 500 ms";
    clock.Advance(500ms);
    sh->tick();
    EXPECT_EQ(sh->appearance, !dark);
  });
  // The meter lives on this stack: the paint cycle, which zeroes it while muted, ends first.
  Stop();
}

TEST_F(ShellTest, PrimaryActionByState) {
  Start();
  // A denied permission shows the open-settings error. Work opens the detail, speaking asks the
  // runner to stop speech, and off asks it to apply the voice.
  ui([&] { sh->primaryAction(State::StatePermissionDenied); });
  ASSERT_TRUE(Eventually([&] { return ErrText() == En().Panel.ErrorOpenSettings; }));
  ui([&] {
    sh->primaryAction(State::StateWork);
    EXPECT_TRUE(sh->detailOpen);
    sh->primaryAction(State::StateSpeak);
  });
  EXPECT_TRUE(runner->WaitFor("StopSpeech"));
  ui([&] { sh->primaryAction(State::StateOff); });
  EXPECT_TRUE(runner->WaitFor("ApplyVoice 1@0"));
  Stop();
  EXPECT_TRUE(platform.openedURLs.empty()) << "a denied microphone opens no address";
}

}  // namespace
}  // namespace qv::desktop
