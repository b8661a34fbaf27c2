// One paint cycle's work when nothing changed: a snapshot of a busy session (full transcript, a
// task with an operation, a pending confirmation), the view model projected from it and the
// comparison with what was painted last. Runs on the UI thread 30 times a second.

#include <benchmark/benchmark.h>

#include "internal/desktop/app/view_model.h"
#include "internal/desktop/voice/paint.h"

namespace qv::desktop {
namespace {

void BM_IdleTick(benchmark::State& st) {
  std::unique_ptr<core::State> state = core::NewState();
  state->OpenSession();
  core::VoiceState v;
  v.Mode = core::VoiceMode::VoiceConversation;
  v.Revision = 4;
  state->SetVoice(v);
  for (size_t i = 0; i < core::transcriptLimit; ++i) {
    state->AppendTranscript(i % 2 ? "assistant" : "user",
                            "a line of the conversation that is about as long as a spoken turn");
  }
  core::Task t;
  t.ID = "task-1";
  t.Title = "Tidy the downloads folder";
  t.Status = core::TaskStatus::Pending;
  t.Steps = {"listed 40 files", "found 12 duplicates"};
  core::Operation op;
  op.Name = "files_delete";
  op.Args = R"({"path":"/home/u/Downloads/a.zip","overwrite":true,"argv":["rm","-f"]})";
  op.Targets = {"/home/u/Downloads/a.zip", "/home/u/Downloads/b.zip"};
  t.Operation = op;
  (void)state->SetTask(t);
  core::Snapshot snap = state->Snapshot();
  core::Confirmation c;
  c.ID = 3;
  c.Generation = snap.Generation;
  c.OperationDigest = "sha256:abc";
  c.OpenedAt = FromUnixNano(1);
  c.ExpiresAt = FromUnixNano(2);
  c.Kind = "click";
  (void)state->SetConfirmation(c);

  const i18n::Messages& m = i18n::En();
  Phaser phaser;
  Time now = FromUnixNano(1'700'000'000'000'000'000);
  paintState painted{state->Snapshot(), {}, true, "", ""};
  for (auto _ : st) {
    core::Snapshot s = state->Snapshot();
    State tray = phaser.State(s, Permission::PermissionUnknown, now);
    ViewModel vm = Project(s, m);
    benchmark::DoNotOptimize(vm);
    paintState next{std::move(s), {}, true, trayTip(m, painted.snap, tray), ""};
    painted.tip = next.tip;
    benchmark::DoNotOptimize(painted.differs(next));
  }
}
BENCHMARK(BM_IdleTick);

}  // namespace
}  // namespace qv::desktop
