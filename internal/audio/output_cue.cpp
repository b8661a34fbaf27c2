// Output cues: the idle device is taken over for one cue on an output-only stream, the cue plays
// through the normal playback path, and the device is released once it has been heard.

#include "internal/audio/device.h"

namespace qv::audio {

Error duplexDevice::PlayOutputCue(const Context& ctx, const core::PCM& pcm) {
  if (pcm.Samples.empty() || pcm.Rate <= 0) return New("audio: invalid cue PCM");
  auto [cueCtx, cancel] = WithCancel(ctx);
  if (Error err = cueCtx.Err()) {
    cancel();
    return err;
  }
  auto run = std::make_shared<outputCueRun>();
  run->cancel = cancel;
  {
    std::unique_lock life(lifeMu);
    bool busy = false;
    {
      std::lock_guard lock(dmu);
      busy = sessionCtx.has_value() || cueRun != nullptr || closed;
      if (!busy) cueRun = run;
    }
    if (busy) {
      life.unlock();
      cancel();
      return ErrOutputCueBusy;
    }
    if (Error err = startStreamLocked(cueCtx, 0, streamOutput)) {
      {
        std::lock_guard lock(dmu);
        cueRun.reset();
      }
      life.unlock();
      cancel();
      return err;
    }
  }

  if (Error err = play(cueCtx, 1, pcm, run)) {
    err = cueCleanup(run, err);
    cancel();
    return err;
  }
  bool owned = false;
  {
    std::lock_guard lock(dmu);
    owned = cueRun == run && running;
    // The worker's completion event, once the sealed end has played, ends the cue.
    if (owned) endReq = true;
  }
  Error result;
  if (owned) {
    Result<outputCueRun::terminal> r = run->result.Recv(cueCtx);
    result = r ? r->err : r.error();
  } else {
    result = ErrCanceled;
  }
  result = cueCleanup(run, result);
  cancel();
  return result;
}

Error duplexDevice::cueCleanup(const std::shared_ptr<outputCueRun>& run, Error result) {
  std::lock_guard life(lifeMu);
  bool owner = false;
  {
    std::lock_guard lock(dmu);
    owner = cueRun == run;
  }
  if (owner) {
    run->cancel();
    if (Error err = stopCapture()) result = Join({result, err});
    if (Error err = closeBackendLocked()) result = Join({result, err});
    std::lock_guard lock(dmu);
    cueRun.reset();
    streamFailed = false;
  }
  // The run's own terminal result explains a cancellation or deadline better than they do.
  std::optional<outputCueRun::terminal> t = run->result.TryRecv();
  if (t && t->err) {
    if (!result || Is(result, ErrCanceled) || Is(result, ErrDeadlineExceeded)) {
      result = t->err;
    } else if (!Is(result, t->err)) {
      result = Join({result, t->err});
    }
  }
  return result;
}

}  // namespace qv::audio
