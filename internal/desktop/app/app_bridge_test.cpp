/*
 * Tests the speech-event bridge of App against a FakeRunner whose onCall hook moves the shared
 * core::State the way the host would, a FakeClock, and a diagnostics sink that collects records
 * under the fixture's own mutex. Each test builds events with `event` or `final`, which are
 * stamped with the generation current at build time, passes them through `handle`, and checks the
 * caption, notices, forwarded count, diagnostics and runner calls. Both the runner hook and the
 * sink call back into App getters. If captionMu were still held at that point, the non-recursive
 * std::mutex would be locked twice on one thread.
 */
#include <gtest/gtest.h>

#include "internal/base/utf8.h"
#include "internal/desktop/app/app.h"
#include "internal/desktop/app/english_app_test.h"
#include "internal/desktop/app/fake_runner_test.h"
#include "internal/testing/fake_clock.h"

namespace qv::desktop {
namespace {

using core::SpeechEventKind;
using namespace std::chrono_literals;

// The App with a host that opens and ends sessions on the shared state as the real one does, a
// diagnostics sink that keeps what it is given, and an open session.
class BridgeTest : public ::testing::Test {
 protected:
  // NoticeOrderTable calls this again for each case, so every row gets a new state, runner and
  // App. The hook captures `this`, so it reads `app` at call time even though `app` is built after
  // the hook is set.
  void SetUp() override {
    state = core::NewState();
    runner = std::make_shared<FakeRunner>();
    // OpenSession and EndSession move the state only when no error is queued for that call, so a
    // failing host call leaves the session as it was.
    runner->onCall = [this](const std::string& what) {
      // The host may call back into the App: no App lock is held while it runs.
      app->Notices(i18n::En());
      app->Runner();
      if (what == "OpenSession" && !runner->errors.count("OpenSession")) state->OpenSession();
      if (what == "EndSession" && !runner->errors.count("EndSession")) state->EndSession();
    };
    app = EnglishApp(runner, state.get());
    // The clock is swapped before any event, so diagnostic time stamps, dictation lines and the
    // restart window all follow FakeClock.
    app->clock = &clock;
    // The sink returns whatever sinkErr holds at that moment, so setting sinkErr makes
    // recordSpeechDiagnostic store the diagnostics-unavailable text; a later successful record
    // clears it.
    app->SetSpeechDiagnosticSink([this](SpeechDiagnostic d) -> Error {
      app->Caption();  // nor while the sink runs
      std::lock_guard<std::mutex> lock(mu);
      diagnostics.push_back(d);
      return sinkErr;
    });
    // With a session open, events built by `event` carry the open generation and pass the filter
    // at the top of HandleSpeechEvent.
    state->OpenSession();
  }
  core::SpeechEvent event(SpeechEventKind k) {
    core::SpeechEvent ev;
    ev.Kind = k;
    // The generation is read when the event is built, so an event built before a session change
    // becomes stale and is dropped.
    ev.Generation = state->Snapshot().Generation;
    return ev;
  }
  // Complete defaults to true because updateCaption ignores incomplete recognitions.
  core::SpeechEvent final(std::string text, bool complete = true) {
    core::SpeechEvent ev = event(SpeechEventKind::Final);
    ev.Recognition.Text = std::move(text);
    ev.Recognition.Complete = complete;
    return ev;
  }
  Error handle(const core::SpeechEvent& ev) { return app->HandleSpeechEvent(Background(), ev); }
  // This reads the fake's event list under the fake's own mutex.
  size_t forwarded() {
    std::lock_guard<std::mutex> lock(runner->mu);
    return runner->events.size();
  }
  std::vector<SpeechDiagnostic> Diagnostics() {
    std::lock_guard<std::mutex> lock(mu);
    return diagnostics;
  }

