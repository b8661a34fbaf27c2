/*
 * Checks the voice-mode rules in two layers. A table drives decideVoice with hand-built voiceFacts
 * and each action, then compares the chosen voiceRequest and its error sentinel. Fixture tests run
 * whole commands through Host::ApplyVoice on voiceTest and read the results back from the shared
 * core::State snapshot, the fake speaker's recorded calls, the probe's microphone view, the played
 * cues and the collected timing lines. Each command carries the revision it was made for, read
 * from the state just before it runs. Sessions are told apart by generation numbers, and several
 * tests replace the session to check that work tied to an older generation is ignored.
 */
#include "internal/runtimehost/voice_modes.h"

#include <gtest/gtest.h>

#include "internal/base/gofmt.h"
#include "internal/core/errors.h"
#include "internal/i18n/messages.h"
#include "internal/runtimehost/host.h"
#include "internal/runtimehost/host_testing.h"
#include "internal/runtimehost/voice_testing.h"
#include "internal/testing/fake_clock.h"

namespace qv::runtimehost {
namespace {

using core::ConversationInput;
using core::ConversationTurn;
using core::VoiceAction;
using core::VoiceMode;

// Each row names a starting fact set and an action, and expects one request together with either
// no error or a specific sentinel. In every refusing row, voiceRequest::voiceRefused is paired
// with a busy, stale or muted sentinel.
TEST(DecideVoice, TableOfFactsAndActions) {
  // The default-constructed facts act as having no mode: the rows show that ending, muting,
  // switching the style and finishing from them are all stale.
  const voiceFacts idle{};
  voiceFacts conversation;
  conversation.mode = VoiceMode::VoiceConversation;
  voiceFacts recording;
  recording.mode = VoiceMode::VoiceDictation;
  recording.recording = true;
  // manual is a copy of conversation, so it keeps the conversation mode and changes only the input
  // style to push-to-talk.
  voiceFacts manual = conversation;
  manual.inputStyle = ConversationInput::ConversationManual;

  // with takes the facts by value, so each row's change acts on a copy and the base fact sets stay
  // unchanged for the later rows.
  auto with = [](voiceFacts f, auto change) {
    change(f);
    return f;
  };
  // A null pointer marks a row that expects success; a non-null pointer names the sentinel the
  // error must match.
  const Sentinel* none = nullptr;
  struct Case {
    std::string name;
    voiceFacts facts;
    VoiceAction action;
    voiceRequest want;
    const Sentinel* err;
  };
  // The rows fix a precedence. Finishing a recording dictation still goes through during teardown
  // or with a pending submission, but not while delivering. Push-to-talk accepts a held turn for
  // switching and beginning, while automatic input refuses it as busy.
  const std::vector<Case> cases = {
      {"start conversation", idle, VoiceAction::VoiceToggleConversation,
       voiceRequest::voiceStartConversation, none},
      {"toggle ends conversation", conversation, VoiceAction::VoiceToggleConversation,
       voiceRequest::voiceEndConversation, none},
      {"conversation while dictation records", recording, VoiceAction::VoiceToggleConversation,
       voiceRequest::voiceRefused, &core::ErrVoiceBusy},
      {"start dictation", idle, VoiceAction::VoiceToggleDictation,
       voiceRequest::voiceStartDictation, none},
      {"dictation from a conversation", conversation, VoiceAction::VoiceToggleDictation,
       voiceRequest::voiceStartDictation, none},
      {"toggle finishes the recording dictation", recording, VoiceAction::VoiceToggleDictation,
       voiceRequest::voiceFinishDictation, none},
      {"finish even while torn down", with(recording, [](voiceFacts& f) { f.tearingDown = true; }),
       VoiceAction::VoiceToggleDictation, voiceRequest::voiceFinishDictation, none},
      {"finish even with a submission",
       with(recording, [](voiceFacts& f) { f.submissionPending = true; }),
       VoiceAction::VoiceToggleDictation, voiceRequest::voiceFinishDictation, none},
      {"no finish while delivering", with(recording, [](voiceFacts& f) { f.delivering = true; }),
       VoiceAction::VoiceToggleDictation, voiceRequest::voiceRefused, &core::ErrVoiceBusy},
      {"no dictation while an utterance is pending",
       with(idle, [](voiceFacts& f) { f.pending = true; }), VoiceAction::VoiceToggleDictation,
       voiceRequest::voiceRefused, &core::ErrVoiceBusy},
      {"no dictation during a push-to-talk turn",
       with(manual, [](voiceFacts& f) { f.turnPhase = ConversationTurn::ConversationRecording; }),
       VoiceAction::VoiceToggleDictation, voiceRequest::voiceRefused, &core::ErrVoiceBusy},
      {"end conversation", conversation, VoiceAction::VoiceEndConversation,
       voiceRequest::voiceEndConversation, none},
      {"end without conversation", idle, VoiceAction::VoiceEndConversation,
       voiceRequest::voiceRefused, &core::ErrVoiceStale},
      {"end while starting", with(conversation, [](voiceFacts& f) { f.starting = true; }),
       VoiceAction::VoiceEndConversation, voiceRequest::voiceRefused, &core::ErrVoiceBusy},
      {"mute toggle", conversation, VoiceAction::VoiceToggleMute,
       voiceRequest::voiceToggleConversationMute, none},
      {"mute toggle without conversation", idle, VoiceAction::VoiceToggleMute,
       voiceRequest::voiceRefused, &core::ErrVoiceStale},
      {"mute toggle while switching", with(conversation, [](voiceFacts& f) { f.switching = true; }),
       VoiceAction::VoiceToggleMute, voiceRequest::voiceRefused, &core::ErrVoiceBusy},
      {"cancel the recording dictation", recording, VoiceAction::VoiceCancelDictation,
       voiceRequest::voiceCancelDictation, none},
      {"cancel dictation in conversation", conversation, VoiceAction::VoiceCancelDictation,
       voiceRequest::voiceRefused, &core::ErrVoiceStale},
      {"cancel becomes a processing cancel",
       with(idle,
            [](voiceFacts& f) {
              // Dictation mode with delivery under way and processing cancellable turns a
              // dictation cancel into a processing cancel instead of a refusal.
              f.mode = VoiceMode::VoiceDictation;
              f.delivering = true;
              f.canCancelProcessing = true;
            }),
       VoiceAction::VoiceCancelDictation, voiceRequest::voiceCancelProcessing, none},
      {"processing cancel not during teardown",
       with(idle,
            [](voiceFacts& f) {
              // The same cancellable processing is refused as busy once teardown has begun, here
              // with no delivery set.
              f.mode = VoiceMode::VoiceDictation;
              f.canCancelProcessing = true;
              f.tearingDown = true;
            }),
       VoiceAction::VoiceCancelDictation, voiceRequest::voiceRefused, &core::ErrVoiceBusy},
      {"style switch", conversation, VoiceAction::VoiceToggleConversationInput,
       voiceRequest::voiceToggleConversationInput, none},
      {"style switch with a held turn",
       with(conversation, [](voiceFacts& f) { f.holdPending = true; }),
       VoiceAction::VoiceToggleConversationInput, voiceRequest::voiceRefused, &core::ErrVoiceBusy},
      {"back to automatic with a held turn",
       with(manual, [](voiceFacts& f) { f.holdPending = true; }),
       VoiceAction::VoiceToggleConversationInput, voiceRequest::voiceToggleConversationInput, none},
      {"style switch without conversation", idle, VoiceAction::VoiceToggleConversationInput,
       voiceRequest::voiceRefused, &core::ErrVoiceStale},
      {"begin in automatic with a held turn",
       with(conversation, [](voiceFacts& f) { f.holdPending = true; }),
       VoiceAction::VoiceBeginConversationInput, voiceRequest::voiceRefused, &core::ErrVoiceBusy},
      {"begin in push-to-talk with a held turn",
       with(manual, [](voiceFacts& f) { f.holdPending = true; }),
       VoiceAction::VoiceBeginConversationInput, voiceRequest::voiceBeginConversationInput, none},
      {"begin while muted", with(manual, [](voiceFacts& f) { f.userMuted = true; }),
       VoiceAction::VoiceBeginConversationInput, voiceRequest::voiceRefused,
       &errConversationInputMuted},
      {"begin with a submission pending",
       with(manual, [](voiceFacts& f) { f.submissionPending = true; }),
       VoiceAction::VoiceBeginConversationInput, voiceRequest::voiceRefused, &core::ErrVoiceBusy},
      {"finish a recording turn",
       with(manual, [](voiceFacts& f) { f.turnPhase = ConversationTurn::ConversationRecording; }),
       VoiceAction::VoiceFinishConversationInput, voiceRequest::voiceFinishConversationInput, none},
      {"finish a finishing turn",
       with(manual, [](voiceFacts& f) { f.turnPhase = ConversationTurn::ConversationFinishing; }),
       VoiceAction::VoiceFinishConversationInput, voiceRequest::voiceRefused, &core::ErrVoiceBusy},
      {"finish a starting turn",
       with(manual, [](voiceFacts& f) { f.turnPhase = ConversationTurn::ConversationStarting; }),
       VoiceAction::VoiceFinishConversationInput, voiceRequest::voiceRefused, &core::ErrVoiceStale},
      {"finish in automatic", conversation, VoiceAction::VoiceFinishConversationInput,
       voiceRequest::voiceRefused, &core::ErrVoiceStale},
      {"cancel a starting turn",
       with(manual, [](voiceFacts& f) { f.turnPhase = ConversationTurn::ConversationStarting; }),
       VoiceAction::VoiceCancelConversationInput, voiceRequest::voiceCancelConversationInput, none},
      {"cancel without a turn", manual, VoiceAction::VoiceCancelConversationInput,
       voiceRequest::voiceRefused, &core::ErrVoiceStale},
      {"unknown action", conversation, static_cast<VoiceAction>(42), voiceRequest::voiceRefused,
       &core::ErrVoiceStale},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE attaches the row's name to any failure, since all rows share the same EXPECT
    // lines.
    SCOPED_TRACE(c.name);
    auto [request, err] = decideVoice(c.facts, c.action);
    EXPECT_EQ(request, c.want);
    if (c.err) {
      // Is matches the sentinel instead of comparing text; the streamed message shows the actual
      // error text, or "no error" when decideVoice returned none.
      EXPECT_TRUE(Is(err, *c.err)) << (err ? err.Text() : "no error");
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
  }
}

// decideDictationStart is the start without a command: with conversation mode, a held turn and the
// user mute all set, it still starts dictation, and only the pending flag makes it busy.
TEST(DecideVoice, DictationStartWithoutACommandIgnoresModeHoldAndMute) {
  voiceFacts f;
  f.mode = VoiceMode::VoiceConversation;
  f.holdPending = true;
  f.userMuted = true;
  EXPECT_EQ(decideDictationStart(f).first, voiceRequest::voiceStartDictation);
  f.pending = true;
  EXPECT_TRUE(Is(decideDictationStart(f).second, core::ErrVoiceBusy));
}

// A command whose ExpectedRevision is one behind the current revision is rejected with the stale
// text, and neither the voice state nor the mute flag moves.
TEST_F(voiceTest, StaleRevisionChangesNothing) {
  ASSERT_FALSE(apply(VoiceAction::VoiceToggleConversation));
  const core::Snapshot before = state->Snapshot();
  // The revision must be positive after the start so that subtracting one cannot wrap the unsigned
  // value.
  ASSERT_GT(before.Voice.Revision, 0u);
  Error err = host->ApplyVoice(
      {.Action = VoiceAction::VoiceToggleMute, .ExpectedRevision = before.Voice.Revision - 1});
  EXPECT_EQ(err.Text(), "voice request is stale");
  EXPECT_EQ(state->Snapshot().Voice, before.Voice);
  EXPECT_EQ(state->Snapshot().Muted, before.Muted);
}

TEST_F(voiceTest, AutomaticStartOpensTheSessionMutedThenUnmutesAndPlaysItsCue) {
  // The start reserves the next revision, so it is predicted as one past the current value before
  // the command runs.
  const uint64_t reserved = revision() + 1;
  ASSERT_FALSE(apply(VoiceAction::VoiceToggleConversation));
  const core::Snapshot snap = state->Snapshot();
  EXPECT_TRUE(snap.SessionOpen);
  EXPECT_FALSE(snap.Muted);
  // The speaker sees a mute, the session start with the new generation, then an unmute, in that
  // order, so the session opens with the microphone closed.
  EXPECT_EQ(speaker->callsCopy(),
            (std::vector<std::string>{"set_muted:true", "start:" + std::to_string(snap.Generation),
                                      "set_muted:false"}));
  EXPECT_EQ(snap.Voice.Mode, VoiceMode::VoiceConversation);
  EXPECT_FALSE(snap.Voice.Busy);
  EXPECT_EQ(snap.Voice.Since, clock.Now());
  // Ready keeps the reservation's revision, so a command made for it is current.
  EXPECT_EQ(snap.Voice.Revision, reserved);
  EXPECT_TRUE(probe->startCueRequested());
  EXPECT_TRUE(played(earcon::Kind::Dictate));
  const std::vector<std::string> got = timingLines();
  ASSERT_EQ(got.size(), 1u);
  // One timing line marks the ready stage. The fake clock has not moved, so elapsed_ms is 0 and
  // at_ms is the clock's Unix nanoseconds divided by 1,000,000.
  EXPECT_EQ(got[0], Sprintf("timing: conversation id=%d stage=ready at_ms=%d elapsed_ms=0 ok=true",
                            snap.Voice.ID, UnixNano(clock.Now()) / 1000000));
  EXPECT_FALSE(host->SpeechSuppressed());
  // The mute made for the reserved revision succeeds and turns the user flag on.
  EXPECT_FALSE(
      host->ApplyVoice({.Action = VoiceAction::VoiceToggleMute, .ExpectedRevision = reserved}));
  EXPECT_TRUE(state->Snapshot().Muted);
}

// After a push-to-talk start, the user's mute flag stays false while the speaker's last call keeps
// the device muted, and neither the start cue nor a timing line is produced.
TEST_F(voiceTest, PushToTalkStartStaysMutedAndSilent) {
  probe->setInputStyle(ConversationInput::ConversationManual);
  ASSERT_FALSE(apply(VoiceAction::VoiceToggleConversation));
  const core::Snapshot snap = state->Snapshot();
  EXPECT_EQ(snap.Voice.Mode, VoiceMode::VoiceConversation);
  EXPECT_FALSE(snap.Muted) << "the user's flag is unmuted";
  EXPECT_EQ(speaker->callsCopy().back(), "set_muted:true") << "the device stays closed";
  EXPECT_FALSE(probe->startCueRequested());
  EXPECT_TRUE(timingLines().empty());
}

TEST_F(voiceTest, SessionEndedDuringTheLaunchIsStaleAndTheModeReturnsToNone) {
  ASSERT_FALSE(host->OpenSession());
  // The session is replaced while the launch opens the microphone.
  {
    // The hook is set under speaker->mu, the same lock taken below when the speaker's error hooks
    // are set.
    std::lock_guard<std::mutex> lock(speaker->mu);
    // The hook acts only on unmute, so the session is swapped after the muted start but before the
    // microphone opens; the start then finds its generation gone.
    speaker->onSetMuted = [this](bool muted) {
      if (muted) return;
      state->EndSession();
      state->OpenSession();
    };
  }
  Error err = apply(VoiceAction::VoiceToggleConversation);
  EXPECT_EQ(err.Text(), "voice request is stale");
  const core::Snapshot snap = state->Snapshot();
  // After the stale result the mode is back to none, the voice is not busy, the mute is restored
  // and the microphone view shows no start in progress.
  EXPECT_EQ(snap.Voice.Mode, VoiceMode::VoiceNone);
  EXPECT_FALSE(snap.Voice.Busy);
  EXPECT_TRUE(snap.Muted) << "the voice input is closed again";
  EXPECT_EQ(probe->mic().mode, VoiceMode::VoiceNone);
  EXPECT_FALSE(probe->mic().starting);
  EXPECT_FALSE(probe->startCueRequested());
}

TEST_F(voiceTest, ReservedStartOutlivesATeardownOfTheVoice) {
  // prepare reserves the start and leaves the voice busy without carrying it out; runPlan carries
  // it out later.
  Result<voicePlan> first = probe->prepare(
      {.Action = VoiceAction::VoiceToggleConversation, .ExpectedRevision = revision()});
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(state->Snapshot().Voice.Busy);
  // A dictation start without a command takes no notice of a reservation's mode, but the
  // reservation's busy flag refuses it; a teardown's close of the voice keeps a reservation.
  EXPECT_TRUE(Is(host->StartDictation(), core::ErrVoiceBusy));
  // A teardown followed by closeVoice for the current generation leaves the reservation in place:
  // the microphone still reports starting, and the plan then completes into conversation mode.
  probe->beginVoiceTeardown();
  probe->closeVoice(state->Snapshot().Generation);
  EXPECT_TRUE(probe->mic().starting);
  EXPECT_TRUE(state->Snapshot().Voice.Busy) << "a reserved start is still under way";
  ASSERT_FALSE(probe->runPlan(*first));
  EXPECT_EQ(state->Snapshot().Voice.Mode, VoiceMode::VoiceConversation);
  EXPECT_FALSE(state->Snapshot().Voice.Busy);
}

TEST_F(voiceTest, FailedSessionOpenAbandonsTheStart) {
  {
    std::lock_guard<std::mutex> lock(speaker->mu);
    // With the session start failing, the host returns that error unchanged and rolls back to no
    // session, muted, no mode and not busy.
    speaker->startErr = qv::New("speech: no device");
  }
  Error err = apply(VoiceAction::VoiceToggleConversation);
  EXPECT_EQ(err.Text(), "speech: no device");
  const core::Snapshot snap = state->Snapshot();
  EXPECT_FALSE(snap.SessionOpen);
  EXPECT_TRUE(snap.Muted);
  EXPECT_EQ(snap.Voice.Mode, VoiceMode::VoiceNone);
  EXPECT_FALSE(snap.Voice.Busy);
}

TEST_F(voiceTest, EndingTheConversationKeepsTheSessionOpenAndMuted) {
  ASSERT_FALSE(apply(VoiceAction::VoiceToggleConversation));
  // The conversation is switched to push-to-talk before it ends, so the test can check that ending
  // resets the input style for the next start.
  ASSERT_FALSE(apply(VoiceAction::VoiceToggleConversationInput));
  ASSERT_EQ(state->Snapshot().Voice.ConversationInput, ConversationInput::ConversationManual);
  // gen is kept to show that ending the conversation neither closes nor replaces the session.
  const uint64_t gen = state->Snapshot().Generation;
  ASSERT_FALSE(apply(VoiceAction::VoiceEndConversation));
  core::Snapshot snap = state->Snapshot();
  EXPECT_TRUE(snap.SessionOpen);
  EXPECT_EQ(snap.Generation, gen);
  EXPECT_TRUE(snap.Muted);
  EXPECT_EQ(snap.Voice.Mode, VoiceMode::VoiceNone);
  // Ending stops speech, and with no mode left, speech is suppressed.
  EXPECT_TRUE(speaker->called("stop_speaking"));
  EXPECT_TRUE(host->SpeechSuppressed());
  // The next conversation starts in the automatic style.
  ASSERT_FALSE(apply(VoiceAction::VoiceToggleConversation));
  snap = state->Snapshot();
  EXPECT_EQ(snap.Voice.ConversationInput, ConversationInput::ConversationAutomatic);
  EXPECT_FALSE(snap.Muted);
  EXPECT_EQ(snap.Generation, gen) << "the open session is reused";
}

TEST_F(voiceTest, MuteToggleInPushToTalkKeepsTheDeviceClosed) {
  ASSERT_FALSE(apply(VoiceAction::VoiceToggleConversation));
  ASSERT_FALSE(apply(VoiceAction::VoiceToggleConversationInput));
  // In push-to-talk, muting sets the user flag and clears Since. Unmuting three fake seconds later
  // sets Since to the new time, while the speaker's last call still keeps the device muted.
  ASSERT_FALSE(apply(VoiceAction::VoiceToggleMute));
  EXPECT_TRUE(state->Snapshot().Muted);
  EXPECT_EQ(state->Snapshot().Voice.Since, Time{});
  clock.Advance(seconds(3));
  ASSERT_FALSE(apply(VoiceAction::VoiceToggleMute));
  const core::Snapshot snap = state->Snapshot();
  EXPECT_FALSE(snap.Muted);
  EXPECT_EQ(speaker->callsCopy().back(), "set_muted:true");
  EXPECT_EQ(snap.Voice.Since, clock.Now());
  EXPECT_FALSE(snap.Voice.Busy);
}

TEST_F(voiceTest, FailedMuteToggleKeepsTheConversationWithTheWindowClosed) {
  ASSERT_FALSE(apply(VoiceAction::VoiceToggleConversation));
  {
    std::lock_guard<std::mutex> lock(speaker->mu);
    // With the device mute failing, the toggle returns that error, yet it keeps conversation mode,
    // clears Since and reports muted.
    speaker->setMutedErr = qv::New("audio: device gone");
  }
  Error err = apply(VoiceAction::VoiceToggleMute);
  EXPECT_EQ(err.Text(), "audio: device gone");
  const core::Snapshot snap = state->Snapshot();
  EXPECT_EQ(snap.Voice.Mode, VoiceMode::VoiceConversation);
  EXPECT_FALSE(snap.Voice.Busy);
  EXPECT_EQ(snap.Voice.Since, Time{});
  EXPECT_TRUE(snap.Muted) << "a failed device mute still counts as muted";
}

// Speech is suppressed with no mode, allowed in an idle conversation, suppressed again while the
// fake lane is active, and suppressed after the conversation ends.
TEST_F(voiceTest, SpeechSuppressedOutsideAnIdleConversation) {
  EXPECT_TRUE(host->SpeechSuppressed()) << "no mode";
  ASSERT_FALSE(apply(VoiceAction::VoiceToggleConversation));
  EXPECT_FALSE(host->SpeechSuppressed()) << "idle conversation";
  lane->active = true;
  EXPECT_TRUE(host->SpeechSuppressed()) << "the lane records";
  lane->active = false;
  ASSERT_FALSE(apply(VoiceAction::VoiceEndConversation));
  EXPECT_TRUE(host->SpeechSuppressed());
}

TEST_F(voiceTest, SpokenEndOfAnOlderGenerationIsIgnored) {
  ASSERT_FALSE(apply(VoiceAction::VoiceToggleConversation));
  const uint64_t old = state->Snapshot().Generation;
  ASSERT_FALSE(host->EndSession());
  ASSERT_FALSE(apply(VoiceAction::VoiceToggleConversation));
  const uint64_t current = state->Snapshot().Generation;
  ASSERT_NE(old, current);
  // An end command for the older generation must leave the newer session and its conversation as
  // they are; only the command for the current generation closes them.
  EXPECT_FALSE(probe->endSessionCommand(old));
  core::Snapshot snap = state->Snapshot();
  EXPECT_TRUE(snap.SessionOpen);
  EXPECT_EQ(snap.Generation, current);
  EXPECT_EQ(snap.Voice.Mode, VoiceMode::VoiceConversation);
  EXPECT_FALSE(probe->mic().tearingDown) << "the teardown mark is withdrawn";
  // The mute toggle uses a fresh revision, so its success shows that the ignored end left the
  // voice neither busy nor torn down.
  EXPECT_FALSE(apply(VoiceAction::VoiceToggleMute)) << "the voice is not left busy";

  EXPECT_FALSE(probe->endSessionCommand(current));
  snap = state->Snapshot();
  EXPECT_FALSE(snap.SessionOpen);
  EXPECT_EQ(snap.Voice.Mode, VoiceMode::VoiceNone);
  EXPECT_TRUE(snap.Muted);
}

TEST_F(voiceTest, CloseVoiceOfAnOlderSessionOnlyClearsTheTeardownMark) {
  ASSERT_FALSE(apply(VoiceAction::VoiceToggleConversation));
  const core::VoiceState before = state->Snapshot().Voice;
  probe->beginVoiceTeardown();
  // While the teardown mark is set, a mute toggle is refused as busy.
  EXPECT_TRUE(Is(apply(VoiceAction::VoiceToggleMute), core::ErrVoiceBusy));
  // closeVoice for a generation one below the current one only withdraws the teardown mark; the
  // mode and the revision stay as they were.
  probe->closeVoice(state->Snapshot().Generation - 1);
  EXPECT_FALSE(probe->mic().tearingDown);
  EXPECT_EQ(state->Snapshot().Voice.Mode, VoiceMode::VoiceConversation);
  EXPECT_EQ(state->Snapshot().Voice.Revision, before.Revision);
}

TEST_F(voiceTest, IdsAndRevisionsContinueFromTheState) {
  core::VoiceState seeded;
  seeded.ID = 40;
  seeded.Revision = 90;
  // Seeding ID 40 and revision 90 shows that a start continues from the state's counters, giving
  // 41 and 91.
  state->SetVoice(seeded);
  ASSERT_FALSE(apply(VoiceAction::VoiceToggleConversation));
  EXPECT_EQ(state->Snapshot().Voice.ID, 41u);
  EXPECT_EQ(state->Snapshot().Voice.Revision, 91u);
}

}  // namespace
}  // namespace qv::runtimehost
