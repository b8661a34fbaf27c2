#pragma once
// Time and timers behind an injectable clock.
//
// Components take a `Clock&` (default `RealClock()`) so tests can drive time with
// `qv::testing::FakeClock::Advance` instead of sleeping. `AfterFunc` runs its function once on
// the clock's own timer thread (the real clock has one thread for the whole process): keep
// callbacks short and never block in them; post the work elsewhere instead. `Stop` and `Reset`
// never wait for a callback that is already running.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace qv {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Nanoseconds since the Unix epoch.
inline int64_t UnixNano(Time t) { return t.time_since_epoch().count(); }
inline Time FromUnixNano(int64_t ns) { return Time(Duration(ns)); }

class Timer {
 public:
  virtual ~Timer() = default;  // destroying a timer stops it
  // Prevents the call; false when it already ran (or is running) or was stopped.
  virtual bool Stop() = 0;
  // Schedules the function again `d` from now; true when the timer was still pending.
  virtual bool Reset(Duration d) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  // Runs `fn` once, `d` from now (at once when d <= 0, still on the timer thread).
  virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;

  Duration Since(Time t) { return Now() - t; }
};

// The process's real clock: wall time for Now, a monotonic clock for timers.
Clock& RealClock();

}  // namespace qv
