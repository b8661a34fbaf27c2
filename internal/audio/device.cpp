// The duplex device's lifecycle: sessions, stream starts with retries, switching between duplex
// and output-only, stopping and closing.

#include "internal/audio/device.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/audio/device_log.h"
#include "internal/audio/stream/packet_wake.h"
#include "internal/audio/stream/pulse_backend.h"
#include "internal/audio/stream/thread_priority.h"
#include "internal/base/gofmt.h"

namespace qv::audio {
namespace {

constexpr const char* errClosed = "audio: device is closed";
constexpr const char* errAlreadyRunning = "audio: capture is already running";
constexpr const char* errNoSession = "audio: the session is not open";
// Returned once a run has failed, until Start or a new stream clears streamFailed.
constexpr const char* errFailedRun =
    "audio: the stream stopped after a failure; reopen the session";

bool timingOn() {
  const char* v = std::getenv("VOICE_TIMING");
  // Timing logs are on only when VOICE_TIMING is exactly "1".
  return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace

// ---- run signals, gate, cue run ----

runSignals::runSignals(std::shared_ptr<packetWake> workerWake)
    : workerWake_(std::move(workerWake)) {
  // doneCtx_ is cancelled by closeSessionDone, so waiters on a context get the same signal that
  // sessionClosed reports.
  auto [ctx, cancel] = WithCancel(Background());
  doneCtx_ = ctx;
  cancelDone_ = cancel;
}

// Only the first call counts a change, wakes waiters, posts the worker wake and cancels doneCtx_;
// later calls return at once.
void runSignals::closeSessionDone() {
  {
    std::lock_guard lock(mu_);
    if (sessionDone_) return;
    sessionDone_ = true;
    // Each signal bumps changes_, so waitChange can tell a real signal from a spurious wakeup.
    ++changes_;
  }
  cv_.notify_all();
  postWorker();
  cancelDone_();
}

bool runSignals::sessionClosed() const {
  std::lock_guard lock(mu_);
  return sessionDone_;
}

void runSignals::finishWorker() {
  {
    std::lock_guard lock(mu_);
    workerDone_ = true;
    ++changes_;
  }
  cv_.notify_all();
}

bool runSignals::workerFinished() const {
  std::lock_guard lock(mu_);
  return workerDone_;
}

void runSignals::waitWorker() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return workerDone_; });
}

// Keeps only the first failure: later offers return false and wake no one. takeFailure hands it
// out once and then clears it.
bool runSignals::offerFailure(const Error& err) {
  {
    std::lock_guard lock(mu_);
    if (failure_.has_value()) return false;
    failure_ = err;
    ++changes_;
  }
  cv_.notify_all();
  postWorker();
  return true;
}

std::optional<Error> runSignals::takeFailure() {
  std::lock_guard lock(mu_);
  std::optional<Error> f = std::move(failure_);
  failure_.reset();
  return f;
}

// A space wake that is already pending is not counted again; waitChange consumes it.
void runSignals::offerSpaceWake() {
  {
    std::lock_guard lock(mu_);
    if (spaceWake_) return;
    spaceWake_ = true;
    ++changes_;
  }
  cv_.notify_all();
}

void runSignals::notify() {
  {
    std::lock_guard lock(mu_);
    ++changes_;
  }
  cv_.notify_all();
  postWorker();
}

void runSignals::postWorker() {
  if (workerWake_) workerWake_->Post();
}

// Waits up to d for any change counted after entry, but returns true only when a space wake was
// pending, and clears it; other changes end the wait early and return false.
bool runSignals::waitChange(Duration d) {
  std::unique_lock lock(mu_);
  const uint64_t seen = changes_;
  cv_.wait_for(lock, d, [&] { return spaceWake_ || changes_ != seen; });
  if (!spaceWake_) return false;
  spaceWake_ = false;
  return true;
}

// Returns at until, or earlier once the session closes, a failure is offered or ctx is done.
void runSignals::waitTick(std::chrono::steady_clock::time_point until, const Context& ctx) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, until, [&] { return sessionDone_ || failure_.has_value() || ctx.Done(); });
}

