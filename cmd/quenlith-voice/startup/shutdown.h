#pragma once
// The end of the program. Start-up registers one shutdown step as it builds each long-lived
// component; once the application loop has returned, or a start-up step has failed, the steps
// run last registered first, so only what was built is closed and everything is closed in the
// reverse of its making. The first step after a clean quit plays the farewell cue. Each step
// may amend the result that `run` returns.
//
// Threads: everything here runs on the main thread. The farewell cue plays on the cue
// service's loop while the main thread waits for it at most `goodbyeTimeout`.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace qv::speech {
class Notifications;
}

namespace qv::cmd {

// The longest the farewell cue is waited for.
inline constexpr Duration goodbyeTimeout = seconds(2);

inline constexpr std::string_view errShutdownUnconfirmedText =
    "application resource shutdown could not be confirmed";

// The registered shutdown steps.
class shutdownSteps {
 public:
  // A step reads and may amend the result of run.
  using step = std::function<void(Error& result)>;

  // Registers `fn`; `name` is what `trace` is told when it runs.
  void Add(std::string name, step fn);
  // Runs every registered step once, last registered first, and returns the result as they
  // left it. Later calls find nothing to run.
  Error Run(Error result, const std::function<void(std::string_view)>& trace = nullptr);

 private:
  std::vector<std::pair<std::string, step>> steps;
};

// Plays the farewell cue and waits for its result, at most `timeout`: the play result, or the
// deadline's error. Nothing (and no error) when `normal` is false or there is no cue service.
// Asking for the farewell makes the cue service refuse every later cue.
Error playGoodbye(const Context& parent, speech::Notifications* cues, bool normal,
                  Duration timeout = goodbyeTimeout);

// The first shutdown step's rule: when stopping the live runtime reported an error, the result
// becomes "application resource shutdown could not be confirmed" (whatever the loop returned);
// the farewell plays only after a loop that returned without error and a clean stop.
Error finishRuntime(Error result, Error stopErr, bool sayGoodbye,
                    const std::function<void()>& goodbye);

// Asks the cue service for the start cue without waiting for it.
void playStartCue(speech::Notifications* cues);

}  // namespace qv::cmd
