// The device worker: one thread per stream run. It wakes for each packet the driver posts (or, over
// a backend that does not post, polls every 5 ms), pumps packets (capture.cpp),
// runs the playback watchdog, sends completion events and, when the run ends, presents its
// failure to the playback side and the frame reader and leaves the device stopped.

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "internal/audio/device.h"
#include "internal/audio/stream/packet_wake.h"
#include "internal/base/gofmt.h"

namespace qv::audio {
namespace {

// A packet read failure: the backend's text, matching ErrCaptureRead as well as the cause.
class readFailure final : public ErrorValue {
 public:
  explicit readFailure(Error err) : err_(std::move(err)) {}
  std::string Text() const override { return err_.Text(); }
  std::vector<Error> Causes() const override { return {err_, Error(ErrCaptureRead)}; }

 private:
  Error err_;
};

bool isPlaybackFault(const Error& err) {
  return Is(err, ErrPlaybackStalled) || Is(err, ErrMetadataLost);
}

}  // namespace

Error newReadFailure(const Error& cause) { return MakeError<readFailure>(cause); }

std::string CaptureFailureReason(const Error& err) {
  if (!err) return "";
  struct word {
    const Sentinel* err;
    const char* text;
  };
  static const word words[] = {
      {&ErrCaptureRead, "read"},         {&ErrCaptureStalled, "stall"},
      {&ErrPlaybackStalled, "playback"}, {&ErrStreamClock, "clock"},
      {&ErrRouteCheck, "route_check"},   {&ErrDeadline, "deadline"},
      {&ErrMetadataLost, "metadata"},    {&ErrPipeline, "pipeline"},
      {&ErrRouteChanged, "route"},
  };
  for (const word& w : words) {
    if (Is(err, *w.err)) return w.text;
  }
  return "";
}

void duplexDevice::runWorker(workerRun run) {
  // Named so that a profiler (or the paced benchmark) can tell its cost from the callers'.
  pthread_setname_np(pthread_self(), workerThreadName);
  if (raiseThread_) raiseThread_(true);
  workerState st;
  st.lastStream = std::numeric_limits<double>::quiet_NaN();
  st.lastAdvanceWall = run.startedAt;
  st.lastCaptureWall = run.startedAt;
  st.tracker = {};

  // Wake the tick wait when the worker's context ends; a completion event send also gives up
  // when the run's sessionDone closes.
  std::shared_ptr<runSignals> sig = run.sig;
  Context::Registration wake = run.ctx.OnDone([sig] { sig->notify(); });
  auto [sendCtx, sendCancel] = WithCancel(run.ctx);
  Context::Registration sendStop = sig->sessionDoneCtx().OnDone(sendCancel);

  uint32_t seen = wake_->Seen();  // the wake's count when the worker last looked
  uint64_t spaceWakeAt = 0;       // outputConsumed when writers were last woken
  uint64_t lastConsumed = 0;      // outputConsumed when it last moved
  auto lastConsumedAt = std::chrono::steady_clock::now();
  uint64_t spaceWakeFrames = 1;
  {
    std::lock_guard lock(dmu);
    spaceWakeFrames = std::max<uint64_t>(
        1,
        static_cast<uint64_t>(format.Rate * std::chrono::duration<double>(spaceWakeShare).count()));
  }
  // Over a backend that posts its packets the worker sleeps until a packet or a signal comes, or
  // until the earliest moment something of its own falls due; otherwise it polls the ring.
  using steady = std::chrono::steady_clock;
  auto next = steady::now() + workerPollInterval;
  steady::time_point deadline = steady::now() + workerIdleWait;
  bool more = false;  // the last pump left packets behind
  for (;;) {
    if (packetsPosted) {
      if (!more) {
        wake_->Wait(seen, deadline);
      } else {
        // Catching up, the worker still sleeps between pumps: a real-time thread that runs for
        // RealtimeKit's RLIMIT_RTTIME bound without sleeping ends the process.
        std::this_thread::sleep_for(catchUpPause);
      }
      // Taken before anything is looked at: whatever is posted from here on ends the next wait.
      seen = wake_->Seen();
    } else {
      sig->waitTick(next, run.ctx);
    }
    if (std::optional<Error> f = sig->takeFailure()) {
      st.fatal = *f;
      break;
    }
    if (sig->sessionClosed() || run.ctx.Done()) break;
    const auto tickNow = steady::now();
    if (!packetsPosted) {
      if (tickNow < next) continue;
      next += workerPollInterval;
      if (next <= tickNow) next = tickNow + workerPollInterval;
    }

    pumpResult r = pumpOnce(run, st);
    if (r.err) {
      st.fatal = r.err;
      break;
    }
    more = r.more;
    if (Error err = checkOutputProgress()) {
      st.fatal = err;
      break;
    }
    if (std::optional<PlaybackEvent> ev = completionEvent(st.tracker, r.time)) {
      if (run.cue) {
        run.cue->complete(ev->Err);
        continue;
      }
      if (events.Send(sendCtx, *ev)) break;
    }
    // A writer waits for ring space only while the ring is full, so it is woken once the
    // driver has played a good share of it (one larger write instead of one per driver
    // buffer), or as soon as playing pauses with some room made (the queue ran dry).
    uint64_t consumed = 0;
    {
      std::lock_guard lock(dmu);
      consumed = outputConsumed;
    }
    if (consumed != lastConsumed) {
      lastConsumed = consumed;
      lastConsumedAt = tickNow;
    }
    const bool paused = tickNow - lastConsumedAt >= spaceWakePause;
    if (consumed - spaceWakeAt >= spaceWakeFrames || (paused && consumed != spaceWakeAt)) {
      spaceWakeAt = consumed;
      sig->offerSpaceWake();
    }
    // The next look without a packet: the pause that would wake a writer, the moment the sealed
    // reply's last sample leaves, or the idle limit that keeps the stall checks going.
    deadline = tickNow + workerIdleWait;
    if (consumed != spaceWakeAt) deadline = std::min(deadline, lastConsumedAt + spaceWakePause);
    if (st.tracker.sealed && st.tracker.haveEnd && std::isfinite(r.time) &&
        st.tracker.end > r.time) {
      const auto left = std::chrono::duration_cast<steady::duration>(
          std::chrono::duration<double>(st.tracker.end - r.time));
      deadline = std::min(deadline, tickNow + left);
    }
  }

  if (st.fatal && !run.cue) {
    st.fatal = classifyCaptureFailure(st.fatal, run.gen);
    if (std::optional<PlaybackEvent> ev = playbackFailureEvent(st.fatal, run.gen)) {
      // A failure never waits: it displaces the oldest queued event when the queue is full.
      if (!events.TrySend(*ev)) {
        (void)events.TryRecv();
        (void)events.TrySend(*ev);
      }
    }
  }
  finish(run, st.fatal);
  sendCancel();
  run.cancel();
}

void duplexDevice::finish(workerRun& run, Error& fatal) {
  bool wasRunning = false;
  {
    std::lock_guard lock(dmu);
    wasRunning = running;
    running = false;
    streamFailed = !run.cue && fatal;
    curToken = {};
    playID = 0;
    endReq = false;
  }
  run.sig->closeSessionDone();
  if (wasRunning) {
    Error err;
    {
      std::lock_guard lock(backendMu);
      err = backend->Stop();
    }
    if (err) fatal = Join({fatal, err});
  }
  if (run.cue) {
    run.cue->complete(fatal ? fatal : Error(ErrCanceled));
  } else if (fatal) {
    Frame f;
    f.Generation = run.gen;
    f.Err = fatal;
    // Only the failure frame waits for the reader; a stop cancels the wait.
    (void)frames.Send(run.ctx, std::move(f));
  }
  run.sig->finishWorker();
}

Error duplexDevice::classifyCaptureFailure(const Error& failure, uint64_t generation) {
  streamMode m = streamDuplex;
  {
    std::lock_guard lock(dmu);
    m = mode;
  }
  if (m == streamOutput) return failure;
  if (Is(failure, ErrRouteChanged) || Is(failure, ErrCaptureRebuild)) return failure;
  if (backend->StreamInvalidated() &&
      (Is(failure, ErrCaptureRead) || Is(failure, ErrCaptureStalled))) {
    return Errorf("%w; %w", Error(ErrRouteChanged), failure);
  }
  bool seen = false;
  {
    std::lock_guard lock(dmu);
    seen = captureSeen;
  }
  if (!seen && !isPlaybackFault(failure) && claimStartupRebuild(generation)) {
    return Errorf("%w; %w", Error(ErrCaptureRebuild), failure);
  }
  return failure;
}

bool duplexDevice::claimStartupRebuild(uint64_t generation) {
  std::lock_guard lock(dmu);
  if (startupRebuilt && startupRebuiltGen == generation) return false;
  startupRebuilt = true;
  startupRebuiltGen = generation;
  return true;
}

}  // namespace qv::audio