// Grants the gate in arrival order: each caller takes a ticket from next and waits until its
// ticket is at the front of the queue and the gate is not busy. When a context ends, OnDone wakes
// the waiters; the cancelled caller removes its ticket and wakes the rest, so the next ticket can
// advance.
Error playGate::acquire(const Context& ctx) {
  // The callback holds its own reference to the state, so the state outlives this call even if the
  // callback runs late.
  std::shared_ptr<state> s = s_;
  auto reg = ctx.OnDone([s] {
    { std::lock_guard lock(s->mu); }
    s->cv.notify_all();
  });
  std::unique_lock lock(s->mu);
  const uint64_t me = s->next++;
  s->queue.push_back(me);
  for (;;) {
    if (!s->busy && s->queue.front() == me) break;
    if (Error err = ctx.Err()) {
      std::erase(s->queue, me);
      lock.unlock();
      s->cv.notify_all();
      return err;
    }
    s->cv.wait(lock);
  }
  s->queue.pop_front();
  s->busy = true;
  return nullptr;
}

// Clears busy and wakes every waiter; only the one whose ticket is at the front proceeds.
void playGate::release() {
  {
    std::lock_guard lock(s_->mu);
    s_->busy = false;
  }
  s_->cv.notify_all();
}

void outputCueRun::complete(const Error& err) {
  // Only the first completion sends a result, and TrySend does not wait for a reader.
  if (once.exchange(true)) return;
  result.TrySend(terminal{err});
}

// ---- construction ----

duplexDevice::duplexDevice(std::unique_ptr<streamBackend> backend, echo::processorFactory factory,
                           Clock& clock, std::function<void(bool realtime)> raiseThread)
    : wake_(std::make_shared<packetWake>()),
      backend(std::move(backend)),
      packetsPosted(this->backend->SetPacketWake(wake_.get())),
      factory(std::move(factory)),
      clock_(clock),
      raiseThread_(std::move(raiseThread)) {}

// Closing errors are dropped in the destructor.
duplexDevice::~duplexDevice() { (void)Close(); }

std::unique_ptr<duplexDevice> newDuplexDevice(std::unique_ptr<streamBackend> backend,
                                              echo::processorFactory factory, Clock& clock,
                                              std::function<void(bool realtime)> raiseThread) {
  return std::make_unique<duplexDevice>(std::move(backend), std::move(factory), clock,
                                        std::move(raiseThread));
}

std::unique_ptr<duplexDevice> NewDevice() {
  return newDuplexDevice(newPlatformBackend(), echo::NewProcessor, RealClock(),
                         [](bool realtime) { (void)RaiseAudioThread(realtime); });
}

void duplexDevice::RaiseReaderThread(bool realtime) {
  if (raiseThread_) raiseThread_(realtime);
}

// ---- sessions ----

Error duplexDevice::Start(const Context& ctx, uint64_t generation) {
  // lifeMu serialises all lifecycle changes for the whole call; dmu guards the fields the worker
  // also reads and is held only briefly.
  std::lock_guard life(lifeMu);
  std::shared_ptr<outputCueRun> cue;
  {
    std::lock_guard lock(dmu);
    if (closed) return New(errClosed);
    cue = cueRun;
  }
  if (cue) {
    // A session outranks a cue: stop the cue's run and take the device over.
    cue->cancel();
    Error stopErr = stopCapture();
    Error closeErr = closeBackendLocked();
    {
      std::lock_guard lock(dmu);
      cueRun.reset();
      streamFailed = false;
    }
    // If stopping or closing the cue's stream fails, the session does not start.
    if (stopErr || closeErr) return Join({stopErr, closeErr});
  }
  bool wanted = false;
  {
    std::lock_guard lock(dmu);
    if (running) return New(errAlreadyRunning);
    sessionCtx = ctx;
    gen = generation;
    streamFailed = false;
    mode = streamDuplex;
    lastEcho = {};
    wanted = inputWanted;
  }
  // Without wanted input the session only records its context; a stream starts later, for instance
  // through ensureStreamLocked, which picks output-only while input is unwanted.
  if (!wanted) return nullptr;
  Error err = startStreamLocked(ctx, generation, streamDuplex);
  if (err) {
    std::lock_guard lock(dmu);
    // A failed start leaves no session open.
    sessionCtx.reset();
  }
  return err;
}

