/*
 * Starts helper programs with posix_spawnp and reaps them on a background thread. NewLauncher
 * makes a non-blocking eventfd, and the constructor starts the waiter thread running wait(). Start
 * spawns the child, records it with its pidfd under mu_, then writes the eventfd so the waiter
 * polls again with the new pidfd included. Each time a pidfd becomes readable, wait reaps that
 * child, removes it, and runs the onExit hook outside the lock. Close stops and joins the waiter,
 * then reaps only children that have already ended and closes their pidfds.
 */
#include "cmd/quenlith-voice/startup/startup_launcher.h"

#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/atomic_file.h"

// posix_spawnp is handed this process's environment, so the child inherits it unchanged.
extern char** environ;

namespace qv::cmd {
namespace {

// Calls the raw system call; the result is -1 when the kernel cannot give a pidfd.
int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

Result<std::unique_ptr<Launcher>> NewLauncher(Launcher::Options opts) {
  // CLOEXEC keeps the eventfd out of spawned programs; NONBLOCK keeps the waiter's read from
  // blocking when the counter is already zero.
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return New("launcher: eventfd: " + ErrnoText(errno));
  return std::unique_ptr<Launcher>(new Launcher(std::move(opts), fd));
}

Launcher::Launcher(Options opts, int wakeFd) : opts_(std::move(opts)), wakeFd_(wakeFd) {
  // Started in the constructor body, after every member is initialised, because wait() uses them
  // immediately.
  waiter_ = std::jthread([this](std::stop_token st) { wait(st); });
}

Launcher::~Launcher() {
  // Close joins the waiter before the eventfd is closed, so the waiter never polls or reads a
  // closed descriptor.
  Close();
  close(wakeFd_);
}

Result<pid_t> Launcher::Start(const std::string& program, const std::vector<std::string>& args) {
  // argv[0] is the program name; argvStore owns the strings that argv points into and must outlive
  // the spawn call.
  std::vector<std::string> argvStore;
  argvStore.push_back(program);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::lock_guard lock(mu_);  // keeps Close from racing the registration
  if (closed_) return New("launcher: closed");
  pid_t pid = 0;
  // posix_spawnp reports failure through its return value rather than errno, hence ErrnoText(rc).
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return New("start " + program + ": " + ErrnoText(rc));
  // Without a pidfd (an old kernel) the child is not watched; Close reaps it if it has ended.
  children_.push_back({pid, pidfdOpen(pid)});
  // Adding 1 to the eventfd counter makes fds[0] readable, so a waiter blocked in poll rebuilds
  // its set with this child.
  uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof(one));
  return pid;
}

void Launcher::Close() {
  {
    std::lock_guard lock(mu_);
    // A second Close returns here, so the destructor is harmless after an explicit Close.
    if (closed_) return;
    closed_ = true;
  }
  // The stop flag is only checked at the top of the loop, so the eventfd write is what breaks the
  // waiter out of its unbounded poll.
  waiter_.request_stop();
  uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof(one));
  if (waiter_.joinable()) waiter_.join();
  std::lock_guard lock(mu_);
  for (Child& c : children_) {
    int status = 0;
    // WNOHANG reaps only children that have already ended; running ones are left alone.
    waitpid(c.pid, &status, WNOHANG);
    if (c.pidfd >= 0) close(c.pidfd);
  }
  children_.clear();
}

void Launcher::wait(std::stop_token st) {
  while (!st.stop_requested()) {
    // The poll set is rebuilt from children_ on every pass; fds[0] is always the eventfd, so
    // pids[i - 1] belongs to fds[i].
    std::vector<pollfd> fds;
    std::vector<pid_t> pids;
    {
      std::lock_guard lock(mu_);
      fds.push_back({wakeFd_, POLLIN, 0});
      for (const Child& c : children_) {
        if (c.pidfd < 0) continue;
        fds.push_back({c.pidfd, POLLIN, 0});
        pids.push_back(c.pid);
      }
    }
    // With a timeout of -1 the poll waits forever; EINTR just starts another pass, and any other
    // poll failure ends the thread.
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    // Draining the counter stops the next poll from returning straight away.
    if (fds[0].revents & POLLIN) {
      uint64_t n = 0;
      (void)!read(wakeFd_, &n, sizeof(n));
    }
    std::vector<std::pair<pid_t, int>> ended;
    {
      std::lock_guard lock(mu_);
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        int status = 0;
        // A child that has not actually ended stays in children_ and is polled again on the next
        // pass.
        if (waitpid(pids[i - 1], &status, WNOHANG) != pids[i - 1]) continue;
        ended.emplace_back(pids[i - 1], status);
        // children_ may have grown since the snapshot was taken, so the entry is found by pid
        // rather than by index.
        for (auto it = children_.begin(); it != children_.end(); ++it) {
          if (it->pid == pids[i - 1]) {
            close(it->pidfd);
            children_.erase(it);
            break;
          }
        }
      }
    }
    // The hook runs after mu_ is released, so it may call Start without deadlocking.
    if (opts_.onExit) {
      for (auto [pid, status] : ended) opts_.onExit(pid, status);
    }
  }
}

Error openFolderWith(Launcher& launcher, const std::string& path) {
  Result<pid_t> pid = launcher.Start("xdg-open", {path});
  // A successful start maps to a null Error; only the failure to start is returned.
  return pid ? nullptr : pid.error();
}

Error openFolder(const std::string& path) {
  // One launcher for the life of the process; its waiter thread is joined at exit.
  static Result<std::unique_ptr<Launcher>> launcher = NewLauncher();
  if (!launcher) return launcher.error();
  return openFolderWith(**launcher, path);
}

}  // namespace qv::cmd