  qv::testing::FakeClock clock;
  std::unique_ptr<core::State> state;
  std::shared_ptr<FakeRunner> runner;
  std::unique_ptr<App> app;
  std::mutex mu;
  std::vector<SpeechDiagnostic> diagnostics;  // guarded by mu
  // The default Error means success until a test assigns one.
  Error sinkErr;                              // set before use
};

// Stale generations on either side, and any event while no session is open, return no error and
// reach neither the runner nor the caption. An App without a runner fails before it checks the
// state.
TEST_F(BridgeTest, OnlyTheOpenSessionsEventsCount) {
  core::SpeechEvent old = final("hello");
  old.Generation -= 1;
  EXPECT_FALSE(handle(old));
  core::SpeechEvent next = final("hello");
  next.Generation += 1;
  EXPECT_FALSE(handle(next));
  EXPECT_EQ(forwarded(), 0u);
  EXPECT_EQ(app->Caption(), "");

  state->EndSession();
  EXPECT_FALSE(handle(final("hello")));
  EXPECT_EQ(forwarded(), 0u);

  // Runner() on this App is empty, so HandleSpeechEvent returns the configuration error.
  std::unique_ptr<App> bare = New(nullptr, state.get());
  EXPECT_EQ(bare->HandleSpeechEvent(Background(), final("x")).Text(),
            "speech runner is not configured");
}

TEST_F(BridgeTest, CaptionsAndNoticesAreRepairedAndCut) {
  std::string long600(600, 'a');
  EXPECT_FALSE(handle(final(long600)));
  ASSERT_EQ(forwarded(), 1u);
  EXPECT_EQ(runner->events[0].Recognition.Text, long600) << "the runner gets all of it";
  // 600 code points exceed captionLimit 512, so the caption keeps the first 512 and adds "…". The
  // runner still got the full 600.
  EXPECT_EQ(app->Caption(), std::string(512, 'a') + "…");

  std::string han;
  for (int i = 0; i < 512; ++i) han += "语";
  EXPECT_FALSE(handle(final(han)));
  // Each "语" is 3 bytes: 1536 bytes but 512 code points, so RuneCount equals the limit and nothing
  // is cut.
  EXPECT_EQ(app->Caption(), han) << "512 code points are kept whole";

  // The run \xff\xfe becomes one U+FFFD. The trailing lead byte \xc3 has no continuation and
  // becomes a second one.
  EXPECT_FALSE(handle(final("ok \xff\xfe then \xc3")));
  EXPECT_EQ(app->Caption(), "ok \xEF\xBF\xBD then \xEF\xBF\xBD");

  // Incomplete or empty recognitions are forwarded but leave the caption.
  EXPECT_FALSE(handle(final("partial", false)));
  EXPECT_FALSE(handle(final("")));
  EXPECT_EQ(app->Caption(), "ok \xEF\xBF\xBD then \xEF\xBF\xBD");
  // All five Final events were forwarded, because HandleSpeechEvent passes a Final to the runner
  // before updateCaption filters it.
  EXPECT_EQ(forwarded(), 5u);

  // The runner's error is answered and the caption kept.
  runner->errors["HandleSpeechEvent"] = qv::New("host failed");
  // The runner's error returns before updateCaption, so the caption stays. The fake still records
  // the event, which is why the count later reads 6.
  EXPECT_EQ(handle(final("new")).Text(), "host failed");
  EXPECT_EQ(app->Caption(), "ok \xEF\xBF\xBD then \xEF\xBF\xBD");
  runner->errors.clear();

  core::SpeechEvent n = event(SpeechEventKind::Notice);
  n.Notice = std::string(300, 'n');
  EXPECT_FALSE(handle(n));
  EXPECT_EQ(app->Notice(), std::string(256, 'n') + "…");
  // A default EchoStatus event does not enable echo, so noteEchoStatus sets the echo-off phrase
  // that Notices lists first.
  for (SpeechEventKind k : {SpeechEventKind::BargeIn, SpeechEventKind::EchoStatus}) {
    EXPECT_FALSE(handle(event(k)));
  }
  EXPECT_EQ(forwarded(), 6u) << "notices, barge-ins and echo status stay here";
  EXPECT_EQ(app->Notices(i18n::En()),
            (std::vector<std::string>{std::string(i18n::En().Speech.EchoOff),
                                      std::string(256, 'n') + "…"}));
  // Echo enabled with an empty notice takes neither branch, so echoProblem is cleared.
  core::SpeechEvent echoOn = event(SpeechEventKind::EchoStatus);
  echoOn.EchoEnabled = true;
  EXPECT_FALSE(handle(echoOn));
  // Ending the session drops the notice.
  EXPECT_FALSE(app->perform(action{actionKind::endSession, {}, false, {}}));
  EXPECT_TRUE(app->Notices(i18n::En()).empty());

  // Other kinds go on to the runner with its answer.
  state->OpenSession();
  runner->errors["HandleSpeechEvent"] = qv::New("late");
  EXPECT_EQ(handle(event(SpeechEventKind::PlaybackDone)).Text(), "late");
  EXPECT_EQ(handle(event(static_cast<SpeechEventKind>(200))).Text(), "late");
}

// The first event matches the current manual turn 5. The second names turn 4 while turn 5 is
// current. The third names turn 4 after the voice left manual input, so inManualTurn fails. All
// three are still forwarded.
TEST_F(BridgeTest, ManualInputCaptionsOnlyForTheCurrentTurn) {
  core::VoiceState v;
  v.Mode = core::VoiceMode::VoiceConversation;
  v.ConversationInput = core::ConversationInput::ConversationManual;
  v.InputID = 5;
  state->SetVoice(v);
  core::SpeechEvent ev = final("turn five");
  ev.InputID = 5;
  EXPECT_FALSE(handle(ev));
  EXPECT_EQ(app->Caption(), "turn five");

  ev.Recognition.Text = "stale turn";
  ev.InputID = 4;
  EXPECT_FALSE(handle(ev));
  v.InputID = 4;
  v.ConversationInput = core::ConversationInput::ConversationAutomatic;  // the user left manual
  state->SetVoice(v);
  EXPECT_FALSE(handle(ev));
  EXPECT_EQ(forwarded(), 3u);
  EXPECT_EQ(app->Caption(), "turn five");
}

// Each DeviceChanged event passes through beginCaptureRestart. Three restarts 2 s apart fit the
// budget, and the first record is stamped 6 s before the clock's final reading.
TEST_F(BridgeTest, DeviceChangesRestartCaptureWithinABudget) {
  core::SpeechEvent change = event(SpeechEventKind::DeviceChanged);
  change.FailureReason = "headset unplugged";
  uint64_t gen = change.Generation;
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(handle(change)) << i;
    clock.Advance(2s);
  }
  EXPECT_EQ(state->Snapshot().Generation, gen) << "restarts keep the session";
  EXPECT_EQ(Diagnostics().size(), 3u);
  EXPECT_EQ(Diagnostics()[0].Outcome, "recovered");
  EXPECT_EQ(Diagnostics()[0].Source, "route_reopen");
  EXPECT_EQ(Diagnostics()[0].Reason, "headset unplugged");
  EXPECT_EQ(Diagnostics()[0].At, clock.Now() - 6s);

