// Many callers at once, as in the program: the event pump, the desktop's worker opening and
// ending sessions and stopping speech, local answers and reminders, and timers firing held-turn
// commits. Under ThreadSanitizer this checks the host's lock order and its field guards; in
// every build it checks that nothing deadlocks and the session state stays whole.

#include <gtest/gtest.h>

#include <thread>

#include "internal/i18n/messages.h"
#include "internal/runtimehost/host.h"
#include "internal/runtimehost/host_testing.h"
#include "internal/testing/fake_clock.h"

namespace qv::runtimehost {
namespace {

// Drives the host from four threads at once: a speech-event pump, a session worker, local answers
// with reminders, and a fake clock. It then checks that the transcript stays within its limit and
// holds no empty entry.
TEST(HostConcurrency, EveryEntryAtOnce) {
  testing::FakeClock clock;
  std::shared_ptr<core::State> state(core::NewState());
  auto speaker = std::make_shared<fakeSpeaker>(state);
  std::unique_ptr<Host> host = New(nullptr, state, speaker, clock);
  host->ConfigureLocalization(i18n::NewCurrent("en"));
  // Gives the disk query a fixed answer of 1 GiB free out of 2 GiB, so queryDisk answers never
  // depend on the machine running the test.
  host->SetDiskFree([](const std::string&) -> Result<diskSpace> {
    return diskSpace{.free = 1ull << 30, .total = 2ull << 30};
  });
  hostProbe probe(*host);
  // Turns are held so that their commits come from clock timers, which the timers thread fires
  // while the other threads run.
  probe.enableHold();
  probe.setVoice(core::VoiceMode::VoiceConversation, clock.Now() - seconds(60));
  // OpenSession returns an Error, so a false value here means the session opened.
  ASSERT_FALSE(host->OpenSession());

  constexpr int rounds = 150;
  const std::vector<std::string> texts = {"what should we cook tonight,",
                                          "wait",
                                          "嗯",
                                          "what's the time",
                                          "remind me in 1 minute to stretch",
                                          "tell me more about the weather"};
  // Each round sends SpeechStart and then Final for the same segment. The generation is read from
  // a fresh snapshot, so it may already be stale if the worker reopens or ends the session in
  // between.
  std::jthread pump([&] {
    for (int i = 1; i <= rounds; ++i) {
      const core::Snapshot snap = state->Snapshot();
      core::SpeechEvent ev;
      ev.Generation = snap.Generation;
      ev.Recognition.Generation = snap.Generation;
      ev.Recognition.SegmentID = static_cast<uint64_t>(i);
      ev.Kind = core::SpeechEventKind::SpeechStart;
      (void)host->HandleSpeechEvent(ev);
      ev.Kind = core::SpeechEventKind::Final;
      // The index starts at 1, so round 1 says "wait", round 6 wraps to the first text, and every
      // text comes up 25 times in 150 rounds.
      ev.Recognition.Text = texts[static_cast<size_t>(i) % texts.size()];
      // The utterance spans from two seconds to one second before the fake clock's current time.
      ev.Recognition.StartedAt = clock.Now() - seconds(2);
      ev.Recognition.EndedAt = clock.Now() - seconds(1);
      ev.Recognition.Complete = true;
      ev.Recognition.Evidence = {.Available = true, .Speech = 0.8f};
      (void)host->HandleSpeechEvent(ev);
    }
  });
  // In 150 rounds this opens a session 15 times (i = 0, 10, … 140), ends one 6 times (i = 0, 25, …
  // 125) and begins speech 50 times. Every round also stops speech.
  std::jthread worker([&] {
    for (int i = 0; i < rounds; ++i) {
      if (i % 10 == 0) (void)host->OpenSession();
      if (i % 25 == 0) state->EndSession();
      if (i % 3 == 0) state->BeginSpeech();
      (void)host->StopSpeech();
    }
  });
  std::jthread answers([&] {
    for (int i = 0; i < rounds; ++i) {
      // The generation can change before the calls below use it, so some answers and reminders
      // deliberately target an ended session.
      const uint64_t gen = state->Snapshot().Generation;
      (void)probe.answerQuery(gen, localQuery::queryDisk);
      // On even rounds this sets a reminder with empty text and a delay of 1 to 5 seconds (i = 4
      // gives 5 s, i = 6 gives 2 s). The delays fall inside the 15 s the timers thread covers.
      if (i % 2 == 0) (void)probe.setReminder(gen, seconds(1 + i % 5), "");
      if (i % 7 == 0) (void)probe.cancelReminders(gen);
    }
  });
  // 150 steps of 100 ms move the fake clock 15 seconds, firing reminders and held-turn commits
  // while the other threads run.
  std::jthread timers([&] {
    for (int i = 0; i < rounds; ++i) clock.Advance(milliseconds(100));
  });
  pump.join();
  worker.join();
  answers.join();
  timers.join();
  // Waits for any outstanding held-turn commits after every caller has joined, so none are still
  // running when the host is destroyed.
  probe.waitCommits();
  // The host is destroyed before the final snapshot, so nothing can change the state while it is
  // checked.
  host.reset();

  const core::Snapshot snap = state->Snapshot();
  // However the turns interleaved, the transcript must stay bounded and every entry must carry
  // text.
  EXPECT_LE(snap.Transcript.size(), core::transcriptLimit);
  for (const core::TranscriptEntry& e : snap.Transcript) EXPECT_FALSE(e.Text.empty());
}

// The voice commands of the desktop, the dictation lane's reports, the mute switch, the session
// end, cancels and the event pump at once, then a close while all of them may still be going.
TEST(HostConcurrency, VoiceCommandsAtOnce) {
  // Same setup as above, but with no disk stub and no preset voice mode. A fake dictation lane is
  // added so the dictation actions and reports have a lane to reach.
  testing::FakeClock clock;
  std::shared_ptr<core::State> state(core::NewState());
  auto speaker = std::make_shared<fakeSpeaker>(state);
  auto lane = std::make_shared<fakeLane>();
  std::unique_ptr<Host> host = New(nullptr, state, speaker, clock);
  host->ConfigureLocalization(i18n::NewCurrent("en"));
  host->SetDictation(lane);
  hostProbe probe(*host);
  probe.enableHold();

  constexpr int rounds = 150;
  const std::vector<core::VoiceAction> actions = {core::VoiceAction::VoiceToggleConversation,
                                                  core::VoiceAction::VoiceToggleMute,
                                                  core::VoiceAction::VoiceToggleDictation,
                                                  core::VoiceAction::VoiceCancelDictation,
                                                  core::VoiceAction::VoiceToggleConversationInput,
                                                  core::VoiceAction::VoiceBeginConversationInput,
                                                  core::VoiceAction::VoiceFinishConversationInput,
                                                  core::VoiceAction::VoiceEndConversation};
  // Cycles through the eight voice actions, each with the revision read just before, so a
  // concurrent change can make it stale. Every seventh round flips mute: i = 0 mutes, 7 unmutes,
  // 14 mutes.
  std::jthread desktop([&] {
    for (int i = 0; i < rounds; ++i) {
      (void)host->ApplyVoice({.Action = actions[static_cast<size_t>(i) % actions.size()],
                              .ExpectedRevision = state->Snapshot().Voice.Revision});
      if (i % 7 == 0) (void)host->SetMuted(i % 2 == 0);
    }
  });
  std::jthread reports([&] {
    for (int i = 0; i < rounds; ++i) {
      // Reports go to whatever voice ID the snapshot shows now, which may already belong to a
      // newer or ended voice turn.
      const uint64_t id = state->Snapshot().Voice.ID;
      (void)host->DictationPhase(id, "polishing", "ja", true);
      if (i % 3 == 0) (void)host->DictationDelivered(id);
      (void)host->SpeechSuppressed();
    }
  });
  // Over 150 rounds this ends the session 8 times and cancels the task 30 times, and stops speech
  // every round. It is joined only after Close, so these calls race the close.
  std::jthread ending([&] {
    for (int i = 0; i < rounds; ++i) {
      if (i % 20 == 0) (void)host->EndSession();
      if (i % 5 == 0) (void)host->CancelTask();
      (void)host->StopSpeech();
    }
  });
  std::jthread pump([&] {
    for (int i = 1; i <= rounds; ++i) {
      const core::Snapshot snap = state->Snapshot();
      core::SpeechEvent ev;
      ev.Kind = core::SpeechEventKind::Final;
      ev.Generation = snap.Generation;
      // Even rounds carry the current conversation input ID and odd rounds carry 0, mixing
      // input-tagged finals with untagged ones.
      ev.InputID = i % 2 == 0 ? snap.Voice.InputID : 0;
      ev.Recognition.Generation = snap.Generation;
      ev.Recognition.SegmentID = static_cast<uint64_t>(i);
      ev.Recognition.Text = "note this down";
      ev.Recognition.StartedAt = clock.Now();
      ev.Recognition.EndedAt = clock.Now();
      ev.Recognition.Complete = true;
      (void)host->HandleSpeechEvent(ev);
    }
  });
  std::jthread timers([&] {
    // 150 one-second steps carry the fake clock past consent and voice windows while the other
    // threads still run.
    for (int i = 0; i < rounds; ++i) clock.Advance(seconds(1));
  });
  desktop.join();
  reports.join();
  pump.join();
  (void)host->Close();
  // The ending and timers threads are joined only after Close, so Close runs while they may still
  // be calling into the host.
  ending.join();
  timers.join();
  probe.waitCommits();
  host.reset();
  // After Close and every racing caller, the state must report the session closed.
  EXPECT_FALSE(state->Snapshot().SessionOpen);
}

}  // namespace
}  // namespace qv::runtimehost
