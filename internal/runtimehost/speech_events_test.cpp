/*
 * Drives Host::HandleSpeechEvent with hand-built start, final and overflow events on a fake clock
 * and checks what lands in the transcript, the hearing flag, the fake speaker and the dictation
 * lane. The fixture opens a session in conversation mode with an input window opened 30 s back, so
 * a default final that started 2 s ago falls inside it. Derived fixtures add the turn hold or a
 * consent store with a spoken confirmation. Two table tests at the end call heardAnchor and the
 * utterance filters directly.
 */
#include <gtest/gtest.h>

#include "internal/i18n/messages.h"
#include "internal/runtimehost/host.h"
#include "internal/runtimehost/host_testing.h"
#include "internal/runtimehost/utterances/filters.h"
#include "internal/security/consent.h"
#include "internal/testing/fake_clock.h"

namespace qv::runtimehost {
namespace {

using core::SpeechEvent;
using core::SpeechEventKind;
using core::VoiceMode;

// With no agent passed to New, every accepted turn ends with this line after the user's own line.
const std::string noModelLines = "system: Failed: the model is not connected yet";

class speechEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::shared_ptr<core::State>(core::NewState());
    speaker = std::make_shared<fakeSpeaker>(state);
    // The first argument is null, which is why turns reach the no-model reply instead of an agent.
    host = New(nullptr, state, speaker, clock);
    host->ConfigureLocalization(i18n::NewCurrent("en"));
    probe = std::make_unique<hostProbe>(*host);
    ASSERT_FALSE(host->OpenSession());
    gen = state->Snapshot().Generation;
    // Thirty seconds back leaves room for finals that start two seconds before now, and for cases
    // that start just before the window.
    windowAt = clock.Now() - seconds(30);
    probe->setVoice(VoiceMode::VoiceConversation, windowAt);
  }

  // A start event carries no text or times; only its generation and segment matter to speechStart
  // and the gate.
  SpeechEvent start(uint64_t segment) {
    SpeechEvent ev;
    ev.Kind = SpeechEventKind::SpeechStart;
    ev.Generation = gen;
    ev.Recognition.Generation = gen;
    ev.Recognition.SegmentID = segment;
    return ev;
  }

  // Times come from the fake clock at call time: started 2 s ago, ended 1 s ago, complete, with a
  // speech score of 0.9 well above the 0.1 cut.
  SpeechEvent final(uint64_t segment, std::string text) {
    SpeechEvent ev;
    ev.Kind = SpeechEventKind::Final;
    ev.Generation = gen;
    core::Recognition& r = ev.Recognition;
    r.Generation = gen;
    r.SegmentID = segment;
    r.Text = std::move(text);
    r.StartedAt = clock.Now() - seconds(2);
    r.EndedAt = clock.Now() - seconds(1);
    r.Complete = true;
    r.Evidence = {.Available = true, .Speech = 0.9f};
    return ev;
  }

  std::vector<std::string> lines() { return transcriptLines(*state); }

  testing::FakeClock clock;
  std::shared_ptr<core::State> state;
  std::shared_ptr<fakeSpeaker> speaker;
  std::unique_ptr<Host> host;
  std::unique_ptr<hostProbe> probe;
  uint64_t gen = 0;
  Time windowAt;
};

// Without a hold every accepted final goes straight to turn input: the user's line, then (no
// agent configured) the no-model line and notice.
TEST_F(speechEventsTest, WithoutHoldFinalGoesStraightToInput) {
  // The surrounding blanks are trimmed before the text becomes the user's line.
  EXPECT_FALSE(host->HandleSpeechEvent(final(1, "  tell me a story  ")));
  EXPECT_EQ(lines(), (std::vector<std::string>{"user: tell me a story", noModelLines}));
  EXPECT_EQ(speaker->spokenCopy(), std::vector<std::string>{std::string(i18n::En().Local.NoModel)});
  // Hearing is set to holdPending after the final, and with no hold that is false.
  EXPECT_FALSE(state->Snapshot().Hearing);
}

