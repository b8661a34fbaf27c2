/*
 * Tests how the shell handles voice requests: which failure sentence a refused voice action gets,
 * a refusal shown at once without reaching the worker, when the microphone permission is asked,
 * the pending-permission mark being cleared on every outcome, and what happens without a runner or
 * with a full queue. The fixture's `ui` runs code on the UI side. `runner` records the worker's
 * calls as text and can be told to fail one. A `Gate` holds the worker or the permission callback
 * still so the test can inspect the state in between.
 */
#include <gtest/gtest.h>

#include "internal/core/errors.h"
#include "internal/desktop/shell_fixture_test.h"

namespace qv::desktop {
namespace {

using core::VoiceAction;

// Wraps a voice action in a controlVoice shell action, the form that voiceFailureText and
// enqueueVoice take.
action voice(VoiceAction a) {
  action v;
  v.kind = actionKind::controlVoice;
  v.voice.Action = a;
  return v;
}

TEST(VoiceFailureText, Table) {
  const i18n::Messages& m = i18n::En();
  struct Case {
    const char* name;
    action v;
    Error err;
    std::string_view want;
  };
  // A non-voice action, to show that the voice sentences apply only to controlVoice actions.
  action other;
  other.kind = actionKind::openSession;
  // The cases show the rules: no error gives empty text; ending a conversation reads the stop text
  // whatever the error; busy is recognised through a wrapping layer; any other error, and any
  // error on another action kind, falls back to the no-capture text.
  Case cases[] = {
      {"no failure", voice(VoiceAction::VoiceEndConversation), nullptr, ""},
      {"ending always reads the stop text", voice(VoiceAction::VoiceEndConversation),
       Error(core::ErrVoiceBusy), m.VoiceStrip.StopFailed},
      {"busy through wrapping", voice(VoiceAction::VoiceToggleDictation),
       Wrap(Error(core::ErrVoiceBusy), "host"), m.VoiceStrip.Busy},
      {"stale", voice(VoiceAction::VoiceToggleMute), Error(core::ErrVoiceStale),
       m.VoiceStrip.Stale},
      {"anything else", voice(VoiceAction::VoiceToggleConversation), qv::New("audio: denied"),
       m.Dictation.NoCapture},
      {"busy of another kind", other, Error(core::ErrVoiceBusy), m.Dictation.NoCapture},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(voiceFailureText(m, c.v, c.err), c.want);
  }
}

TEST_F(ShellTest, ARefusedRequestShowsAtOnceAndNeverReachesTheWorker) {
  // A dictation still in its polishing phase keeps the voice busy, so a new toggle is refused up
  // front.
  core::VoiceState v = voiceState(core::VoiceMode::VoiceDictation, 5, true);
  state->OpenSession();
  state->SetVoicePhase(v, "polishing");
  Start();
  ui([&] {
    platform.shortcuts.Press("Ctrl+Alt+D");
    // The busy text appears within the same UI callback as the key press, stamped with the fixture
    // clock's current time.
    EXPECT_EQ(sh->voiceErr, En().VoiceStrip.Busy);
    EXPECT_EQ(sh->voiceErrAt, clock.Now());
  });
  ui([&] { sh->requestVoice(VoiceAction::VoiceToggleMute); });
  // Neither the shortcut nor the mute request reached the runner.
  EXPECT_TRUE(runner->Calls().empty());
}

TEST_F(ShellTest, MuteAndEndNeverAskForTheMicrophone) {
  std::atomic<int> asked{0};
  // Counts permission asks; returning null grants them.
  sh->microphonePermission = [&]() -> Error {
    ++asked;
    return nullptr;
  };
  state->OpenSession();
  state->SetVoice(voiceState(core::VoiceMode::VoiceConversation, 3));
  Start();
  ui([&] { sh->requestVoice(VoiceAction::VoiceToggleMute); });
  EXPECT_TRUE(runner->WaitFor("ApplyVoice 4@3"));
  ui([&] { sh->requestVoice(VoiceAction::VoiceEndConversation); });
  EXPECT_TRUE(runner->WaitFor("ApplyVoice 3@3"));
  // Mute and end went through the runner without asking for permission.
  EXPECT_EQ(asked, 0);
  ui([&] { sh->requestVoice(VoiceAction::VoiceBeginConversationInput); });
  EXPECT_TRUE(runner->WaitFor("ApplyVoice 7@3"));
  EXPECT_EQ(asked, 1) << "beginning a manual turn opens the microphone";
}

TEST_F(ShellTest, ThePermissionMarkIsClearedOnEveryPath) {
  struct Case {
    const char* name;
    Error permission;
    Error perform;
    bool denied;
    std::string_view voiceErr;
  };
  Case cases[] = {
      {"granted and performed", nullptr, nullptr, false, ""},
      {"refused permission", qv::New("audio: microphone access denied"), nullptr, true,
       En().Dictation.NoCapture},
      {"stale at the host", nullptr, Error(core::ErrVoiceStale), false, En().VoiceStrip.Stale},
  };
  state->SetReady(true);
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh gate per case keeps the permission callback blocked until the checks below have run.
    Gate gate;
    Error perm = c.permission;
    sh->microphonePermission = [&gate, perm]() -> Error {
      gate.Wait();
      return perm;
    };
    {
      // The worker shares the runner's call list and error table, so both are reset under its
      // mutex.
      std::lock_guard<std::mutex> lock(runner->mu);
      runner->calls.clear();
      // Makes the host's apply fail with this case's error, or succeed when it is null.
      runner->errors["ApplyVoice 1@0"] = c.perform;
    }
    ui([&] { sh->requestVoice(VoiceAction::VoiceToggleConversation); });
    // The worker is now inside the permission callback, so the mark must be showing.
    gate.AwaitReached();
    ui([&] {
      EXPECT_TRUE(sh->permissionPending);
      sh->errText.clear();  // the previous case's failure
      sh->tick();
      EXPECT_EQ(platform.Tray()->tooltip, "Quenlith Voice · Waiting for permission");
    });
    gate.Open();
    // Polls from the test thread, reading the flag on the UI side each time, until the worker's
    // answer clears the mark.
    ASSERT_TRUE(Eventually([&] {
      bool pending = true;
      ui([&] { pending = sh->permissionPending; });
      return !pending;
    }));
    ui([&] {
      EXPECT_EQ(sh->permissionDenied, c.denied);
      EXPECT_EQ(sh->voiceErr, c.voiceErr);
    });
    // A refused permission stops before the runner; otherwise exactly one apply is made, whether
    // it fails or not.
    EXPECT_EQ(runner->Calls().size(), c.permission ? 0u : 1u);
  }
}

TEST_F(ShellTest, WithoutARunnerARequestDoesNothing) {
  app->SetRunnerWithASRRoute(nullptr, nullptr);
  std::atomic<int> asked{0};
  sh->microphonePermission = [&]() -> Error {
    ++asked;
    return nullptr;
  };
  Start();
  ui([&] {
    sh->requestVoice(VoiceAction::VoiceToggleDictation);
    EXPECT_FALSE(sh->permissionPending) << "nothing is marked without a runner";
  });
  std::atomic<bool> drained{false};
  ASSERT_TRUE(sh->enqueue([&]() -> Error {  // runs behind the request
    drained = true;
    return nullptr;
  }));
  // Once the later task has run, the request queued ahead of it has been handled, so the checks
  // below see its final effect.
  ASSERT_TRUE(Eventually([&] { return drained.load(); }));
  ui([&] {
    EXPECT_FALSE(sh->permissionPending);
    EXPECT_TRUE(sh->voiceErr.empty());
  });
  EXPECT_EQ(asked, 0);
}

TEST_F(ShellTest, AFullQueueTakesBackTheWaitingNotice) {
  Start();
  Gate gate;
  // Holds the worker at the gate so that queued tasks pile up behind it.
  ASSERT_TRUE(sh->enqueue([&]() -> Error {
    gate.Wait();
    return nullptr;
  }));
  gate.AwaitReached();
  // Four more tasks queue behind the held one; after them the queue refuses the voice request
  // below.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(sh->enqueue([] { return Error(); }));
  ui([&] {
    EXPECT_FALSE(sh->enqueueVoice(voice(VoiceAction::VoiceToggleConversation)));
    EXPECT_FALSE(sh->permissionPending) << "the mark made for the refused request is undone";
    EXPECT_EQ(sh->errText, En().Panel.ErrorBusy);
  });
  gate.Open();
  Stop();  // the worker leaves the gate before it goes
}

}  // namespace
}  // namespace qv::desktop
