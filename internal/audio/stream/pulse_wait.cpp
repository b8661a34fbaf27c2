/*
 * Bounds waits on a threaded PulseAudio main loop. pulseWaitLocked arms a one-shot time event that
 * marks a stack timer and signals the loop at the deadline, so its condition loop wakes and gives
 * up. pulseWaitOperationLocked waits that way for an operation, then cancels one still running and
 * drops its reference.
 */
#include "internal/audio/stream/pulse_wait.h"

#include <pulse/pulseaudio.h>

#include <chrono>

namespace qv::audio {

bool pulseWaitLocked(pa_threaded_mainloop* loop, const std::function<bool()>& done,
                     Duration limit) {
  if (done()) return true;
  struct timer {
    pa_threaded_mainloop* loop;
    bool fired = false;
  } t{loop};
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
  timeval tv{};
  pa_timeval_add(
      pa_gettimeofday(&tv),
      static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(limit).count()));
  pa_time_event* ev = api->time_new(
      api, &tv,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* p) {
        auto* t = static_cast<timer*>(p);
        t->fired = true;
        pa_threaded_mainloop_signal(t->loop, 0);
      },
      &t);
  bool ok = done();
  while (!ok && !t.fired) {
    pa_threaded_mainloop_wait(loop);
    ok = done();
  }
  // Freed while the caller still holds the loop lock, so the event cannot fire after the stack
  // timer is gone.
  api->time_free(ev);
  return ok;
}

bool pulseWaitOperationLocked(pa_threaded_mainloop* loop, pa_operation* op, Duration limit,
                              const std::function<bool()>& abort) {
  if (op == nullptr) return false;
  pulseWaitLocked(
      loop,
      [&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING || (abort && abort()); },
      limit);
  const bool ok = pa_operation_get_state(op) == PA_OPERATION_DONE;
  if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
  pa_operation_unref(op);
  return ok;
}

}  // namespace qv::audio