// Turning input on while an output-only stream runs restarts the stream as duplex. With no stream,
// turning it on starts one, unless the last run failed. Turning it off stops and releases only
// when a session is open, a stream runs and nothing is playing.
Error duplexDevice::SetInputWanted(bool wanted) {
  std::lock_guard life(lifeMu);
  std::optional<Context> ctx;
  bool isRunning = false, busy = false, failed = false;
  streamMode m = streamDuplex;
  uint64_t g = 0;
  {
    std::lock_guard lock(dmu);
    inputWanted = wanted;
    if (cueRun) return nullptr;  // the wish takes effect with the next session
    ctx = sessionCtx;
    isRunning = running;
    m = mode;
    busy = curToken != playToken{};
    failed = streamFailed;
    g = gen;
  }
  if (wanted) {
    if (isRunning && m == streamOutput) {
      // The stream must be stopped first, because startStreamLocked refuses while running is set.
      if (Error err = stopCapture()) return err;
      if (!ctx) return nullptr;
      return startStreamLocked(*ctx, g, streamDuplex);
    }
    if (isRunning || !ctx) return nullptr;
    if (failed) return New(errFailedRun);
    return startStreamLocked(*ctx, g, streamDuplex);
  }
  // Without input and with nothing playing the stream has nothing to do, duplex or output-only
  // (the stream a playback started): it stops and the backend lets go of the server, so an idle
  // open session costs no threads and no time. The next playback or input starts it again.
  if (ctx && isRunning && !busy) return stopAndReleaseLocked();
  return nullptr;
}

Error duplexDevice::StopCapture() {
  std::lock_guard life(lifeMu);
  {
    std::lock_guard lock(dmu);
    // During a cue run the cue keeps the device and the call does nothing.
    if (cueRun) return nullptr;
    sessionCtx.reset();
  }
  return stopAndReleaseLocked();
}

// The backend is closed only if it was open; the errors of both steps are joined.
Error duplexDevice::stopAndReleaseLocked() {
  Error stopErr = stopCapture();
  bool wasOpen = false;
  {
    std::lock_guard lock(dmu);
    wasOpen = backendOpen;
  }
  return Join({stopErr, wasOpen ? closeBackendLocked() : nullptr});
}

Error duplexDevice::Close() {
  std::lock_guard life(lifeMu);
  Error stopErr = stopCapture();
  std::shared_ptr<duplexPipeline> p;
  bool wasOpen = false;
  {
    std::lock_guard lock(dmu);
    // closed is set before the pipeline and backend are released, so later starts refuse with
    // errClosed.
    closed = true;
    p = std::move(pipe);
    pipe.reset();
    wasOpen = backendOpen;
    backendOpen = false;
  }
  Error pipeErr = p ? p->Close() : nullptr;
  Error closeErr;
  if (wasOpen) {
    std::lock_guard lock(backendMu);
    closeErr = backend->Close();
  }
  // After a failed close backendOpen returns to true, so a later close tries again.
  if (closeErr) {
    std::lock_guard lock(dmu);
    backendOpen = true;
  }
  return Join({stopErr, pipeErr, closeErr});
}

// With no pipeline the last saved status is returned, so the status survives a stopped stream; the
// pipeline itself is queried outside dmu.
audio::EchoStatus duplexDevice::EchoStatus() {
  std::shared_ptr<duplexPipeline> p;
  {
    std::lock_guard lock(dmu);
    p = pipe;
    if (!p) return lastEcho;
  }
  audio::EchoStatus s = p->EchoStatus();
  std::lock_guard lock(dmu);
  lastEcho = s;
  return s;
}

std::pair<int, uint64_t> duplexDevice::ReadDiagnostics(std::span<Diagnostic> dst) {
  std::shared_ptr<duplexPipeline> p;
  {
    std::lock_guard lock(dmu);
    p = pipe;
  }
  if (!p) return {0, 0};
  return p->ReadDiagnostics(dst);
}

