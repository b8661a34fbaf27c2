// Session cues: short sounds played inside the open session under playback ids of their own,
// through the same speaking turn as Say, so a cue never overlaps speech and the echo canceller
// hears it like any other playback. Input changes hold cues back while they switch.

#include <utility>

#include "internal/base/gofmt.h"
#include "internal/speech/contract/errors.h"
#include "internal/speech/worker.h"

namespace qv::speech {

// Never waits: if Say or another cue holds the speaking turn, or an input change holds cues back,
// it returns errCueBusy at once.
Error worker::Cue(const Context& ctx, const core::PCM& pcm) { return cue(ctx, pcm, false); }

// Waits both for the speaking turn and for input changes to release cues, until ctx ends.
Error worker::CueAfterStop(const Context& ctx, const core::PCM& pcm) { return cue(ctx, pcm, true); }

bool worker::CueSessionOpen() {
  std::lock_guard lock(mu);
  return open && !closed;
}

// Counts itself among speakers before taking anything else, and the deferred finish calls Done on
// every later return. Ids count up from cueIDBase: with cueSeq at 0 the cue gets cueIDBase + 1,
// and the next cue gets cueIDBase + 2.
Error worker::cue(const Context& parent, const core::PCM& pcm, bool wait) {
  if (Error err = parent.Err()) return err;
  if (pcm.Samples.empty()) return errCueEmpty;
  uint64_t gen = 0, ep = 0, id = 0;
  {
    std::lock_guard lock(mu);
    if (closed || !open) return errSessionClosed;
    speakers.Add();
    gen = generation;
    ep = epoch;
    id = cueIDBase + 1 + cueSeq;
    ++cueSeq;
  }
  auto done = std::make_shared<Event>();
  auto [cueCtx, cancel] = WithCancel(parent);
  // Clears cueCancel and cueDone only while they still belong to this cue. It then sets done, so a
  // waiting blockCuesForInput can go on, and releases speakers last.
  deferred finish{[&, done, cancel = cancel] {
    cancel();
    {
      std::lock_guard lock(mu);
      if (cueDone == done) {
        cueCancel = nullptr;
        cueDone = nullptr;
      }
    }
    done->Set();
    speakers.Done();
  }};

  // Take the turn, and play only while no input change holds cues back.
  for (;;) {
    if (wait) {
      if (Error err = sayGate.Send(cueCtx, true)) return err;
    } else if (!sayGate.TrySend(true)) {
      return errCueBusy;
    }
    std::shared_ptr<Event> unblocked;
    {
      std::lock_guard lock(mu);
      if (closed || !open) {
        giveTurnBack();
        return errCueBusy;
      }
      if (Error err = cueCtx.Err()) {
        giveTurnBack();
        return err;
      }
      // The turn is handed back at once so the input change is not held up. A waiting cue then
      // sleeps on cueUnblocked outside the lock and retakes the turn.
      if (cueBlocked > 0) {
        giveTurnBack();
        if (!wait) return errCueBusy;
        unblocked = cueUnblocked;
      } else {
        // Publishing cancel and done here lets an input change, or a holder of speechCancel, stop
        // this cue and wait for its clean-up.
        cueCancel = cancel;
        cueDone = done;
        speechCancel = cancel;
      }
    }
    if (!unblocked) break;
    if (Error err = unblocked->Wait(cueCtx)) return err;
  }

  Error err = playCue(cueCtx, gen, ep, id, pcm);
  // Cancellation, deadline and busy are returned unchanged; any other failure is wrapped as
  // errCuePlayback.
  if (err && !Is(err, ErrCanceled) && !Is(err, ErrDeadlineExceeded) && !Is(err, errCueBusy)) {
    err = Errorf("%w: %v", Error(errCuePlayback), err);
  }
  Error stopErr;
  {
    std::lock_guard lock(mu);
    speechCancel = nullptr;
    // The device is stopped whatever the outcome, and a stop failure is joined to err as
    // errCueCleanup.
    stopErr = device.StopPlayback();
  }
  if (stopErr) err = Join({err, Errorf("%w: %v", Error(errCueCleanup), stopErr)});
  releaseInputWhenIdle();
  giveTurnBack();
  return err;
}

Error worker::playCue(const Context& ctx, uint64_t gen, uint64_t ep, uint64_t id,
                      const core::PCM& pcm) {
  if (Error err = schedulePiece(ctx, gen, ep, id, pcm)) return err;
  if (Error err = device.EndPlayback(ctx, id)) return err;
  Result<Time> played = waitPlayed(ctx, gen, id);
  return played ? nullptr : played.error();
}

std::function<void()> worker::blockCuesForInput() {
  CancelFunc playing;
  std::shared_ptr<Event> playingDone;
  {
    std::lock_guard lock(mu);
    if (cueBlocked == 0) cueUnblocked = std::make_shared<Event>();
    ++cueBlocked;
    playing = cueCancel;
    playingDone = cueDone;
  }
  // Cancelled and awaited outside mu, because the cue's finish takes mu itself. Nested blocks
  // share one cueUnblocked event, which the last release sets.
  if (playing) playing();
  if (playingDone) playingDone->Wait();
  return [this] {
    std::shared_ptr<Event> unblocked;
    {
      std::lock_guard lock(mu);
      if (--cueBlocked == 0) unblocked = cueUnblocked;
    }
    if (unblocked) unblocked->Set();
  };
}

}  // namespace qv::speech
