/*
 * Tests the host's shutdown, cancellation, mute and end-of-session paths with fakes that append to
 * one shared log, so the order in which the speaker, senses and runtime are stopped or closed can
 * be checked. SetUp opens a conversation. `startRun` submits a recognition so the fake runtime
 * starts a run that blocks until it is released. Each test then drives Close, CancelTask,
 * EndSession, SetMuted or a spoken cancel, and checks the log, the state snapshot and the probe.
 * The log has its own mutex because the host's threads append to it while the test reads it.
 */
#include <gtest/gtest.h>

#include "internal/core/errors.h"
#include "internal/runtimehost/host.h"
#include "internal/runtimehost/host_testing.h"
#include "internal/runtimehost/voice_testing.h"

namespace qv::runtimehost {
namespace {

using core::VoiceAction;
using core::VoiceMode;

// One log of what the collaborators were asked at shutdown, in order.
struct shutdownLog {
  std::mutex mu;
  std::vector<std::string> got;  // guarded by mu
  void add(std::string s) {
    std::lock_guard<std::mutex> lock(mu);
    got.push_back(std::move(s));
  }
  // Returns a copy taken under the lock, so a comparison cannot race with appends from the host's
  // threads.
  std::vector<std::string> copy() {
    std::lock_guard<std::mutex> lock(mu);
    return got;
  }
};

// Records `capture_stop` before delegating, so the fake's configured `endSessionErr` is still
// returned. `Close` only records `speaker_close`.
class closingSpeaker final : public fakeSpeaker, public speakerCloser {
 public:
  closingSpeaker(std::shared_ptr<core::State> s, std::shared_ptr<shutdownLog> l)
      : fakeSpeaker(std::move(s)), log(std::move(l)) {}
  Error EndSession() override {
    log->add("capture_stop");
    return fakeSpeaker::EndSession();
  }
  void Close() override { log->add("speaker_close"); }
  std::shared_ptr<shutdownLog> log;
};

// `Close` records the call and returns `closeErr`, which is empty unless a test sets it, so by
// default the runtime closes without error.
class closingRuntime final : public fakeRuntime, public runtimeCloser {
 public:
  explicit closingRuntime(std::shared_ptr<shutdownLog> l) : log(std::move(l)) {}
  Error Close() override {
    log->add("runtime_close");
    return closeErr;
  }
  std::shared_ptr<shutdownLog> log;
  Error closeErr;
};

// Stands in for the senses and only records that Stop was called, so its place in the shutdown
// order can be checked.
class loggingSenses final : public SenseHost {
 public:
  explicit loggingSenses(std::shared_ptr<shutdownLog> l) : log(std::move(l)) {}
  void Stop() override { log->add("senses_stop"); }
  std::shared_ptr<shutdownLog> log;
};

class shutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state is shared by the host and the speaker fake, so a test can read and change it
    // directly.
    state = std::shared_ptr<core::State>(core::NewState());
    speaker = std::make_shared<closingSpeaker>(state, log);
    runtime = std::make_shared<closingRuntime>(log);
    host = New(runtime, state, speaker, clock);
    host->ConfigureLocalization(i18n::NewCurrent("en"));
    host->SetSenses(std::make_shared<loggingSenses>(log));
    probe = std::make_unique<hostProbe>(*host);
    // Toggling with the current revision puts the host into conversation mode. A falsy Error means
    // success, and the ASSERT stops the test if that start fails.
    ASSERT_FALSE(host->ApplyVoice({.Action = VoiceAction::VoiceToggleConversation,
                                   .ExpectedRevision = state->Snapshot().Voice.Revision}));
  }
  // Starts a run of the open session that blocks until released (or cancelled unless deaf).
  void startRun(bool deaf) {
    {
      // The run's settings are written under the runtime's mutex because its run thread reads them
      // when the next run starts.
      std::lock_guard<std::mutex> lock(runtime->mu);
      runtime->next.block = true;
      runtime->next.deaf = deaf;
    }
    core::Recognition rec;
    // The recognition carries the current generation so the host takes it as input for the open
    // session.
    rec.Generation = state->Snapshot().Generation;
    rec.Text = "what is the weather like";
    ASSERT_FALSE(host->Input(Background(), rec));
    // Waits until the runtime has begun the run, so every test acts on a run that is already in
    // progress.
    ASSERT_TRUE(runtime->waitRuns(1));
  }

  testing::FakeClock clock;
  std::shared_ptr<shutdownLog> log = std::make_shared<shutdownLog>();
  std::shared_ptr<core::State> state;
  std::shared_ptr<closingSpeaker> speaker;
  std::shared_ptr<closingRuntime> runtime;
  std::unique_ptr<Host> host;
  std::unique_ptr<hostProbe> probe;
};