  // The fourth within the window ends the session.
  Error err = handle(change);
  EXPECT_EQ(err.Text(), "The last session ended on an error");
  EXPECT_FALSE(state->Snapshot().SessionOpen);
  EXPECT_EQ(app->Notices(i18n::En()),
            (std::vector<std::string>{"The last session ended because the device switch did not "
                                      "recover; background tasks may still be running."}));
  SpeechDiagnostic last = Diagnostics().back();
  EXPECT_EQ(last.Source, "route_limit");
  EXPECT_EQ(last.Reason, "");
  EXPECT_EQ(last.Action, "failure");
  EXPECT_EQ(last.Outcome, "ended");
  EXPECT_TRUE(last.CloseConfirmed);
  EXPECT_EQ(runner->Calls(),
            (std::vector<std::string>{"OpenSession", "OpenSession", "OpenSession", "EndSession"}));

  // A new session clears the error and records the recovery.
  EXPECT_FALSE(app->perform(action{actionKind::openSession, {}, false, {}}));
  EXPECT_EQ(app->SpeechError(), "");
  EXPECT_TRUE(app->Notices(i18n::En()).empty());
  EXPECT_EQ(Diagnostics().back().Action, "session_open");
  EXPECT_EQ(Diagnostics().back().Outcome, "recovered");
  EXPECT_EQ(Diagnostics().back().Generation, state->Snapshot().Generation);

