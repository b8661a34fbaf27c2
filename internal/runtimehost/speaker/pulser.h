#pragma once
// The waiting cue: while the user is expected to answer a confirmation, or while agent tasks
// run, the conversation can fall silent for a long time. The Pulser fills that silence with a
// short cue every 4 seconds: `NeedsYou` while a confirmation waits, `Working` while tasks run.
//
// One loop per live runtime: the runtime assembly builds it with the session state, the speech
// output and the cue binding of the live runtime, starts it with the live context and stops it
// at teardown. It only reads the session state; it changes nothing in the host. Each decision
// writes a status line to the standard error stream when it differs from the last one.
//
// Threads: one loop thread per started Pulser, owned here and joined by Stop (and the
// destructor); Tick runs on it. `mu` guards the loop's handles and the last status line; it is
// never held while waiting for the loop, the ticker or the cue service. Start and Stop may be
// called from any thread.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/sync.h"
#include "internal/core/state.h"
#include "internal/runtimehost/speaker/speaker.h"
#include "internal/runtimehost/speaker/turn_timing.h"

namespace qv::speech {
class CueBinding;
}

namespace qv::runtimehost {

inline constexpr Duration pulseInterval = seconds(4);

// Periodic ticks on a channel.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Where the ticks arrive (a tick not yet taken makes later ones wait, never queue up).
  virtual Chan<Time>& C() = 0;
  virtual void Stop() = 0;
};

using TickerFunc = std::function<std::unique_ptr<Ticker>(Duration interval)>;

// Ticks on `clock`'s timers.
std::unique_ptr<Ticker> realTicker(Clock& clock, Duration interval);

struct PulserConfig {
  std::shared_ptr<speech::CueBinding> Notifications;  // required
  std::shared_ptr<core::State> State;                 // required
  std::shared_ptr<CueSpeaker> Speaker;                // required
  TickerFunc NewTicker;                               // the real ticker when empty
  lineWriter Log;            // the status lines; the standard error stream when empty
  qv::Clock* Now = nullptr;  // the time of the "cue" lines; the real clock when null
};

class Pulser {
 public:
  ~Pulser();  // stops
  Pulser(const Pulser&) = delete;
  Pulser& operator=(const Pulser&) = delete;

  // Starts the loop once; while it runs a second Start does nothing.
  void Start(const Context& ctx);
  // Stops the loop and waits until it has ended; nothing when it does not run.
  void Stop();
  // One decision and, when due, one cue.
  void Tick(const Context& ctx);

 private:
  friend Result<std::unique_ptr<Pulser>> NewPulser(PulserConfig cfg);
  explicit Pulser(PulserConfig cfg);

  void loop(Context ctx, std::shared_ptr<Event> done);
  void report(const std::string& line);

  const std::shared_ptr<core::State> state;
  const std::shared_ptr<CueSpeaker> speaker;
  const TickerFunc ticker;
  const std::shared_ptr<speech::CueBinding> notifications;
  const lineWriter log;
  Clock& clock;

  std::mutex mu;
  CancelFunc stop;              // guarded by mu: ends the running loop; empty when none runs
  std::shared_ptr<Event> done;  // guarded by mu: set when the loop has ended
  std::jthread thread;          // guarded by mu
  std::string last;             // guarded by mu: the last status line written
};

// "runtimehost: pulser needs a state and a speaker", then "runtimehost: pulser needs
// notifications", when those are missing.
Result<std::unique_ptr<Pulser>> NewPulser(PulserConfig cfg);

// The state the cue decision saw: "echo=%v session=%v speaking=%v hearing=%v pending=%v
// running=%d task=%s".
std::string describe(bool echo, const core::Snapshot& snap);

}  // namespace qv::runtimehost