TEST_F(shutdownTest, CloseWithAStuckRunStillClosesTheSpeakerAndRuntimeAndJoinsErrors) {
  startRun(/*deaf=*/true);
  const uint64_t generation = state->Snapshot().Generation;
  {
    std::lock_guard<std::mutex> lock(speaker->mu);
    // The speaker's mutex guards `endSessionErr` against the host's threads reading it.
    speaker->endSessionErr = qv::New("speech: capture would not stop");
  }
  runtime->closeErr = qv::New("agent: close failed");

  Error err = host->Close();
  // Both failures are joined in order, capture stop first, so neither error hides the other.
  EXPECT_EQ(err.Text(), "speech: capture would not stop\nagent: close failed")
      << "capture stop before runtime close";
  EXPECT_EQ(log->copy(), (std::vector<std::string>{"capture_stop", "senses_stop", "speaker_close",
                                                   "runtime_close"}));
  // A deaf run ignores its cancellation, so Close returns while that run is still going.
  EXPECT_TRUE(host->Running()) << "the run ignored its cancellation and was left behind";
  const core::Snapshot snap = state->Snapshot();
  EXPECT_FALSE(snap.SessionOpen);
  // Close moves the generation on, so late results from the old generation can be told apart.
  EXPECT_GT(snap.Generation, generation);
  EXPECT_EQ(snap.Voice.Mode, VoiceMode::VoiceNone);
  EXPECT_TRUE(snap.Muted);
  // Closed: no more input, no voice command.
  core::Recognition rec;
  rec.Generation = snap.Generation;
  rec.Text = "hello";
  EXPECT_EQ(host->Input(Background(), rec).Text(), "runtimehost: host is closing");
  EXPECT_TRUE(Is(host->ApplyVoice({.Action = VoiceAction::VoiceToggleConversation,
                                   .ExpectedRevision = snap.Voice.Revision}),
                 core::ErrVoiceStale));
  // The run ends later; the host's threads are joined when it goes.
  runtime->release();
  host.reset();
}

TEST_F(shutdownTest, CloseDuringARunCancelsItAndNothingOutlivesTheHost) {
  startRun(/*deaf=*/false);
  EXPECT_FALSE(host->Close());
  EXPECT_TRUE(probe->waitRunDone());
  EXPECT_FALSE(host->Running());
  host.reset();
  // The runtime is closed last, even when the run ended through cancellation.
  EXPECT_EQ(log->copy().back(), "runtime_close");
}

TEST_F(shutdownTest, SetMutedRefusals) {
  ASSERT_FALSE(host->SetMuted(true));
  EXPECT_TRUE(state->Snapshot().Muted);
  ASSERT_FALSE(host->SetMuted(false));
  EXPECT_FALSE(state->Snapshot().Muted);
  // The fake clock never moved, so the voice's `Since` equals `clock.Now()`, which shows it was
  // stamped by this change.
  EXPECT_EQ(state->Snapshot().Voice.Since, clock.Now());

  ASSERT_FALSE(host->ApplyVoice({.Action = VoiceAction::VoiceEndConversation,
                                 .ExpectedRevision = state->Snapshot().Voice.Revision}));
  const core::Snapshot before = state->Snapshot();
  // Once the conversation has ended, unmuting is refused as stale and changes neither the muted
  // flag nor the voice state.
  EXPECT_TRUE(Is(host->SetMuted(false), core::ErrVoiceStale));
  EXPECT_EQ(state->Snapshot().Muted, before.Muted);
  EXPECT_EQ(state->Snapshot().Voice, before.Voice);
}

TEST_F(shutdownTest, CancelOfTheCurrentRunSaysCancelled) {
  startRun(false);
  ASSERT_FALSE(host->CancelTask());
  EXPECT_TRUE(probe->waitRunDone());
  EXPECT_TRUE(speaker->called("discard"));
  EXPECT_EQ(transcriptLines(*state).back(), "system: Cancelled.");
  EXPECT_EQ(speaker->spokenCopy().back(), "Cancelled.");
}

TEST_F(shutdownTest, CancelOfARunOfAnOlderSessionIsSilent) {
  startRun(false);
  // The session moves on under the run without the host ending it.
  state->EndSession();
  state->OpenSession();
  const size_t lines = state->Snapshot().Transcript.size();
  ASSERT_FALSE(host->CancelTask());
  EXPECT_TRUE(probe->waitRunDone());
  // A run of an older session is cancelled without discarding speech and without adding a
  // transcript line.
  EXPECT_FALSE(speaker->called("discard"));
  EXPECT_EQ(state->Snapshot().Transcript.size(), lines);
}

TEST_F(shutdownTest, SpokenCancelWithNothingRunningOnlyDropsTheHeldTurn) {
  probe->enableHold();
  const uint64_t generation = state->Snapshot().Generation;
  core::SpeechEvent ev;
  ev.Kind = core::SpeechEventKind::Final;
  ev.Generation = generation;
  ev.Recognition.Generation = generation;
  ev.Recognition.SegmentID = 1;
  ev.Recognition.Text = "and also";
  ev.Recognition.StartedAt = clock.Now();
  ev.Recognition.Complete = true;
  // Advancing the clock puts the final one second after `StartedAt`, and with hold enabled the
  // final becomes a held turn.
  clock.Advance(seconds(1));
  ASSERT_FALSE(host->HandleSpeechEvent(ev));
  ASSERT_TRUE(probe->holdPending(generation));
  // With nothing running, a spoken cancel only drops the held turn: hearing goes off and nothing
  // is spoken.
  ASSERT_FALSE(probe->cancelCommand(generation));
  EXPECT_FALSE(probe->holdPending(generation));
  EXPECT_FALSE(state->Snapshot().Hearing);
  EXPECT_TRUE(speaker->spokenCopy().empty());
  EXPECT_FALSE(probe->cancelCommand(generation + 1)) << "another session: nothing";
}

TEST_F(shutdownTest, EndSessionCancelsTheRunAndKeepsNothingGated) {
  startRun(false);
  ASSERT_FALSE(host->EndSession());
  EXPECT_TRUE(probe->waitRunDone());
  const core::Snapshot snap = state->Snapshot();
  EXPECT_FALSE(snap.SessionOpen);
  EXPECT_EQ(snap.Voice.Mode, VoiceMode::VoiceNone);
  // After the session ends the gate holds no generation, so no input stays gated.
  EXPECT_EQ(probe->gate().generation, 0u);
  EXPECT_TRUE(speaker->called("end_session"));
}

}  // namespace
}  // namespace qv::runtimehost
