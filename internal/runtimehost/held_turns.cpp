// The host's side of the turn hold: the hold operations (none without a hold), the commit of a
// held turn into turn input, and the retraction of a run that a held turn just started when the
// user goes on speaking before any of its answer was heard.

#include "internal/base/gofmt.h"
#include "internal/runtimehost/host.h"

namespace qv::runtimehost {

// The hold operations do nothing without a hold; holdClear and holdPending then return false.
void Host::holdAdd(const core::Recognition& rec, std::string_view text) {
  if (hold) hold->add(rec, text);
}

void Host::holdPause(uint64_t generation) {
  if (hold) hold->pause(generation);
}

void Host::holdResume(uint64_t generation) {
  if (hold) hold->resume(generation);
}

bool Host::holdClear() { return hold && hold->clear(); }

bool Host::holdPending(uint64_t generation) { return hold && hold->pending(generation); }

// Copies runDone under mu and waits outside the lock. Returns true when there is no run event or
// it fires within the bound.
bool Host::waitForRunDone(Duration bound) {
  std::shared_ptr<Event> done;
  {
    std::lock_guard<std::mutex> lock(mu);
    done = runDone;
  }
  return !done || done->WaitFor(bound);
}

namespace {
// Compares generation, start time, segment count and text, but not the First or Last recognitions.
bool sameTurn(const heldTurn& a, const heldTurn& b) {
  return a.Generation == b.Generation && a.Since == b.Since && a.Segments == b.Segments &&
         a.Text == b.Text;
}
}  // namespace

// commitMu serialises commits. If the current run's context is already done, it waits up to 2
// seconds for the run to finish before starting another.
void Host::commitHeld(heldTurn turn) {
  std::lock_guard<std::mutex> commit(commitMu);
  bool stopping;
  {
    std::lock_guard<std::mutex> lock(mu);
    stopping = running && runContext && runContext->Done();
  }
  if (stopping) waitForRunDone(seconds(2));

  core::VoiceMode mode;
  {
    std::lock_guard<std::mutex> lock(dictMu);
    mode = mic.mode;
  }
  bool live = false;
  // Commits only within the turn's session, in conversation mode and unmuted; otherwise hearing is
  // cleared and the turn is dropped.
  bool open = withSession(turn.Generation, [&] {
    live = mode == core::VoiceMode::VoiceConversation && !state->Snapshot().Muted;
    if (!live) state->SetHearing(false);
  });
  if (!open || !live) return;

  // The run's recognition is the last segment's, carrying the joined text and the first segment's
  // start time.
  core::Recognition rec = turn.Last;
  rec.Text = turn.Text;
  rec.StartedAt = turn.First.StartedAt;
  {
    std::lock_guard<std::mutex> lock(mu);
    nextHeldRun = turn;
  }
  timing->held(holdNow->Now() - turn.Since, turn.Segments);
  Error err = input(Background(), rec, turn.Shown, std::nullopt);
  {
    std::lock_guard<std::mutex> lock(mu);
    // Cleared only if it still equals this turn, so a value input changed meanwhile is left in
    // place.
    if (nextHeldRun && sameTurn(*nextHeldRun, turn)) nextHeldRun.reset();
  }
  if (err && !Is(err, errRunStopping) && !Is(err, ErrCanceled)) {
    stderrLog(Sprintf("runtimehost: held turn not delivered: %v", err));
  }
}

std::optional<heldTurn> Host::retractable(uint64_t generation) {
  core::Snapshot snap = state->Snapshot();
  std::lock_guard<std::mutex> lock(mu);
  // A run is retractable only if a held turn of this generation started it, no tool started, no
  // retraction is under way, and its context is live and cancellable. Its playback must also not
  // have begun.
  if (!heldRun || heldRun->Generation != generation || heldRunTool || retracting) return {};
  if (!cancel || !runContext || runContext->Done()) return {};
  if (snap.PlaybackID != heldRunPlayback || snap.Speaking) return {};
  return heldRun;
}

bool Host::retract(uint64_t generation, std::string_view text, const core::Recognition& rec) {
  bool merged = false;
  withSession(generation, [&] {
    std::optional<heldTurn> prev = retractable(generation);
    if (!prev) return;
    CancelFunc stop;
    {
      std::lock_guard<std::mutex> lock(mu);
      retracting = true;
      stop = cancel;
    }
    // The run's events, answer line, run record and attention offer are dropped from here on.
    if (stop) stop();
    if (auto* d = dynamic_cast<answerDiscarder*>(speaker.get())) d->DiscardAnswer();
    state->SetHearing(true);
    if (hold) {
      // The merged turn keeps the earlier text, and Shown is that text's byte length.
      hold->seed(heldTurn{.Generation = generation,
                          .Text = prev->Text + std::string(text),
                          .Shown = static_cast<int>(prev->Text.size()),
                          .First = prev->First,
                          .Last = rec,
                          .Segments = prev->Segments + 1,
                          .Since = prev->Since});
    }
    merged = true;
  });
  return merged;
}

}  // namespace qv::runtimehost