// Every drop returns success and changes nothing the user sees; hearing, turned on when the
// utterance began, is off again once its final is dropped.
TEST_F(speechEventsTest, DropsAreSilent) {
  struct Case {
    std::string name;
    std::function<void(SpeechEvent&)> edit;
  };
  // Each edit is applied to both the start and the final of one segment, so a case that lets the
  // start through still turns hearing on before its final drops it.
  const Case cases[] = {
      {"older generation", [&](SpeechEvent& e) { e.Generation = gen - 1; }},
      {"start time unknown", [](SpeechEvent& e) { e.Recognition.StartedAt = Time{}; }},
      {"started before the window",
       [&](SpeechEvent& e) { e.Recognition.StartedAt = windowAt - seconds(1); }},
      {"incomplete", [](SpeechEvent& e) { e.Recognition.Complete = false; }},
      {"only blanks", [](SpeechEvent& e) { e.Recognition.Text = "   "; }},
      {"only punctuation", [](SpeechEvent& e) { e.Recognition.Text = "。，！ ?…"; }},
      {"score 0.09", [](SpeechEvent& e) { e.Recognition.Evidence.Speech = 0.09f; }},
  };
  // A fresh segment per case keeps the gate from rejecting later cases as repeats.
  uint64_t segment = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpeechEvent began = start(segment);
    c.edit(began);
    EXPECT_FALSE(host->HandleSpeechEvent(began));
    SpeechEvent ev = final(segment++, "what is the plan");
    c.edit(ev);
    EXPECT_FALSE(host->HandleSpeechEvent(ev));
    EXPECT_TRUE(lines().empty());
    EXPECT_FALSE(state->Snapshot().Hearing);
  }
  // A score of exactly 0.1 is speech.
  SpeechEvent ok = final(segment++, "what is the plan");
  // Together with the 0.09 case this pins the boundary: 0.09 is dropped, 0.1 is taken.
  ok.Recognition.Evidence.Speech = 0.1f;
  EXPECT_FALSE(host->HandleSpeechEvent(ok));
  EXPECT_EQ(lines().front(), "user: what is the plan");
}

TEST_F(speechEventsTest, DuplicateSegmentIsDroppedByTheGate) {
  // Segment 4 repeated and then the lower segment 3 are both expected to be refused by the gate
  // after 4 settled.
  EXPECT_FALSE(host->HandleSpeechEvent(final(4, "first")));
  EXPECT_FALSE(host->HandleSpeechEvent(final(4, "second")));
  EXPECT_FALSE(host->HandleSpeechEvent(final(3, "third")));
  std::vector<std::string> got = lines();
  EXPECT_EQ(got.front(), "user: first");
  for (const std::string& l : got) {
    EXPECT_EQ(l.find("second"), std::string::npos);
    EXPECT_EQ(l.find("third"), std::string::npos);
  }
}

TEST_F(speechEventsTest, GuardNoticeOncePerSession) {
  const std::string notice = "system: " + std::string(i18n::En().Speech.GuardOff);
  auto noEvidence = [&](uint64_t seg) {
    SpeechEvent ev = final(seg, "hello there");
    // Empty evidence means Available is false; the utterance is still taken, but the first one
    // shows the guard notice.
    ev.Recognition.Evidence = {};
    return ev;
  };
  EXPECT_FALSE(host->HandleSpeechEvent(noEvidence(1)));
  EXPECT_FALSE(host->HandleSpeechEvent(noEvidence(2)));
  int shown = 0;
  for (const std::string& l : lines()) shown += l == notice;
  EXPECT_EQ(shown, 1);
  // The notice comes first because handleFinal writes it before the speech filter and turn input
  // run.
  EXPECT_EQ(lines()[0], notice);
  EXPECT_EQ(lines()[1], "user: hello there");

  // A new session shows it again.
  state->EndSession();
  ASSERT_FALSE(host->OpenSession());
  // Opening a session clears the once-per-session flag.
  EXPECT_FALSE(probe->guardNoticeShown());
  // The new session has a new generation, so events must carry it or they are ignored.
  gen = state->Snapshot().Generation;
  state->ClearTranscript();
  EXPECT_FALSE(host->HandleSpeechEvent(noEvidence(1)));
  EXPECT_EQ(lines()[0], notice);
}

