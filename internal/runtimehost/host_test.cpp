/*
 * Tests for the conversation host. They cover building a host with or without a given state, and
 * opening a session, including a reopen and failures during start or mute. They also check which
 * generation a callback or speech failure may act on, refusals of input, and stopping speech. Each
 * fixture test shares one state between a recording fake speaker and the host, and sets a
 * recording tracker on the host. `hostProbe` reads and drives the host's private steps.
 */
#include "internal/runtimehost/host.h"

#include <gtest/gtest.h>

#include "internal/i18n/messages.h"
#include "internal/runtimehost/host_testing.h"
#include "internal/testing/fake_clock.h"

namespace qv::runtimehost {
namespace {

// With no state the host makes a fresh one whose window starts visible. A given state is used as
// the same object, so its hidden window and one transcript line survive.
TEST(New, MakesOrKeepsTheState) {
  std::unique_ptr<Host> made = New(nullptr, nullptr, nullptr);
  EXPECT_TRUE(made->State().Snapshot().WindowVisible);

  std::shared_ptr<core::State> given(core::NewState());
  given->HideWindow();
  given->AppendTranscript("user", "kept");
  std::unique_ptr<Host> h = New(nullptr, given, nullptr);
  EXPECT_EQ(&h->State(), given.get());
  EXPECT_FALSE(h->State().Snapshot().WindowVisible);
  EXPECT_EQ(h->State().Snapshot().Transcript.size(), 1u);
}

class sessionTest : public ::testing::Test {
 protected:
  // The speaker gets the same state as the host, so its Reserve begins speech where the host sees
  // it. The tracker is set only after New, and the probe wraps the finished host.
  void SetUp() override {
    state = std::shared_ptr<core::State>(core::NewState());
    speaker = std::make_shared<fakeSpeaker>(state);
    // The fake clock goes to the host, so its time-based checks follow `clock` and not real time.
    host = New(nullptr, state, speaker, clock);
    tracker = std::make_shared<fakeTracker>();
    host->SetTracker(tracker);
    probe = std::make_unique<hostProbe>(*host);
  }

