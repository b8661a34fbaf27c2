#pragma once
// The upkeep of the long-term memory and the host's own agent tools over it: the `Housekeeper`
// runs one maintenance pass at a time on a thread of its own (at once when started, every hour,
// and when a run asks for one), `VoiceControl` is what the `voice_set` tool needs of the voice
// switcher, and `MemoryOf` adapts the long-term memory to the host's `Memory`.
//
// Threads: Start, Trigger and Stop may be called from any thread; Trigger never blocks. `mu`
// guards the loop's handles and is never held while the loop is awaited or the memory called.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/runtimehost/collaborators.h"
#include "internal/runtimehost/speaker/pulser.h"

namespace qv::memory {
class Memory;
}

namespace qv::runtimehost {

inline constexpr Duration housekeepingInterval = hours(1);
inline constexpr Duration housekeepingStopWait = seconds(5);

// The voice switcher as the voice_set tool uses it: a text for the model, and a failure.
class VoiceControl {
 public:
  virtual ~VoiceControl() = default;
  virtual std::pair<std::string, Error> Describe() = 0;
  virtual std::pair<std::string, Error> Switch(std::string_view voice) = 0;
};

class Housekeeper final : public housekeeper {
 public:
  ~Housekeeper() override;
  // Runs the loop with a context derived from `ctx`; a running housekeeper stays as it is.
  void Start(const Context& ctx);
  // One more pass is wanted; requests during a pass collapse into one.
  void Trigger() override;
  // Ends the loop, waiting at most housekeepingStopWait for a pass in progress.
  void Stop();

 private:
  friend std::shared_ptr<Housekeeper> NewHousekeeper(std::shared_ptr<Memory>, TickerFunc);
  Housekeeper(std::shared_ptr<Memory> mem, TickerFunc ticker);
  void loop(Context ctx, std::shared_ptr<Event> done);
  void pass(const Context& ctx);

  const std::shared_ptr<Memory> mem;
  const TickerFunc ticker;
  std::mutex mu;
  CancelFunc stop;              // mu: ends the loop; empty while not started
  std::shared_ptr<Event> done;  // mu: set by the loop when it has ended
  std::jthread thread;          // mu: joined by the next Start or the destructor
  Chan<bool> trigger{1};
};

// A housekeeper of `mem` (none without it) with the real ticker unless `ticker` is given.
std::shared_ptr<Housekeeper> NewHousekeeper(std::shared_ptr<Memory> mem, TickerFunc ticker = {});

// The long-term memory as the host's Memory.
std::shared_ptr<Memory> MemoryOf(std::shared_ptr<memory::Memory> mem);

}  // namespace qv::runtimehost