TEST_F(speechEventsTest, BackchannelOverTheAssistantIsDropped) {
  struct Case {
    std::string text;
    bool dropped;
  };
  // The cases show the backchannel check is case-sensitive and bounded in length: lowercase "ok"
  // is dropped but "OK" is not, and six repeats of the character pass where seven do not.
  const Case cases[] = {
      {"嗯嗯嗯", true},          {"ok", true},     {"OK", false},
      {"嗯嗯嗯嗯嗯嗯嗯", false}, {"好的。", true}, {"what now", false},
  };
  uint64_t segment = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    state->ClearTranscript();
    // Speaking is on when the start arrives, so the gate marks the segment as a candidate that
    // began over the assistant.
    state->BeginSpeech();  // the assistant speaks
    ASSERT_FALSE(host->HandleSpeechEvent(start(segment)));
    EXPECT_FALSE(host->HandleSpeechEvent(final(segment++, c.text)));
    bool wrote = !lines().empty() && lines().front() == "user: " + c.text;
    EXPECT_EQ(wrote, !c.dropped);
  }
}

TEST_F(speechEventsTest, StopWordOverTheAssistantStopsAndIsConsumed) {
  state->BeginSpeech();
  ASSERT_FALSE(host->HandleSpeechEvent(start(1)));
  // A stop word over the assistant stops speech and returns before turn input, so no user line is
  // written.
  EXPECT_FALSE(host->HandleSpeechEvent(final(1, "wait")));
  EXPECT_TRUE(speaker->called("stop_speaking"));
  EXPECT_FALSE(state->Snapshot().Speaking);
  EXPECT_TRUE(lines().empty());
}

TEST_F(speechEventsTest, QuestionOverTheAssistantStopsThenGoesOn) {
  state->BeginSpeech();
  ASSERT_FALSE(host->HandleSpeechEvent(start(1)));
  // Not a stop word: after stopping the assistant the words continue to turn input.
  EXPECT_FALSE(host->HandleSpeechEvent(final(1, "what about tomorrow")));
  EXPECT_TRUE(speaker->called("stop_speaking"));
  EXPECT_EQ(lines().front(), "user: what about tomorrow");
}