  // Its own budget; and a quiet spell of more than 10 s gives a fresh one.
  change = event(SpeechEventKind::DeviceChanged);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(handle(change));
  clock.Advance(10s + 1ms);
  EXPECT_FALSE(handle(change));
  EXPECT_TRUE(state->Snapshot().SessionOpen);
}

// The failed OpenSession leaves the session open. reportSpeechFailure then ends it with source
// route_reopen and the event's reason.
TEST_F(BridgeTest, AFailedReopenEndsTheSession) {
  runner->errors["OpenSession"] = qv::New("no device");
  core::SpeechEvent change = event(SpeechEventKind::DeviceChanged);
  change.FailureReason = "device gone";
  EXPECT_EQ(handle(change).Text(), "The last session ended on an error");
  EXPECT_EQ(Diagnostics().back().Source, "route_reopen");
  EXPECT_EQ(Diagnostics().back().Reason, "device gone");
  EXPECT_FALSE(state->Snapshot().SessionOpen);

  // Opening then fails too: recorded as such, the error stays on show.
  EXPECT_EQ(app->perform(action{actionKind::openSession, {}, false, {}}).Text(), "no device");
  EXPECT_EQ(Diagnostics().back().Outcome, "failed");
  EXPECT_NE(app->SpeechError(), "");
}

// The replacement hook drops the App callbacks. EndSession still ends the state while returning
// "stuck", so the generation moves by exactly one, the report sets its texts with
// speechCloseUnconfirmed, and the unconfirmed text goes first and appears once.
TEST_F(BridgeTest, AFailureWhoseCloseFailsPutsTheMicrophoneFirst) {
  runner->errors["EndSession"] = qv::New("stuck");
  app->SetHotkeyStatus("Alt+V is taken");
  core::SpeechEvent failure = event(SpeechEventKind::Error);
  failure.FailureSource = "capture";
  failure.FailureReason = "overrun";
  // The host could not end the session itself: the state ends it late (the close that ended
  // this session is still this report's).
  runner->onCall = [this](const std::string& what) {
    if (what == "EndSession") state->EndSession();
  };
  EXPECT_EQ(handle(failure).Text(), "The microphone could not be closed. Check it now.");
  std::vector<std::string> notices = app->Notices(i18n::En());
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0], "It is not confirmed that the microphone closed. Check it now.");
  EXPECT_EQ(notices[1], "Alt+V is taken");
  SpeechDiagnostic d = Diagnostics().back();
  EXPECT_EQ(d.Outcome, "close_unconfirmed");
  EXPECT_FALSE(d.CloseConfirmed);
  EXPECT_EQ(d.Source, "capture");
  EXPECT_EQ(d.Reason, "overrun");
}

