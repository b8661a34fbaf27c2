#pragma once
// Private to the sandbox: a script's worker process as the program sees it.
//
// Workers are started from the sandbox's thread (job_thread.h), which lives as long as the
// process: each worker asks the kernel to kill it when that thread ends, so every worker dies
// with the program, however the program ends. The first start runs the executable as a zygote
// (worker.h), whose copies become the workers, children of the program; each gets its socket
// alone, limits on its stack, processor time and core files, no new privileges and an empty
// environment (the sanitizers' settings aside), and confines itself further at once. Each start
// asks the zygote for the copy the next start takes, so that a start rarely waits while a copy
// readies itself. A copy may die while it waits (the OOM killer, a user's kill): its first
// exchange then ends before its request reached it (`Outcome::delivered`), which tells the caller
// that the copy never had the work and another may be started for it.
//
// `Exchange` sends one frame and serves the worker until it answers that frame: each HostCall
// frame is handed to the caller's function on the calling thread and its answer sent back. When
// the context ends, the worker is asked to stop the step with the stop signal, and killed when it
// has not answered within `stopGrace`; a worker that ends, or breaks the protocol (then it is
// killed), ends the exchange too. The exchange ends as soon as the program kills the worker: a
// worker the program killed (there, when it is destroyed, or a zygote replaced) is reaped by a
// thread of the process's own, so that no caller waits while the kernel releases its memory; a
// worker that ended on its own is reaped before Exchange returns, with how it ended.
//
// Threads: one thread at a time uses a workerProcess; only the context's wake-up, which signals
// the worker, comes from another thread, under `watch::mu`. The reaping thread lives as long as
// the process and takes killed processes from a bounded queue (`Reap` waits for room when it is
// full); it only waits for them.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/jsruntime/wire.h"

namespace qv::jsruntime {

// How long a worker asked to stop may take to answer before it is killed.
inline constexpr Duration stopGrace = milliseconds(50);

// The worker executable: `quenlith-voice-sandbox` beside the running program when it is there,
// else the one the build made.
const std::string& workerPath();

// For tests: returns once every process the program killed so far is reaped; holds the reaping.
void waitForReaping();
void holdReaping(bool held);

class workerProcess {
 public:
  static Result<std::unique_ptr<workerProcess>> Start();
  ~workerProcess();  // kills the worker (end)
  workerProcess(const workerProcess&) = delete;
  workerProcess& operator=(const workerProcess&) = delete;

  struct Outcome {
    enum class End { Answered, Ended, BrokeProtocol } end = End::Answered;
    wire::Frame reply;       // Answered: Done or Failed for the request's step
    std::string how;         // Ended, BrokeProtocol: what happened, for the error text
    bool stopAsked = false;  // the context ended during the exchange
    bool delivered = false;  // the whole request reached the worker's socket
  };
  using HostCallFunc = std::function<wire::Frame(const wire::Frame& call)>;
  Outcome Exchange(const Context& ctx, const wire::Frame& request,
                   const wire::FunctionHandle& handles, const HostCallFunc& onHostCall);

  bool alive() const { return alive_; }
  pid_t pid() const { return pid_; }

 private:
  struct watch;
  workerProcess() = default;
  void end();  // kills, and hands the worker to the reaping thread
  std::string reap();
  void giveProcessorTime(const Context& ctx);

  pid_t pid_ = -1;
  int fd_ = -1;    // the program's end of the socket, non-blocking
  int wake_ = -1;  // an eventfd the context's wake-up writes
  bool alive_ = false;
  std::string pending_;  // bytes read past the last frame
  std::shared_ptr<watch> watch_;
};

}  // namespace qv::jsruntime