TEST_F(speechEventsTest, FailedStopIsReturnedAndTheWordsAreNotTaken) {
  {
    std::lock_guard<std::mutex> lock(speaker->mu);
    // Every StopSpeech on the fake speaker now fails with this error.
    speaker->stopErr = qv::New("device gone");
  }
  state->BeginSpeech();
  ASSERT_FALSE(host->HandleSpeechEvent(start(1)));
  // The stop error is returned as is and the words never reach input, so the transcript stays
  // empty.
  Error err = host->HandleSpeechEvent(final(1, "what about tomorrow"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "device gone");
  EXPECT_TRUE(lines().empty());
}

TEST_F(speechEventsTest, SpeechStartOverloadShowsBacklogOnce) {
  state->BeginSpeech();
  // Fills the gate with as many candidates as it allows while the assistant speaks; none of these
  // shows anything.
  for (uint64_t seg = 1; seg <= maxFinalCandidates; ++seg) {
    ASSERT_FALSE(host->HandleSpeechEvent(start(seg)));
  }
  EXPECT_TRUE(lines().empty());
  // One more candidate overloads the gate, which adds the backlog line; hearing is still on.
  ASSERT_FALSE(host->HandleSpeechEvent(start(maxFinalCandidates + 1)));
  EXPECT_EQ(lines(),
            std::vector<std::string>{"system: " + std::string(i18n::En().Speech.InputBacklog)});
  EXPECT_TRUE(state->Snapshot().Hearing);
  // The earlier candidates' finals are dropped.
  state->ClearTranscript();
  // Segment 3 was started before the overload, and its final is now refused.
  EXPECT_FALSE(host->HandleSpeechEvent(final(3, "lost words")));
  EXPECT_TRUE(lines().empty());
}

TEST_F(speechEventsTest, SpeechStartIgnoredWhenMutedOrStale) {
  state->SetMuted(true);
  EXPECT_FALSE(host->HandleSpeechEvent(start(1)));
  EXPECT_FALSE(state->Snapshot().Hearing);
  // A muted start returns before gate.candidate runs, so the gate has recorded no segment.
  EXPECT_EQ(probe->gate().highestStarted, 0u);
  state->SetMuted(false);
  SpeechEvent old = start(2);
  // Any generation other than the current one is ignored, including a newer one.
  old.Generation = gen + 5;
  EXPECT_FALSE(host->HandleSpeechEvent(old));
  EXPECT_FALSE(state->Snapshot().Hearing);
}

TEST_F(speechEventsTest, OverflowInvalidatesWhatStarted) {
  ASSERT_FALSE(host->HandleSpeechEvent(start(5)));
  SpeechEvent ov;
  ov.Kind = SpeechEventKind::Overflow;
  ov.Generation = gen;
  // Overflow invalidates the gate and sets hearing from holdPending, which is false with no hold.
  EXPECT_FALSE(host->HandleSpeechEvent(ov));
  EXPECT_FALSE(state->Snapshot().Hearing);
  // Segment 5 started before the overflow, so its final is refused as unusable.
  EXPECT_FALSE(host->HandleSpeechEvent(final(5, "too late")));
  EXPECT_TRUE(lines().empty());
}

TEST_F(speechEventsTest, OtherKindsAreNotOurs) {
  // Error and DeviceChanged do reach retireTurnAfterDeviceFailure, and InputFinished with InputID
  // 0 returns at once; none of them writes a transcript line.
  for (SpeechEventKind k :
       {SpeechEventKind::Notice, SpeechEventKind::EchoStatus, SpeechEventKind::PlaybackDone,
        SpeechEventKind::BargeIn, SpeechEventKind::None, SpeechEventKind::InputFinished,
        SpeechEventKind::Error, SpeechEventKind::DeviceChanged}) {
    SpeechEvent ev;
    ev.Kind = k;
    ev.Generation = gen;
    EXPECT_FALSE(host->HandleSpeechEvent(ev));
  }
  EXPECT_TRUE(lines().empty());
}

TEST_F(speechEventsTest, OutsideConversationNothingIsTaken) {
  // In VoiceNone the final passes the window and gate but stops at the conversation-mode check.
  probe->setVoice(VoiceMode::VoiceNone, windowAt);
  EXPECT_FALSE(host->HandleSpeechEvent(final(1, "hello")));
  probe->setVoice(VoiceMode::VoiceConversation, windowAt);
  state->SetMuted(true);
  EXPECT_FALSE(host->HandleSpeechEvent(final(2, "hello")));
  EXPECT_TRUE(lines().empty());
}

TEST_F(speechEventsTest, DictationLaneTakesTheSegments) {
  auto lane = std::make_shared<fakeLane>();
  lane->active = true;
  host->SetDictation(lane);
  // The window closes 1.5 s ago, so a final that started 2 s ago is inside it and one that started
  // 1 s ago is after it.
  probe->setVoice(VoiceMode::VoiceDictation, windowAt, clock.Now() - milliseconds(1500));

  EXPECT_FALSE(host->HandleSpeechEvent(final(1, "  first words ")));
  SpeechEvent lost = final(2, "cut off");
  lost.Recognition.Complete = false;
  // An incomplete final in an active lane marks the lane lost and leaves hearing on.
  EXPECT_FALSE(host->HandleSpeechEvent(lost));
  EXPECT_TRUE(state->Snapshot().Hearing);
  SpeechEvent early = final(3, "before");
  early.Recognition.StartedAt = windowAt - seconds(1);
  EXPECT_FALSE(host->HandleSpeechEvent(early));
  SpeechEvent late = final(4, "after");
  late.Recognition.StartedAt = clock.Now() - seconds(1);
  EXPECT_FALSE(host->HandleSpeechEvent(late));
  // Segment 1 already settled, so the gate refuses it; segments 3 and 4 were dropped before
  // reaching the gate.
  EXPECT_FALSE(host->HandleSpeechEvent(final(1, "again")));

  // Window and after_end are checked before the gate, so their drops are named by those checks.
  EXPECT_EQ(lane->copy(), (std::vector<std::string>{"append:first words", "lost", "dropped:window",
                                                    "dropped:after_end", "dropped:gate"}));
  EXPECT_TRUE(lines().empty());
}

TEST_F(speechEventsTest, MicWindowClosedDropsWithoutTellingAnIdleLane) {
  auto lane = std::make_shared<fakeLane>();
  host->SetDictation(lane);
  // A zero window drops every final, but markDictationDrop only reports to a lane that is active
  // or finishing.
  probe->setVoice(VoiceMode::VoiceDictation, Time{});
  EXPECT_FALSE(host->HandleSpeechEvent(final(1, "hello")));
  EXPECT_TRUE(lane->copy().empty());
}

TEST_F(speechEventsTest, ImmediateIntents) {
  struct Case {
    std::string text;
    bool immediate;
  };
  // "wait" is a stop word only over the assistant; it is not an intent that skips the hold.
  const Case cases[] = {
      {"End session.", true},
      {"cancel", true},
      {"stop", true},
      {"取消提醒", true},
      {"what time is it", true},
      {"5分钟后提醒我", true},
      {"read perception notices", true},
      {"记住：车在B2", true},
      {"wait", false},
      {"tell me a joke", false},
      {"嗯", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(probe->immediateIntent(c.text), c.immediate);
  }
}

TEST_F(speechEventsTest, RememberWindowMakesRepliesImmediate) {
  // immediateIntent treats any reply as immediate while the time since this mark is under
  // rememberWindow.
  probe->setPendingRemember(clock.Now());
  clock.Advance(seconds(19));
  // At 19 s the reply is inside the window; at 20 s it is outside, so the window ends after 19 s
  // and no later than 20 s.
  EXPECT_TRUE(probe->immediateIntent("my locker is 42"));
  clock.Advance(seconds(1));
  EXPECT_FALSE(probe->immediateIntent("my locker is 42"));
}

// ---- with the turn hold ----

class heldTest : public speechEventsTest {
 protected:
  void SetUp() override {
    speechEventsTest::SetUp();
    probe->enableHold();
  }
};

TEST_F(heldTest, FinalsAreHeldThenCommittedAsOneTurn) {
  // With the hold on, an ordinary final is kept back: hearing goes on and nothing is written yet.
  EXPECT_FALSE(host->HandleSpeechEvent(final(1, "I want to go,")));
  EXPECT_TRUE(state->Snapshot().Hearing);
  EXPECT_TRUE(lines().empty());
  clock.Advance(milliseconds(500));
  // speechStart pauses the held turn because the mode is conversation.
  EXPECT_FALSE(host->HandleSpeechEvent(start(2)));  // pauses the hold while the user talks
  clock.Advance(seconds(2));
  // Two seconds pass while paused, and still nothing is committed.
  probe->waitCommits();
  EXPECT_TRUE(lines().empty());
  SpeechEvent second = final(2, "to the beach.");
  EXPECT_FALSE(host->HandleSpeechEvent(second));
  // After the second final, holdComplete elapses and the turn is committed.
  clock.Advance(holdComplete);
  probe->waitCommits();
  // The test expects the two finals joined with no separator added between them.
  EXPECT_EQ(lines().front(), "user: I want to go,to the beach.");
}

TEST_F(heldTest, LocalRequestsActAtOnce) {
  // A local query is immediate, so it bypasses the hold and leaves nothing pending.
  EXPECT_FALSE(host->HandleSpeechEvent(final(1, "What time is it?")));
  EXPECT_EQ(lines().front(), "user: What time is it?");
  EXPECT_FALSE(probe->holdPending(gen));
}

TEST_F(heldTest, BackchannelDoesNotJoinAHeldTurn) {
  EXPECT_FALSE(host->HandleSpeechEvent(final(1, "book a table")));
  // While a turn is held, a backchannel is dropped and the held turn keeps its timer.
  EXPECT_FALSE(host->HandleSpeechEvent(final(2, "嗯")));
  clock.Advance(holdNeutral);
  probe->waitCommits();
  EXPECT_EQ(lines().front(), "user: book a table");
}

TEST_F(heldTest, ReplyInsideTheRememberWindowIsNotHeld) {
  probe->setPendingRemember(clock.Now());
  clock.Advance(seconds(19));
  // Taken at once by turn input (remembering itself joins the host with the memory layer).
  (void)host->HandleSpeechEvent(final(1, "my locker is 42"));
  EXPECT_EQ(lines().front(), "user: my locker is 42");
  EXPECT_FALSE(probe->holdPending(gen));
  clock.Advance(seconds(1));
  // At 20 s the window has closed, so this reply is held.
  EXPECT_FALSE(host->HandleSpeechEvent(final(2, "and the code is 7")));
  EXPECT_TRUE(probe->holdPending(gen));
}

// ---- a waiting spoken confirmation ----

class confirmTest : public speechEventsTest {
 protected:
  void SetUp() override {
    speechEventsTest::SetUp();
    consents = security::NewConsents(clock);
    host->SetConsents(consents);
  }

  // Opens a voice window for "delete notes" whose speech must begin after now.
  void openWindow() {
    // Starting and finishing a playback gives an id for the consent reservation.
    uint64_t id = state->BeginSpeech();
    state->FinishSpeech(id);
    ASSERT_FALSE(consents->Reserve(id, gen));
    core::Confirmation c{.ID = id,
                         .Generation = gen,
                         .OperationDigest = "digest",
                         .OpenedAt = clock.Now(),
                         .ExpiresAt = clock.Now() + seconds(10),
                         .Kind = std::string(core::ConfirmationVoice),
                         .Phrase = "delete notes"};
    ASSERT_FALSE(consents->Issue(c));
    ASSERT_FALSE(state->SetConfirmation(c));
    // After this advance, an answer that started 2 s ago began 1 s after OpenedAt.
    clock.Advance(seconds(3));
  }

  SpeechEvent answer(uint64_t seg, std::string text) {
    SpeechEvent ev = final(seg, std::move(text));
    // Recomputed from the clock at call time, so the answer follows any advance made by
    // openWindow.
    ev.Recognition.StartedAt = clock.Now() - seconds(2);
    ev.Recognition.EndedAt = clock.Now() - seconds(1);
    return ev;
  }

  std::optional<voiceAnswer> takeAnswer() { return probe->answers().TryRecv(); }

  std::shared_ptr<security::Consents> consents;
};

TEST_F(confirmTest, ExactPhraseConfirms) {
  openWindow();
  // The case and the trailing period differ from "delete notes", yet the phrase still confirms.
  EXPECT_FALSE(host->HandleSpeechEvent(answer(1, "Delete notes.")));
  std::optional<voiceAnswer> a = takeAnswer();
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->err);
  EXPECT_FALSE(state->Snapshot().Pending);
  EXPECT_TRUE(lines().empty());
}

TEST_F(confirmTest, AcknowledgementKeepsTheWindowOpen) {
  openWindow();
  // An acknowledgement sends no answer and keeps the confirmation pending.
  EXPECT_FALSE(host->HandleSpeechEvent(answer(1, "嗯")));
  EXPECT_FALSE(takeAnswer());
  EXPECT_TRUE(state->Snapshot().Pending);
  EXPECT_FALSE(host->HandleSpeechEvent(answer(2, "delete notes")));
  std::optional<voiceAnswer> a = takeAnswer();
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->err);
}

