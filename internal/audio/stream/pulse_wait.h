#pragma once
// Waiting on a threaded sound server loop with a deadline.
//
// pa_threaded_mainloop_wait has no timeout, so a server that stops answering would hold the
// waiter for ever. pulseWaitLocked arms a timer on the loop that wakes the waiter when `limit`
// has passed. Called with the loop's lock held, from any thread but the loop's own.

#include <functional>

#include "internal/base/clock.h"

struct pa_threaded_mainloop;
struct pa_operation;

namespace qv::audio {

// Waits until `done()` is true (checked on every wake of the loop) or `limit` has passed;
// returns done().
bool pulseWaitLocked(pa_threaded_mainloop* loop, const std::function<bool()>& done, Duration limit);

// Waits for `op` to finish (or `abort()` to become true) within `limit`; cancels it when it did
// not, releases it and returns whether it completed. A null operation gives false.
bool pulseWaitOperationLocked(pa_threaded_mainloop* loop, pa_operation* op, Duration limit,
                              const std::function<bool()>& abort = {});

}  // namespace qv::audio
