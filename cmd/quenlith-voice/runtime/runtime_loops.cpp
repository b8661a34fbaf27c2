/*
 * Runs a runtime's background work on threads of its own and supplies small live checks.
 * runtimeTask starts a jthread that runs the work, then raises a shared done event. The event pump
 * and the journal restore are built on it, and both end when their context ends. The remaining
 * functions map the engine's recogniser route, open the sense registry from the data folder, and
 * answer the attention store's two tests.
 */
#include "cmd/quenlith-voice/runtime/runtime_loops.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "internal/appdata/paths.h"
#include "internal/base/gofmt.h"
#include "internal/security/egress.h"
#include "internal/sense/observation.h"
#include "internal/sense/registry.h"
#include "internal/speech/contract/session.h"

namespace qv::cmd {

void stderrLine(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

runtimeTask::runtimeTask(std::function<void()> run) {
  // done is captured as its own shared pointer, so the thread can raise it without touching the
  // task object.
  thread = std::jthread([run = std::move(run), done = done] {
    run();
    done->Set();
  });
}

// The destructor blocks until run returns, so a task never outlives its thread.
runtimeTask::~runtimeTask() { Wait(); }

void runtimeTask::Wait() {
  // The mutex lets Wait be called from several threads: the first caller joins, and later ones
  // find the thread not joinable and return.
  std::lock_guard<std::mutex> lock(joinMu);
  if (thread.joinable()) thread.join();
}

std::string bargeInLine(const core::SpeechEvent& ev) {
  // For example decision 120, stop 40 and generation 3 give "barge_in decision=120ms stop=40ms
  // generation=3".
  return Sprintf("barge_in decision=%dms stop=%dms generation=%d", ev.DecisionMs, ev.StopMs,
                 ev.Generation);
}

std::unique_ptr<runtimeTask> startEventPump(const Context& ctx, Chan<core::SpeechEvent>& events,
                                            std::function<void(const core::SpeechEvent&)> handle,
                                            lineLog log) {
  return std::make_unique<runtimeTask>(
      [ctx, &events, handle = std::move(handle), log = std::move(log)] {
        for (;;) {
          // The context is checked before each wait, so a cancelled runtime stops even with events
          // still queued.
          if (ctx.Err()) return;
          Result<core::SpeechEvent> ev = events.Recv(ctx);
          if (!ev) return;  // the runtime ended or the queue closed
          // The barge-in line is written before the event is handed on.
          if (ev->Kind == core::SpeechEventKind::BargeIn && log) log(bargeInLine(*ev));
          if (handle) handle(*ev);
        }
      });
}

std::unique_ptr<runtimeTask> startJournalRestore(const Context& ctx,
                                                 std::function<Error(const Context&)> restore,
                                                 lineLog log) {
  return std::make_unique<runtimeTask>([ctx, restore = std::move(restore), log = std::move(log)] {
    // A missing restore counts as success, and a cancellation error is not logged.
    Error err = restore ? restore(ctx) : nullptr;
    if (err && !Is(err, ErrCanceled) && log) log("runjournal: " + err.Text());
  });
}

std::function<desktop::ASRRoute()> asrRouteSource(std::shared_ptr<speech::Speech> engine) {
  // The kind of answer is chosen once: without an engine, or with one that is not a router, the
  // route is fixed.
  if (!engine) return [] { return desktop::ASRRoute::ASRRouteUnavailable; };
  if (dynamic_cast<speech::ASRRouter*>(engine.get()) == nullptr) {
    return [] { return desktop::ASRRoute::ASRRouteLocal; };
  }
  return [engine] {
    // The cast was already checked non-null for this engine, so each call asks the engine for its
    // current route.
    switch (dynamic_cast<speech::ASRRouter*>(engine.get())->ASRRoute()) {
      case speech::ASRRoute::ASRRouteOnline:
        return desktop::ASRRoute::ASRRouteOnline;
      case speech::ASRRoute::ASRRouteLocal:
        return desktop::ASRRoute::ASRRouteLocal;
      case speech::ASRRoute::ASRRouteUnavailable:
        return desktop::ASRRoute::ASRRouteUnavailable;
      default:
        return desktop::ASRRoute::ASRRouteUnknown;
    }
  };
}

Result<std::shared_ptr<sense::Registry>> openSenses(const senseWiring& w) {
  Result<std::string> dir = appdata::Senses();
  if (!dir) return dir.error();
  // A failed seeding is only logged; opening goes on.
  if (Error err = sense::SeedExamples(*dir); err && w.log) w.log("sense: " + err.Text());
  sense::Deps deps;
  deps.OnSourceInactive = w.inactive;
  deps.Sink = w.post;
  deps.SecretBackend = w.secrets;
  Result<std::unique_ptr<sense::Registry>> reg = sense::OpenRegistry(*dir, std::move(deps));
  if (!reg) {
    if (w.log) w.log("sense: " + reg.error().Text());
    // A failed open is logged and returns success with a null registry, so the caller sees no
    // error and simply has no senses.
    return std::shared_ptr<sense::Registry>();
  }
  return std::shared_ptr<sense::Registry>(std::move(*reg));
}

bool senseSourceActive(sense::Registry* senses, std::string_view primitive) {
  if (senses == nullptr) return false;
  for (const sense::Status& s : senses->List()) {
    // The first status with a matching id decides; no match gives false.
    if (s.ID == primitive) return sense::IsActive(s);
  }
  return false;
}

bool observationAllowed(security::Egress* egress, std::string_view source) {
  // Without an egress policy nothing is allowed.
  return egress != nullptr && !egress->SourceRequiresConfirmation(source);
}

}  // namespace qv::cmd
