#pragma once
// Crash tests: children forked to do journalled work, each killed with SIGKILL at its own
// deadline (or left to kill itself), and reaped.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace qv::agentcore::crashtest {

struct child {
  pid_t pid = -1;
  bool byTimer = false;  // killed at `deadline`; otherwise it ends (or kills itself) alone
  std::chrono::steady_clock::time_point deadline;
  bool signalled = false;
  bool reaped = false;
};

// Kills the children whose deadline has come and reaps every one; returns when all are gone.
inline void killAndReap(std::vector<child*> children) {
  for (size_t left = children.size(); left > 0;) {
    for (child* c : children) {
      if (c->reaped) continue;
      if (c->byTimer && !c->signalled && std::chrono::steady_clock::now() >= c->deadline) {
        ::kill(c->pid, SIGKILL);
        c->signalled = true;
      }
      int status = 0;
      if (waitpid(c->pid, &status, WNOHANG) == c->pid) {
        c->reaped = true;
        --left;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Runs `work` in a child to its end: its wait status and how long it took.
inline std::pair<int, std::chrono::microseconds> timedChild(const std::function<void()>& work) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    work();
    _exit(0);
  }
  int status = -1;
  if (pid > 0) waitpid(pid, &status, 0);
  return {status, std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - t0)};
}

}  // namespace qv::agentcore::crashtest