  // Declared before `host`, so on teardown the host is destroyed first and the clock outlives it.
  testing::FakeClock clock;
  std::shared_ptr<core::State> state;
  std::shared_ptr<fakeSpeaker> speaker;
  std::unique_ptr<Host> host;
  std::shared_ptr<fakeTracker> tracker;
  std::unique_ptr<hostProbe> probe;
};

// A second OpenSession on an open session ends the speaker's session and starts it again under the
// same generation. It drops the held final and the guard notice, and tracks a second
// session_start.
TEST_F(sessionTest, OpenOnAnOpenSessionKeepsTheGenerationAndClearsTheGate) {
  ASSERT_FALSE(host->OpenSession());
  uint64_t gen = state->Snapshot().Generation;
  EXPECT_EQ(speaker->callsCopy(),
            (std::vector<std::string>{"set_muted:false", "start:" + std::to_string(gen)}));

  probe->enableHold();
  // The input window opened 5 s ago, so the final (spoken from 2 s to 1 s ago) lies inside it.
  probe->setVoice(core::VoiceMode::VoiceConversation, clock.Now() - seconds(5));
  core::SpeechEvent ev;
  ev.Kind = core::SpeechEventKind::Final;
  ev.Generation = gen;
  ev.Recognition.Generation = gen;
  ev.Recognition.SegmentID = 3;
  ev.Recognition.Text = "held words";
  ev.Recognition.StartedAt = clock.Now() - seconds(2);
  ev.Recognition.EndedAt = clock.Now() - seconds(1);
  ev.Recognition.Complete = true;
  ASSERT_FALSE(host->HandleSpeechEvent(ev));  // no acoustic evidence: the guard notice shows
  ASSERT_TRUE(probe->holdPending(gen));
  ASSERT_TRUE(probe->guardNoticeShown());

  ASSERT_FALSE(host->OpenSession());
  EXPECT_EQ(state->Snapshot().Generation, gen);
  EXPECT_FALSE(probe->holdPending(gen));
  EXPECT_FALSE(probe->guardNoticeShown());
  // The gate now refuses segments through 3, the ID of the held final.
  EXPECT_EQ(probe->gate().invalidThrough, 3u);
  EXPECT_EQ(
      speaker->callsCopy(),
      (std::vector<std::string>{"set_muted:false", "start:" + std::to_string(gen), "end_session",
                                "set_muted:false", "start:" + std::to_string(gen)}));
  EXPECT_EQ(tracker->copy(),
            (std::vector<std::string>{"event:session_start", "event:session_start"}));
}

TEST_F(sessionTest, SpeakerThatCannotStartLeavesNoSession) {
  {
    std::lock_guard<std::mutex> lock(speaker->mu);
    // Every Start call now returns this error.
    speaker->startErr = qv::New("speech: device busy");
  }
  // A due reminder would be offered by a session that opened.
  ASSERT_FALSE(probe->book()->add(Duration(0), "tea"));
  // A zero delay makes the reminder due at the current fake time.
  clock.Advance(Duration(0));
  ASSERT_TRUE(probe->book()->hasDue());

  // The speaker's error comes back unchanged, no session stays open and nothing is tracked. The
  // due reminder is not consumed.
  Error err = host->OpenSession();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "speech: device busy");
  core::Snapshot snap = state->Snapshot();
  EXPECT_FALSE(snap.SessionOpen);
  EXPECT_EQ(snap.Generation, 2u);  // opened, then ended again
  EXPECT_TRUE(tracker->copy().empty());
  EXPECT_TRUE(probe->book()->hasDue());
}

TEST_F(sessionTest, MuteFailureLeavesNoSessionEither) {
  {
    std::lock_guard<std::mutex> lock(speaker->mu);
    speaker->setMutedErr = qv::New("speech: no microphone");
  }
  // A SetMuted failure also aborts the open. Start for generation 1 is never called, so muting
  // happens before the speaker starts.
  EXPECT_TRUE(host->OpenSession());
  EXPECT_FALSE(state->Snapshot().SessionOpen);
  EXPECT_FALSE(speaker->called("start:1"));
}

TEST_F(sessionTest, MutedStateOpensTheSpeakerMuted) {
  // The state's mute flag is passed on to the speaker when the session opens.
  state->SetMuted(true);
  ASSERT_FALSE(host->OpenSession());
  EXPECT_TRUE(speaker->called("set_muted:true"));
}

TEST_F(sessionTest, DictationOpensWithoutSessionStart) {
  // The dictation path opens a session but tracks no session_start.
  ASSERT_FALSE(probe->openSession(true));
  EXPECT_TRUE(state->Snapshot().SessionOpen);
  EXPECT_TRUE(tracker->copy().empty());
}

// withSession runs its callback only for the open session's exact generation, so `ran` ends at 1.
// It refuses the generation one below, the one above, and the same generation once the session has
// ended.
TEST_F(sessionTest, WithSessionOnlyForTheOpenGeneration) {
  ASSERT_FALSE(host->OpenSession());
  uint64_t gen = state->Snapshot().Generation;
  int ran = 0;
  EXPECT_TRUE(probe->withSession(gen, [&] { ++ran; }));
  EXPECT_FALSE(probe->withSession(gen - 1, [&] { ++ran; }));
  EXPECT_FALSE(probe->withSession(gen + 1, [&] { ++ran; }));
  state->EndSession();
  EXPECT_FALSE(probe->withSession(gen, [&] { ++ran; }));
  EXPECT_EQ(ran, 1);
}

TEST_F(sessionTest, MessagesFallBackToChinese) {
  // Before any localization is configured, messages come from the Chinese set.
  EXPECT_EQ(probe->messages().Speech.GuardOff, i18n::Zh().Speech.GuardOff);
  host->ConfigureLocalization(i18n::NewCurrent("en"));
  EXPECT_EQ(probe->messages().Speech.GuardOff, i18n::En().Speech.GuardOff);
}

TEST_F(sessionTest, SpeechFailureHookWritesOnlyForTheOpenSession) {
  ASSERT_FALSE(host->OpenSession());
  uint64_t gen = state->Snapshot().Generation;
  std::function<void(uint64_t, Error)> hook;
  {
    std::lock_guard<std::mutex> lock(speaker->mu);
    // The host installs this hook on the speaker while opening the session.
    hook = speaker->failureHook;
  }
  ASSERT_TRUE(hook);
  // A failure for an older generation writes nothing and leaves `speechFailed` unset. Only the
  // open generation gets the SpeakIncomplete system line.
  hook(gen - 1, qv::New("synthesis failed"));
  EXPECT_TRUE(state->Snapshot().Transcript.empty());
  EXPECT_FALSE(probe->speechFailed());
  hook(gen, qv::New("synthesis failed"));
  EXPECT_EQ(transcriptLines(*state),
            std::vector<std::string>{"system: " + std::string(i18n::Zh().Speech.SpeakIncomplete)});
  EXPECT_TRUE(probe->speechFailed());

  // A hook that fires after the host is gone does nothing.
  host.reset();
  hook(gen, qv::New("late"));
}

// Input refusals are checked in order: session not open, then muted, then a generation that is not
// the open one. Whitespace-only text is accepted without error but adds no transcript line.
TEST_F(sessionTest, InputRefusals) {
  core::Recognition rec;
  rec.Generation = 1;
  rec.Text = "hello";
  EXPECT_EQ(host->Input(Background(), rec).Text(), "runtimehost: the session is not open");
  ASSERT_FALSE(host->OpenSession());
  state->SetMuted(true);
  EXPECT_EQ(host->Input(Background(), rec).Text(), "runtimehost: input is muted");
  state->SetMuted(false);
  rec.Generation = 7;
  EXPECT_EQ(host->Input(Background(), rec).Text(),
            "runtimehost: the recognition belongs to an older session");
  EXPECT_TRUE(state->Snapshot().Transcript.empty());
  rec.Generation = state->Snapshot().Generation;
  rec.Text = "   ";
  EXPECT_FALSE(host->Input(Background(), rec));
  EXPECT_TRUE(state->Snapshot().Transcript.empty());
}

TEST_F(sessionTest, StopSpeechEndsAWaitingConfirmation) {
  ASSERT_FALSE(host->OpenSession());
  uint64_t gen = state->Snapshot().Generation;
  // BeginSpeech gives the ID the confirmation is tied to.
  uint64_t id = state->BeginSpeech();
  ASSERT_FALSE(state->SetConfirmation({.ID = id,
                                       .Generation = gen,
                                       .OperationDigest = "d",
                                       .OpenedAt = clock.Now(),
                                       .ExpiresAt = clock.Now() + seconds(60),
                                       .Kind = "click",
                                       .Phrase = ""}));
  // StopSpeech calls the speaker's stop and clears both the speaking flag and the waiting
  // confirmation.
  EXPECT_FALSE(host->StopSpeech());
  core::Snapshot snap = state->Snapshot();
  EXPECT_FALSE(snap.Speaking);
  EXPECT_FALSE(snap.Pending);
  EXPECT_TRUE(speaker->called("stop_speaking"));
}

TEST(StopSpeech, WithoutSpeaker) {
  // A host built without a speaker refuses StopSpeech with an error.
  std::unique_ptr<Host> h = New(nullptr, nullptr, nullptr);
  EXPECT_EQ(h->StopSpeech().Text(), "runtimehost: no speaker is configured");
}

}  // namespace
}  // namespace qv::runtimehost
