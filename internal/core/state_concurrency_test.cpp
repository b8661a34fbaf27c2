// State under concurrent writers and readers. Run under ThreadSanitizer and AddressSanitizer;
// besides the sanitizers' reports, every snapshot must be internally consistent.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/state.h"

namespace qv::core {
namespace {

constexpr int rounds = 2000;

// Checks what must hold in every snapshot, whatever the interleaving.
void checkConsistent(const Snapshot& s) {
  EXPECT_LE(s.Transcript.size(), transcriptLimit);
  EXPECT_GE(s.RunningTasks, 0);
  if (s.Task) {
    EXPECT_FALSE(s.Task->ID.empty());
    if (s.Task->Operation) {
      EXPECT_EQ(s.Task->Operation->Targets.size(), 2u);
    }
  }
  if (s.Pending) {
    EXPECT_NE(s.Pending->ID, 0u);
    // A consent is stored only for the open session, and ending it removes the consent.
    EXPECT_TRUE(s.SessionOpen);
    EXPECT_EQ(s.Pending->Generation, s.Generation);
  }
  // SetVoicePhase writes the pair together: dictation mode always comes with "listening".
  EXPECT_EQ(s.Voice.Mode == VoiceMode::VoiceDictation, s.Dictation == "listening");
  EXPECT_EQ(s.Voice.ID, s.Voice.Revision);
}

TEST(StateConcurrency, WritersAndReaders) {
  auto st = NewState();
  std::atomic<bool> stop{false};
  std::vector<std::jthread> threads;

  // Session and speech writer.
  threads.emplace_back([&] {
    for (int i = 0; i < rounds; ++i) {
      st->OpenSession();
      uint64_t gen = st->Snapshot().Generation;
      if (auto id = st->BeginSpeechFor(gen)) {
        st->AcceptSpeech(*id);
        st->FinishSpeech(*id);
      }
      st->SetHearing(i % 2 == 0);
      Confirmation c;
      c.ID = static_cast<uint64_t>(i) + 1;
      c.Generation = gen;
      c.OperationDigest = "digest";
      c.OpenedAt = FromUnixNano(1);
      c.ExpiresAt = FromUnixNano(2);
      (void)st->SetConfirmation(c);
      if (i % 3 == 0) st->EndSession();
    }
  });

  // Transcript writer.
  threads.emplace_back([&] {
    for (int i = 0; i < rounds; ++i) {
      st->AppendTranscript("user", "line " + std::to_string(i));
      st->AppendTranscriptFor(st->Snapshot().Generation, "system", "note");
      if (i % 100 == 0) st->SeedTranscript({{"assistant", "seed"}});
      if (i % 250 == 0) st->ClearTranscript();
    }
  });

  // Task writer.
  threads.emplace_back([&] {
    for (int i = 0; i < rounds; ++i) {
      Task t;
      t.ID = "t" + std::to_string(i % 4);
      t.Status = TaskStatus::Running;
      (void)st->SetTask(t);
      (void)st->AppendTaskStep(t.ID, "step " + std::to_string(i));
      Operation op;
      op.Name = "files_write";
      op.Args = "{}";
      op.Targets = {"a", "b"};
      (void)st->SetTaskOperation(t.ID, op);
      st->FinishTask(t.ID, TaskStatus::Done);
      st->ClearFinishedTask();
      st->SetRunningTasks(i % 5 - 2);
    }
  });

  // Voice, capability and mute writer.
  threads.emplace_back([&] {
    for (int i = 0; i < rounds; ++i) {
      VoiceState v;
      v.ID = static_cast<uint64_t>(i);
      v.Revision = static_cast<uint64_t>(i);
      v.Mode = i % 2 ? VoiceMode::VoiceDictation : VoiceMode::VoiceConversation;
      st->SetVoicePhase(v, i % 2 ? "listening" : "");
      st->SetMuted(i % 7 == 0);
      st->SetCapabilities(i % 2 == 0, true, false);
      st->SetCreditExhausted(i % 3 == 0);
      st->StopSpeech();
      if (i % 10 == 0) {
        st->HideWindow();
        st->ShowWindow();
      }
    }
  });

  // Readers, as the paint tick and the host take them.
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        Snapshot s = st->Snapshot();
        checkConsistent(s);
        s.InputCapturing();
        s.Transcript.clear();  // a reader may change its copy freely
      }
    });
  }

  for (size_t i = 0; i < 4; ++i) threads[i].join();
  stop.store(true);
  threads.clear();

  Snapshot s = st->Snapshot();
  checkConsistent(s);
  EXPECT_GE(s.Generation, static_cast<uint64_t>(rounds / 3));
}

}  // namespace
}  // namespace qv::core
