#pragma once
// The live runtime as start-up makes and ends it: the current-runtime slot, the install step
// that makes a built runtime the current one (its outbound policy to the long-lived
// dependencies, its capabilities to the session state, its conversation host to the desktop as
// the runner with the recogniser route, the host's attention started), and `stopLive`, the
// first thing shutdown does.
//
// Threads: `installRuntime` runs on the caller's thread and does the desktop's part through
// `onMain` (at once on the UI thread); `stopLive` runs on the main thread after the loop. The
// slot has its own lock, held only for a copy or an assignment.

#include <functional>
#include <memory>
#include <mutex>

#include "cmd/quenlith-voice/live_runtime.h"
#include "internal/base/error.h"

namespace qv::desktop {
class App;
}

namespace qv::cmd {

// Runs a function on the UI thread and waits for it; an error when it could not run.
using uiRunner = std::function<Error(std::function<void()>)>;

// The slot holding the current runtime.
class currentRuntime {
 public:
  std::shared_ptr<liveRuntime> get() const;
  void set(std::shared_ptr<liveRuntime> l);
  std::shared_ptr<liveRuntime> take();

 private:
  mutable std::mutex mu;
  std::shared_ptr<liveRuntime> live;  // guarded by mu
};

// Makes `live` the current runtime and wires it into the desktop; answers only the error of
// reaching the UI thread. A failed attention start is written to `d.log` as "attention: ...".
Error installRuntime(currentRuntime& slot, liveDeps& d, desktop::App& app,
                     std::shared_ptr<liveRuntime> live, const uiRunner& onMain);

// Stops the current runtime, if any, and answers its close error.
Error stopLive(currentRuntime& slot);

}  // namespace qv::cmd