TEST_F(confirmTest, CancelWordsCancelOtherWordsSupersede) {
  openWindow();
  // A cancel word answers with ErrConsentCancelled and is not written as a user line.
  EXPECT_FALSE(host->HandleSpeechEvent(answer(1, "算了")));
  std::optional<voiceAnswer> a = takeAnswer();
  ASSERT_TRUE(a);
  EXPECT_TRUE(Is(a->err, ErrConsentCancelled));
  EXPECT_FALSE(state->Snapshot().Pending);
  EXPECT_TRUE(lines().empty());

  openWindow();
  // Other words answer with ErrConsentSuperseded and then go on as the user's turn.
  EXPECT_FALSE(host->HandleSpeechEvent(answer(2, "actually, rename it")));
  a = takeAnswer();
  ASSERT_TRUE(a);
  EXPECT_TRUE(Is(a->err, ErrConsentSuperseded));
  EXPECT_EQ(lines().front(), "user: actually, rename it");
}

TEST_F(confirmTest, ExpiredWindowAnswersExpired) {
  openWindow();
  // The window opened at t and expires at t+10; the clock is now at t+11, and expiry is judged at
  // handling time even though this answer started at t+9.
  clock.Advance(seconds(8));
  EXPECT_FALSE(host->HandleSpeechEvent(answer(1, "delete notes")));
  std::optional<voiceAnswer> a = takeAnswer();
  ASSERT_TRUE(a);
  EXPECT_TRUE(Is(a->err, ErrConsentExpired));
  EXPECT_FALSE(state->Snapshot().Pending);
}

