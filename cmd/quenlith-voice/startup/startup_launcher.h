#pragma once
// Starting helper programs (the file browser) without waiting for them. A `Launcher` starts a
// program with posix_spawn (no shell: the arguments reach it as given) and reaps it when it ends,
// so no child is left as a zombie and no caller blocks. One waiter thread, owned by the
// launcher and joined in Close(), watches the children through pidfds.
//
// Threads: Start may be called from any thread; the exit hook runs on the waiter thread with no
// lock held. Lock order: mu_ only.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/result.h"

namespace qv::cmd {

class Launcher {
 public:
  struct Options {
    // Called on the waiter thread after a child has been reaped, with its wait status.
    std::function<void(pid_t pid, int status)> onExit;
  };

  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Starts `program` (looked up in PATH when it has no "/") with `args` after the program name.
  // Returns the child's id, or the error of starting it. Fails after Close.
  Result<pid_t> Start(const std::string& program, const std::vector<std::string>& args);

  // Stops the waiter thread. Children that are still running are no longer reaped by it.
  void Close();

 private:
  friend Result<std::unique_ptr<Launcher>> NewLauncher(Options opts);
  struct Child {
    pid_t pid;
    int pidfd;
  };
  Launcher(Options opts, int wakeFd);
  void wait(std::stop_token st);

  Options opts_;
  const int wakeFd_;  // eventfd that wakes the waiter for new children and for Close
  std::mutex mu_;
  std::vector<Child> children_;  // guarded by mu_
  bool closed_ = false;          // guarded by mu_
  std::jthread waiter_;
};

Result<std::unique_ptr<Launcher>> NewLauncher(Launcher::Options opts = {});

// Shows a folder in the desktop's file browser: starts "xdg-open" with the path as its only
// argument and does not wait for it. Reports only a failure to start the command.
Error openFolder(const std::string& path);
// The same through a given launcher.
Error openFolderWith(Launcher& launcher, const std::string& path);

}  // namespace qv::cmd