// Each failure closes its session, so each case opens a new one before building its event.
// "playback" matches no source and gets the unknown text.
TEST_F(BridgeTest, FailureTextsBySource) {
  struct Case {
    std::string source, text;
  };
  const Case cases[] = {
      {"capture",
       "The last session ended on a recording error; background tasks may still be running."},
      {"decoder_reset",
       "The last session ended on a recognition error; background tasks may still be running."},
      {"decoder_accept",
       "The last session ended on a recognition error; background tasks may still be running."},
      {"route_reopen",
       "The last session ended because the device switch did not recover; background tasks may "
       "still be running."},
      {"playback", "The last session ended on an error; background tasks may still be running."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    state->OpenSession();
    core::SpeechEvent failure = event(SpeechEventKind::Error);
    failure.FailureSource = c.source;
    // reportSpeechFailure returns an error whether or not the close was confirmed.
    EXPECT_TRUE(handle(failure));
    EXPECT_EQ(app->SpeechError(), c.text);
  }
}

// A Notice whose text equals echoDiagnostic is swallowed, so only the user-facing echo phrase
// shows. In the last case the cleared diagnostic lets a later notice through again.
TEST_F(BridgeTest, EchoFaultsAreToldInTheUsersWordsNotTheAudioLayers) {
  // The pipeline reports a change of echo cancellation, then the same words again as a notice.
  struct Case {
    const char* name;
    bool enabled;
    std::string diagnostic;
    std::string want;  // the one notice line, empty for none
  };
  const Case cases[] = {
      {"off after lost samples", false, "timeline: render callback reported lost samples",
       std::string(i18n::En().Speech.EchoOff)},
      {"started over after lost samples", true, "timeline: capture callback reported lost samples",
       std::string(i18n::En().Speech.EchoRestarted)},
      {"working again", true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::SpeechEvent status = event(SpeechEventKind::EchoStatus);
    status.EchoEnabled = c.enabled;
    status.Notice = c.diagnostic;
    EXPECT_FALSE(handle(status));
    if (!c.diagnostic.empty()) {
      core::SpeechEvent n = event(SpeechEventKind::Notice);
      n.Notice = c.diagnostic;
      EXPECT_FALSE(handle(n));
    }
    std::vector<std::string> want;
    if (!c.want.empty()) want.push_back(c.want);
    EXPECT_EQ(app->Notices(i18n::En()), want);
  }
  // Other notices still show as they come.
  core::SpeechEvent n = event(SpeechEventKind::Notice);
  n.Notice = "Dropped 2 online transcripts.";
  EXPECT_FALSE(handle(n));
  EXPECT_EQ(app->Notices(i18n::En()), std::vector<std::string>{"Dropped 2 online transcripts."});
}

// After the failure, the session opened next takes the notice, which is stored with its spaces and
// trimmed only by Notices. The order follows Notices: echo, notice, speech error, hotkey,
// diagnostics problem.
TEST_F(BridgeTest, NoticesComeInAFixedOrder) {
  // A failed sink shows its problem; the next record that succeeds clears it.
  sinkErr = qv::New("disk full");
  state->OpenSession();
  core::SpeechEvent failure = event(SpeechEventKind::Error);
  failure.FailureSource = "capture";
  EXPECT_TRUE(handle(failure));
  state->OpenSession();
  core::SpeechEvent n = event(SpeechEventKind::Notice);
  n.Notice = "  network slow  ";
  EXPECT_FALSE(handle(n));
  app->SetEchoStatus(false);
  app->SetHotkeyStatus("   ");  // white space only: skipped
  EXPECT_EQ(app->Notices(i18n::En()),
            (std::vector<std::string>{
                std::string(i18n::En().Speech.EchoOff), "network slow",
                "The last session ended on a recording error; background tasks may still be "
                "running.",
                "Voice failure records are unavailable; later errors may not be traceable."}));
  // The restart succeeds. captureRestart clears the notice because speechErrorGeneration is older
  // than the current session, and its successful record clears the sink's problem.
  sinkErr = nullptr;
  core::SpeechEvent change = event(SpeechEventKind::DeviceChanged);
  EXPECT_FALSE(handle(change));
  // The restart dropped the notice and the record cleared the sink's problem; the failure of
  // the earlier session stays on show until a session opens through the App.
  EXPECT_EQ(app->Notices(i18n::En()),
            (std::vector<std::string>{std::string(i18n::En().Speech.EchoOff),
                                      "The last session ended on a recording error; background "
                                      "tasks may still be running."}));
}

// Each row sets the echo state, hotkey text, a capture failure with or without a failed close, a
// failing sink, and a notice from the session opened after the failure. It then compares the whole
// Notices list.
TEST_F(BridgeTest, NoticeOrderTable) {
  const std::string ended =
      "The last session ended on a recording error; background tasks may still be running.";
  const std::string unconfirmed = "It is not confirmed that the microphone closed. Check it now.";
  const std::string echo(i18n::En().Speech.EchoOff);
  const std::string diag =
      "Voice failure records are unavailable; later errors may not be traceable.";
  struct Case {
    const char* name;
    bool echoOff;
    std::string hotkeyProblem;
    bool failure, closeFails, sinkFails;
    std::string noticeAfter;  // a notice of the session opened after the failure
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"nothing to show", false, "", false, false, false, "", {}},
      {"white space only", false, " \t ", false, false, false, " ", {}},
      {"echo, notice, shortcut",
       true,
       "Alt+V is taken",
       false,
       false,
       false,
       "slow network",
       {echo, "slow network", "Alt+V is taken"}},
      {"an ended session's error after the notice",
       true,
       "Alt+V is taken",
       true,
       false,
       false,
       "slow network",
       {echo, "slow network", ended, "Alt+V is taken"}},
      {"an unconfirmed close comes first, once",
       true,
       "Alt+V is taken",
       true,
       true,
       false,
       "slow network",
       {unconfirmed, echo, "slow network", "Alt+V is taken"}},
      {"the diagnostics problem comes last", false, "", true, false, true, "", {ended, diag}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // sinkErr is set before any record so the failure report in this row sees it.
    sinkErr = c.sinkFails ? qv::New("disk full") : Error();
    if (c.echoOff) app->SetEchoStatus(false);
    app->SetHotkeyStatus(c.hotkeyProblem);
    if (c.failure) {
      if (c.closeFails) {
        runner->errors["EndSession"] = qv::New("stuck");
        runner->onCall = [this](const std::string& what) {
          if (what == "EndSession") state->EndSession();
        };
      }
      core::SpeechEvent failure = event(SpeechEventKind::Error);
      failure.FailureSource = "capture";
      EXPECT_TRUE(handle(failure));
      // The notice is sent after this open, so it belongs to the current session and is kept.
      state->OpenSession();
    }
    if (!c.noticeAfter.empty()) {
      core::SpeechEvent n = event(SpeechEventKind::Notice);
      n.Notice = c.noticeAfter;
      EXPECT_FALSE(handle(n));
    }
    EXPECT_EQ(app->Notices(i18n::En()), c.want);
  }
}

// The line is kept only while voice 8 is the current dictation. The ID 7 line fails the ID check,
// voice ID 0 returns early, and the line sent after the mode change is dropped, so "Inserted"
// stays.
TEST_F(BridgeTest, TheDictationLineBelongsToTheCurrentDictation) {
  core::VoiceState v;
  v.ID = 8;
  v.Mode = core::VoiceMode::VoiceDictation;
  state->SetVoice(v);
  dictation::history::Record rec;
  rec.ID = "d8";
  app->SetDictationLineFor(8, "Inserted", false, rec);
  DictationFeedbackLine got = app->DictationFeedback();
  EXPECT_EQ(got.ID, 8u);
  EXPECT_EQ(got.Line, "Inserted");
  // At is taken from the swapped FakeClock when the line is stored.
  EXPECT_EQ(got.At, clock.Now());
  EXPECT_EQ(got.Repair.ID, "d8");

  app->SetDictationLineFor(7, "from an earlier dictation", true, rec);
  app->SetDictationLineFor(0, "no id", true, rec);
  v.Mode = core::VoiceMode::VoiceConversation;
  state->SetVoice(v);
  app->SetDictationLineFor(8, "not dictating any more", true, rec);
  EXPECT_EQ(app->DictationFeedback().Line, "Inserted");
}

}  // namespace
}  // namespace qv::desktop