// ---- heard anchor ----

TEST(HeardAnchor, Table) {
  const std::string twoLines = "abcdefgh\nij";  // eight characters, then two
  std::string longLine(130, 'x');
  struct Case {
    std::string batch;
    size_t heard;
    std::string want;
  };
  // Under 5 characters heard gives no anchor; 5 is still inside the 8-character first line, so it
  // anchors there; at 8 the first line is done and the next one is anchored; anything past the end
  // keeps the last line.
  const Case cases[] = {
      {twoLines, 3, ""},
      {twoLines, 5, "abcdefgh"},
      {twoLines, 8, "ij"},
      {twoLines, 12, "ij"},
      {"  \n \n", 10, ""},
      {"  first line \n\n second ", 4, "first line"},
      {longLine, 10, std::string(120, 'x') + "\u2026"},
      {"你好世界啊\n再见", 5, "再见"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.batch + "/" + std::to_string(c.heard));
    EXPECT_EQ(heardAnchor(c.batch, c.heard), c.want);
  }
}

TEST(Filters, Table) {
  // Blanks and punctuation alone are not spoken content, but a single digit or a plus sign is.
  EXPECT_FALSE(hasSpokenContent(" 。，… \t"));
  EXPECT_TRUE(hasSpokenContent("3"));
  EXPECT_TRUE(hasSpokenContent("+"));
  EXPECT_TRUE(isBackchannel("嗯嗯嗯"));
  EXPECT_TRUE(isBackchannel("ok."));
  EXPECT_FALSE(isBackchannel("OK"));
  EXPECT_FALSE(isBackchannel("Ok."));
  EXPECT_TRUE(isBackchannel("got it!"));
  EXPECT_FALSE(isBackchannel("嗯嗯嗯嗯嗯嗯嗯"));
  EXPECT_TRUE(isBackchannel("嗯嗯嗯嗯嗯嗯"));
  EXPECT_FALSE(isBackchannel("，，"));
  EXPECT_TRUE(isInterruptStop("Wait!"));
  EXPECT_TRUE(isInterruptStop("停"));
  EXPECT_FALSE(isInterruptStop("停车"));
}

}  // namespace
}  // namespace qv::runtimehost