// ---- stream runs (lifeMu held) ----

Error duplexDevice::ensureStreamLocked() {
  std::optional<Context> ctx;
  bool isRunning = false, failed = false, wanted = false;
  uint64_t g = 0;
  {
    std::lock_guard lock(dmu);
    ctx = sessionCtx;
    isRunning = running;
    failed = streamFailed;
    wanted = inputWanted;
    g = gen;
  }
  // Without a session there is nothing to start.
  if (!ctx) return New(errNoSession);
  if (failed) return New(errFailedRun);
  if (isRunning) return nullptr;
  // A stream started here is duplex only when input is wanted.
  return startStreamLocked(*ctx, g, wanted ? streamDuplex : streamOutput);
}

Error duplexDevice::closeBackendLocked() {
  Error err;
  {
    std::lock_guard lock(backendMu);
    err = backend->Close();
  }
  std::lock_guard lock(dmu);
  // backendOpen stays true when Close fails, so the next stop or start retries the close.
  backendOpen = static_cast<bool>(err);
  return err;
}

void duplexDevice::joinWorkerLocked() {
  if (worker_.joinable()) worker_.join();
}

// Waits out the previous run's worker and closes the old pipeline and backend. It then opens and
// starts the backend, up to startTries attempts with startDelay between them. Finally it publishes
// the new run state under dmu and starts the worker thread.
Error duplexDevice::startStreamLocked(const Context& ctx, uint64_t generation, streamMode m) {
  const Time startAt = now();
  const bool timing = timingOn();
  const int modeNumber = static_cast<int>(m);
  if (timing) {
    deviceLog(Sprintf("timing: audio generation=%d mode=%d stage=open_begin at_ms=%d", generation,
                      modeNumber, unixMillis(startAt)));
  }
  std::shared_ptr<runSignals> prev;
  CancelFunc prevCancel;
  {
    std::lock_guard lock(dmu);
    if (closed) return New(errClosed);
    if (running) return New(errAlreadyRunning);
    prev = run_;
    prevCancel = workerCancel;
  }
  // A run that failed by itself may still be offering its failure frame to a queue nobody reads;
  // the new run supersedes it, so end that wait rather than hold this start (and lifeMu) on it.
  if (prevCancel) prevCancel();
  // The previous worker must have finished and been joined before worker_ is assigned again.
  if (prev) prev->waitWorker();
  joinWorkerLocked();
  // The context is checked after the wait, so a start cancelled in the meantime opens nothing.
  if (Error err = ctx.Err()) return err;

  std::shared_ptr<duplexPipeline> oldPipe;
  bool wasOpen = false;
  {
    std::lock_guard lock(dmu);
    wasOpen = backendOpen;
    oldPipe = std::move(pipe);
    pipe.reset();
  }
  std::vector<Error> prevErrs;
  if (oldPipe) {
    if (Error err = oldPipe->Close()) {
      prevErrs.push_back(Errorf("audio: close previous duplex pipeline: %w", err));
    }
  }
  if (wasOpen) {
    if (Error err = closeBackendLocked()) {
      prevErrs.push_back(Errorf("audio: close previous duplex backend: %w", err));
    }
  }
  // Any failure to release the previous run stops the start.
  if (!prevErrs.empty()) return Join(prevErrs);

  streamFormat fmt;
  double streamBase = 0;
  for (int attempt = 1;; ++attempt) {
    Error attemptErr;
    bool clean = true;
    // withStop is passed only once Start has succeeded, so only a stream that began gets stopped;
    // any failed stop or close marks the attempt unclean, which ends the retries.
    auto cleanup = [&](bool withStop) {
      if (withStop) {
        Error err;
        {
          std::lock_guard lock(backendMu);
          err = backend->Stop();
        }
        if (err) {
          attemptErr = Join({attemptErr, err});
          clean = false;
        }
      }
      if (Error err = closeBackendLocked()) {
        attemptErr = Join({attemptErr, err});
        clean = false;
      }
    };
    Result<streamFormat> opened = [&] {
      std::lock_guard lock(backendMu);
      return backend->Open(ctx, m);
    }();
    if (!opened) {
      attemptErr = Errorf("audio: open duplex stream: %w", opened.error());
      cleanup(false);
    } else {
      Error startErr;
      {
        std::lock_guard lock(backendMu);
        startErr = backend->Start(generation);
      }
      if (startErr) {
        attemptErr = Errorf("audio: start duplex stream: %w", startErr);
        cleanup(false);
      } else {
        // A readable, finite stream time becomes the base that the pipeline is built on.
        Result<double> t = backend->Time();
        if (!t) {
          attemptErr = Errorf("audio: stream time unavailable: %w", t.error());
          cleanup(true);
        } else if (!std::isfinite(*t)) {
          attemptErr = New("audio: stream time is not finite");
          cleanup(true);
        } else {
          fmt = *opened;
          streamBase = *t;
        }
      }
    }
    if (timing) {
      const Time at = now();
      deviceLog(Sprintf(
          "timing: audio generation=%d mode=%d stage=open_attempt at_ms=%d attempt=%d "
          "elapsed_ms=%d ok=%t clean=%t",
          generation, modeNumber, unixMillis(at), attempt,
          std::chrono::duration_cast<milliseconds>(at - startAt).count(), !attemptErr, clean));
    }
    if (!attemptErr) break;
    // Only a clean failure is retried, and only while attempts remain and ctx lives; if startTries
    // were 3, two clean failures would each sleep startDelay and the third attempt's error would
    // be returned.
    if (!clean || attempt >= startTries || ctx.Done()) return attemptErr;
    // An interrupted sleep returns the attempt's error joined with the sleep's.
    if (Error err = Sleep(ctx, startDelay, clock_)) return Join({attemptErr, err});
  }

  std::shared_ptr<duplexPipeline> newPipe;
  // An output-only run has no pipeline, and pumpOnce then skips capture observation, frame
  // delivery and the stall and deadline checks.
  if (m == streamDuplex) newPipe = newPipeline(generation, now(), factory, streamBase);
  auto [workerCtx, cancel] = WithCancel(ctx);
  {
    std::lock_guard lock(backendMu);
    cancelledSerial = 0;
  }
  workerRun r;
  r.ctx = workerCtx;
  r.cancel = cancel;
  r.sig = std::make_shared<runSignals>(wake_);
  r.gen = generation;
  r.pipe = newPipe;
  r.startedAt = now();
  {
    std::lock_guard lock(dmu);
    backendOpen = true;
    running = true;
    mode = m;
    streamFailed = false;
    gen = generation;
    captureSeen = false;
    startupTraceAt = timing ? startAt : Time{};
    format = fmt;
    pipe = newPipe;
    serial = 0;
    curToken = {};
    playID = 0;
    endReq = false;
    out = {};
    run_ = r.sig;
    // A cue run leaves sessionCtx untouched.
    if (!cueRun) sessionCtx = ctx;
    workerCancel = cancel;
    outputConsumed = 0;
    r.cue = cueRun;
  }
  // The worker owns its moved copy of the run; the next start or stopCapture joins the thread.
  worker_ = std::jthread([this, r = std::move(r)]() mutable { runWorker(std::move(r)); });
  return nullptr;
}

// Order matters here. Clearing running and marking the session done comes first, so the worker
// treats a stopped backend as an ordinary end. Then the worker's context is cancelled, the backend
// stopped if it was running, and the worker awaited and joined. When nothing is running, no
// backend Stop is issued.
Error duplexDevice::stopCapture() {
  bool wasRunning = false;
  std::shared_ptr<runSignals> sig;
  CancelFunc cancel;
  {
    std::lock_guard lock(dmu);
    wasRunning = running;
    running = false;
    curToken = {};
    playID = 0;
    endReq = false;
    sig = run_;
    cancel = workerCancel;
  }
  if (sig) sig->closeSessionDone();
  if (cancel) cancel();
  Error err;
  if (wasRunning) {
    std::lock_guard lock(backendMu);
    err = backend->Stop();
  }
  if (sig) sig->waitWorker();
  joinWorkerLocked();
  return err;
}

}  // namespace qv::audio
