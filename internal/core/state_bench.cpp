// Snapshot of a full state: the desktop shell takes one on every paint tick (30 a second) and the
// conversation host many per turn, so it must stay far below a frame's budget.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/core/state.h"

namespace qv::core {
namespace {

// Fills every bounded part to its limit: transcriptLimit lines, a running card with taskStepLimit
// steps and an operation, a pending consent and a voice phase. Each Snapshot then copies as much
// as the state can hold.
std::unique_ptr<State> fullState() {
  auto st = NewState();
  st->OpenSession();
  for (int i = 0; i < static_cast<int>(transcriptLimit); ++i) {
    st->AppendTranscript(i % 2 ? "assistant" : "user",
                         "a sentence of ordinary conversation, long enough to live on the heap " +
                             std::to_string(i));
  }
  Task t;
  t.ID = "task-0001";
  t.Title = "tidy the downloads folder";
  t.Status = TaskStatus::Running;
  for (int i = 0; i < static_cast<int>(taskStepLimit); ++i) {
    t.Steps.push_back("moved a batch of photographs into the archive " + std::to_string(i));
  }
  Operation op;
  op.ID = "call_0123456789";
  op.Name = "files_write";
  op.Args =
      R"({"path":"/home/user/Downloads/notes.txt","content":"meeting notes","overwrite":true})";
  op.Workdir = "/home/user/Downloads";
  op.Targets = {"/home/user/Downloads/notes.txt", "/home/user/Downloads/archive"};
  t.Operation = op;
  (void)st->SetTask(t);
  Confirmation c;
  c.ID = 1;
  // Stamped with the current generation, since SetConfirmation refuses any other.
  c.Generation = st->Snapshot().Generation;
  c.OperationDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  c.OpenedAt = FromUnixNano(1'000'000'000);
  // Thirty seconds after OpenedAt, so the consent passes the ExpiresAt check.
  c.ExpiresAt = FromUnixNano(31'000'000'000);
  c.Kind = "click";
  (void)st->SetConfirmation(c);
  VoiceState v;
  v.ID = 3;
  v.Revision = 7;
  v.Mode = VoiceMode::VoiceConversation;
  st->SetVoicePhase(v, "");
  return st;
}

void BM_SnapshotFullState(benchmark::State& bs) {
  auto st = fullState();
  for (auto _ : bs) {
    // Each iteration copies every string of the state under its lock; DoNotOptimize keeps the copy
    // from being removed.
    Snapshot s = st->Snapshot();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SnapshotFullState);

void BM_AppendTranscriptAtLimit(benchmark::State& bs) {
  auto st = fullState();
  for (auto _ : bs) {
    // The transcript is already full, so each call appends and also erases the oldest line, with
    // no hook set.
    st->AppendTranscript("user", "short line");
  }
}
BENCHMARK(BM_AppendTranscriptAtLimit);

}  // namespace
}  // namespace qv::core
