// The cue service: admission of requests, the play loop, and the ends of jobs.

#include "internal/speech/notifications.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <utility>

#include "internal/audio/device.h"
#include "internal/audio/errors.h"
#include "internal/base/gofmt.h"
#include "internal/speech/contract/errors.h"

namespace qv::speech {
namespace {

// Working and NeedsYou are the minor kinds. From a bound session they are refused as busy instead
// of superseding a cue that is active or pending.
bool minorKind(earcon::Kind k) { return k == earcon::Kind::Working || k == earcon::Kind::NeedsYou; }

// A result channel that already holds its one value and is closed.
NotificationChan settled(Error err) {
  // Capacity 1 lets the single TrySend succeed without blocking. Closing afterwards lets a
  // receiver read the value and then see the end.
  auto ch = std::make_shared<Chan<NotificationResult>>(1);
  (void)ch->TrySend(NotificationResult{std::move(err)});
  ch->Close();
  return ch;
}

// Integer division truncates; for example, 2,999,999 ns becomes 2 ms.
int64_t unixMillis(Time t) { return UnixNano(t) / 1'000'000; }

int64_t millisSince(Clock& clock, Time t) {
  return std::chrono::duration_cast<milliseconds>(clock.Now() - t).count();
}

}  // namespace

// The checks run in order and the first match wins. A non-null error that matches none of them is
// logged as a device failure.
std::string_view notificationResult(const Error& err) {
  if (!err) return "complete";
  if (Is(err, ErrNotificationMuted)) return "muted";
  if (Is(err, ErrNotificationBusy)) return "busy";
  if (Is(err, ErrNotificationSuperseded)) return "superseded";
  if (Is(err, ErrNotificationClosed)) return "closed";
  if (Is(err, ErrNotificationUnavailable)) return "unavailable";
  if (Is(err, ErrDeadlineExceeded)) return "timeout";
  if (Is(err, ErrCanceled)) return "canceled";
  if (Is(err, audio::ErrRouteChanged)) return "route";
  return "device_failure";
}

// Timeouts, unavailability, route changes and device failures count as problems, so they are
// logged even with tracing off. Refusals and cancellations that occur in normal flow do not.
bool notificationProblem(const Error& err) {
  return err && !Is(err, ErrNotificationMuted) && !Is(err, ErrNotificationBusy) &&
         !Is(err, ErrNotificationSuperseded) && !Is(err, ErrNotificationClosed) &&
         !Is(err, ErrCanceled);
}

Result<std::unique_ptr<Notifications>> NewNotifications(audio::OutputCuePlayer* out) {
  std::map<earcon::Kind, core::PCM> cues;
  for (earcon::Kind k :
       {earcon::Kind::Start, earcon::Kind::Quit, earcon::Kind::Dictate, earcon::Kind::DictateDone,
        earcon::Kind::Working, earcon::Kind::NeedsYou}) {
    // Every cue is rendered at 44100 Hz up front, and the first rendering failure fails the
    // constructor.
    Result<core::PCM> pcm = earcon::Render(k, 44100);
    if (!pcm) return pcm.error();
    cues.emplace(k, std::move(*pcm));
  }
  const char* timing = std::getenv("VOICE_TIMING");
  Notifications::Options opts;
  // Tracing is on only when VOICE_TIMING is exactly "1".
  opts.trace = timing != nullptr && std::strcmp(timing, "1") == 0;
  return std::make_unique<Notifications>(out, std::move(cues), std::move(opts));
}

Notifications::Notifications(audio::OutputCuePlayer* out, std::map<earcon::Kind, core::PCM> cues,
                             Options opts)
    : out(out),
      cues(std::move(cues)),
      trace(opts.trace),
      logLine(opts.log
                  ? std::move(opts.log)
                  : [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }),
      clock(opts.clock ? *opts.clock : RealClock()),
      loop([this] { run(); }) {}

Notifications::~Notifications() {
  (void)Close(Background());
  // Close sets closing and wakes the loop before the join; without that, run would stay blocked on
  // wake.Recv and the join would never return.
  if (loop.joinable()) loop.join();
}

// ---- admission ----

NotificationChan Notifications::Notify(const Context& ctx, const CueRequest& req) {
  // Binding id 0 marks an unbound request, which notify accepts only for Start and Quit.
  return notify(ctx, req, 0);
}

NotificationChan CueBinding::Notify(const Context& ctx, const CueRequest& req) const {
  // A binding with no owner settles at once as closed, without touching the service.
  if (!owner_) return settled(ErrNotificationClosed);
  return owner_->notify(ctx, req, id_);
}

NotificationChan Notifications::notify(const Context& ctx, const CueRequest& req, uint64_t b) {
  NotificationChan answer;
  {
    std::lock_guard lock(mu);
    const Time now = clock.Now();
    Error refusal;
    if (Error err = ctx.Err()) {
      refusal = err;
    } else if (closing || quitting || (b != 0 && b != binding)) {
      refusal = ErrNotificationClosed;
    } else if (muted) {
      refusal = ErrNotificationMuted;
    } else if (!cues.contains(req.Kind) ||
               (b == 0 && req.Kind != earcon::Kind::Start && req.Kind != earcon::Kind::Quit)) {
      refusal = ErrNotificationUnavailable;
    } else if (b != 0 && minorKind(req.Kind) && (active || pending)) {
      refusal = ErrNotificationBusy;
    }
    if (refusal) {
      terminalLineLocked(req, now, refusal);
      answer = settled(refusal);
    } else {
      // After Quit is accepted, every later request is refused as closed.
      if (req.Kind == earcon::Kind::Quit) quitting = true;
      const bool minor = b != 0 && minorKind(req.Kind);
      if (!minor) {
        // A non-minor request supersedes what is playing or waiting: the active job is cancelled
        // with that reason, and the pending job is ended at once.
        cancelActiveLocked(ErrNotificationSuperseded);
        if (pending) finishLocked(std::exchange(pending, nullptr), ErrNotificationSuperseded);
      }
      auto j = std::make_shared<job>();
      // Each job gets its own NotificationBudget deadline on the service clock, derived from the
      // caller's context, so the caller's cancellation also ends it.
      std::tie(j->ctx, j->cancel) = WithTimeout(ctx, NotificationBudget, clock);
      j->req = req;
      j->binding = b;
      j->at = now;
      pending = j;
      answer = j->result;
      if (trace) {
        lines.push_back(Sprintf(
            "timing: notification kind=%d generation=%d interaction=%d stage=accepted at_ms=%d",
            static_cast<int>(req.Kind), req.Scope.Generation, req.Scope.Interaction,
            unixMillis(now)));
      }
      (void)wake.TrySend(true);  // a wake already pending is enough
    }
  }
  // Log lines are written after mu is released, so a slow logLine never holds up admission or the
  // play loop.
  flushLog();
  return answer;
}

void Notifications::SetMuted(bool m) {
  {
    std::lock_guard lock(mu);
    // Muting ends the active and pending jobs with ErrNotificationMuted. Unmuting only clears the
    // flag.
    muted = m;
    if (m) {
      cancelActiveLocked(ErrNotificationMuted);
      if (pending) finishLocked(std::exchange(pending, nullptr), ErrNotificationMuted);
    }
  }
  flushLog();
}

CueBinding Notifications::BindSession(CueSession* s) {
  uint64_t id = 0;
  {
    std::lock_guard lock(mu);
    cancelActiveLocked(ErrNotificationSuperseded);
    if (pending) finishLocked(std::exchange(pending, nullptr), ErrNotificationSuperseded);
    // Incrementing the id makes the previous binding stale, so its later requests and its
    // closeBinding no longer match.
    ++binding;
    session = s;
    id = binding;
  }
  flushLog();
  return CueBinding(this, id);
}

Error CueBinding::Close(const Context& ctx) const {
  if (!owner_) return nullptr;
  return owner_->closeBinding(ctx, id_);
}

Error Notifications::closeBinding(const Context& ctx, uint64_t id) {
  std::shared_ptr<Event> playing;
  {
    std::lock_guard lock(mu);
    // The session is cleared only when this binding is still current; a stale id leaves a newer
    // binding alone.
    if (binding == id) {
      session = nullptr;
      ++binding;
    }
    // routeBinding also catches an unbound Start or Quit that was dispatched while this binding
    // held the session and may be playing through it.
    if (active && (active->binding == id || active->routeBinding == id)) {
      active->reason = &ErrNotificationClosed;
      active->cancel();
      playing = active->done;
    }
    if (pending && pending->binding == id) {
      finishLocked(std::exchange(pending, nullptr), ErrNotificationClosed);
    }
  }
  flushLog();
  if (playing) {
    // The wait happens outside mu. A context error returns here and leaves the collected cleanup
    // errors for a later call.
    if (Error err = playing->Wait(ctx)) return err;
  }
  std::lock_guard lock(mu);
  return takeCleanupLocked();
}

Error Notifications::Close(const Context& ctx) {
  {
    std::lock_guard lock(mu);
    closing = true;
    // The active job is cancelled without a reason, so its own result stands. run sets done only
    // after the pending slot is found empty.
    if (active) active->cancel();
    if (pending) finishLocked(std::exchange(pending, nullptr), ErrNotificationClosed);
    (void)wake.TrySend(true);
  }
  flushLog();
  if (Error err = done.Wait(ctx)) return err;
  std::lock_guard lock(mu);
  return takeCleanupLocked();
}

// ---- the play loop ----

void Notifications::run() {
  for (;;) {
    (void)wake.Recv(Background());
    for (;;) {
      std::shared_ptr<job> j;
      CueSession* s = nullptr;
      bool valid = false;
      {
        std::lock_guard lock(mu);
        if (!pending) {
          if (closing) {
            done.Set();
            return;
          }
          break;
        }
        j = std::exchange(pending, nullptr);
        active = j;
        // This records the binding in force at dispatch, which closeBinding matches through
        // routeBinding.
        j->routeBinding = binding;
        s = session;
        // A bound job whose binding changed while it waited ends as closed without playing.
        valid = j->binding == 0 || j->binding == binding;
      }
      Error err;
      if (!valid) {
        err = ErrNotificationClosed;
      } else if (Error ended = j->ctx.Err()) {
        err = ended;
      } else {
        if (trace) {
          std::lock_guard lock(mu);
          lines.push_back(Sprintf(
              "timing: notification kind=%d generation=%d interaction=%d stage=dispatch "
              "at_ms=%d elapsed_ms=%d",
              static_cast<int>(j->req.Kind), j->req.Scope.Generation, j->req.Scope.Interaction,
              unixMillis(clock.Now()), millisSince(clock, j->at)));
        }
        flushLog();
        err = play(*j, s);
      }
      // Busy refusals from the session or from the output player both become ErrNotificationBusy.
      if (Is(err, errCueBusy) || Is(err, audio::ErrOutputCueBusy)) err = ErrNotificationBusy;
      {
        std::lock_guard lock(mu);
        finishLocked(j, err);
        // The active slot is cleared only if it still holds this job.
        if (active == j) active = nullptr;
      }
      flushLog();
    }
  }
}

Error Notifications::play(const job& j, CueSession* s) {
  const core::PCM& pcm = cues.at(j.req.Kind);
  // With an open session, the cue goes through the session. Otherwise it goes straight to the
  // output player, or ends as unavailable when there is none.
  if (s && s->CueSessionOpen()) {
    // The dictation cues wait until speech has stopped; the others give up when it plays.
    if (j.req.Kind == earcon::Kind::Dictate || j.req.Kind == earcon::Kind::DictateDone) {
      return s->CueAfterStop(j.ctx, pcm);
    }
    return s->Cue(j.ctx, pcm);
  }
  if (!out) return ErrNotificationUnavailable;
  return out->PlayOutputCue(j.ctx, pcm);
}

// ---- the ends of jobs (mu held) ----

void Notifications::cancelActiveLocked(const Sentinel& reason) {
  if (!active) return;
  active->reason = &reason;
  active->cancel();
}

void Notifications::finishLocked(const std::shared_ptr<job>& j, Error err) {
  // Durability is judged on the error as played, before any reason is joined in.
  const bool durable = Is(err, errCuePlayback) || Is(err, errCueCleanup);
  // Example: a superseded job that played without error reports ErrNotificationSuperseded. One
  // that failed with a device error reports both joined. An error that already matches the reason
  // is kept as it is.
  if (j->reason) {
    if (!err) {
      err = *j->reason;
    } else if (!Is(err, *j->reason)) {
      err = Join({Error(*j->reason), err});
    }
  }
  // Durable playback and cleanup errors are kept until closeBinding or Close hands them back.
  if (durable) cleanupErrs.push_back(err);
  // Cancelling releases the job's deadline. The result is then sent and its channel closed, and
  // done is set to wake a waiting closeBinding.
  j->cancel();
  (void)j->result->TrySend(NotificationResult{err});
  j->result->Close();
  j->done->Set();
  terminalLineLocked(j->req, j->at, err);
}

void Notifications::terminalLineLocked(const CueRequest& req, const Time& accepted,
                                       const Error& err) {
  // Results that are not problems are logged only when tracing is on.
  if (!trace && !notificationProblem(err)) return;
  lines.push_back(
      Sprintf("timing: notification kind=%d generation=%d interaction=%d stage=terminal at_ms=%d "
              "elapsed_ms=%d result=%s",
              static_cast<int>(req.Kind), req.Scope.Generation, req.Scope.Interaction,
              unixMillis(clock.Now()), millisSince(clock, accepted), notificationResult(err)));
}

Error Notifications::takeCleanupLocked() {
  Error err = Join(cleanupErrs);
  cleanupErrs.clear();
  return err;
}

void Notifications::flushLog() {
  std::vector<std::string> batch;
  {
    std::lock_guard lock(mu);
    // The pending lines are taken under mu and written without it.
    batch.swap(lines);
  }
  for (const std::string& line : batch) logLine(line);
}

}  // namespace qv::speech
