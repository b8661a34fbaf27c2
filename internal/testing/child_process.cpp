/*
 * Starts a helper program with posix_spawn, its standard input and output on two pipes whose
 * parent ends the object keeps, and its environment built from this process's own with `env`
 * entries replacing variables of the same name. WriteLine feeds the input pipe. ReadLine keeps
 * output that has arrived but is not yet a full line in `buffered_`, so lines split across reads
 * come out whole. Stop closes the input, polls for the exit until a deadline and then kills, and
 * caches the wait status so the destructor's own Stop returns at once.
 */
#include "internal/testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace qv::testing {

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const std::vector<std::string>& argv,
                                                          const std::vector<std::string>& env) {
  // args[0] is handed to posix_spawn as the program path, so an empty argv cannot start anything.
  if (argv.empty()) return New("child process: no program");
  int in[2], out[2];
  // O_CLOEXEC keeps these pipe ends out of any process spawned later; the dup2 actions give the
  // child its own copies on 0 and 1, and those copies do not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0) return New(std::string("child process: pipe: ") + strerror(errno));
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return New(std::string("child process: pipe: ") + strerror(errno));
  }
  std::vector<std::string> vars;
  // Only names are compared: "PATH=/x" is dropped when `env` holds "PATH=/y". An entry with no '='
  // compares as a whole, because find returns npos and substr then takes the whole string.
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    bool replaced = false;
    for (const std::string& extra : env) {
      size_t eq = extra.find('=');
      if (v.substr(0, v.find('=')) == std::string_view(extra).substr(0, eq)) replaced = true;
    }
    if (!replaced) vars.emplace_back(v);
  }
  // Appended after the inherited variables, so two entries of `env` with the same name both reach
  // the child.
  vars.insert(vars.end(), env.begin(), env.end());
  std::vector<char*> envp, args;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  // posix_spawn takes non-const char*, hence the copies; `vars` and `argCopy` must outlive the
  // call because envp and args point into them.
  std::vector<std::string> argCopy = argv;
  for (std::string& a : argCopy) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = -1;
  // posix_spawn returns the error number itself rather than setting errno, hence strerror(rc).
  // args[0] is not searched for in PATH.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close the child's ends, or its own copy of out[1] would keep ReadLine from
  // ever seeing end of file.
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return New("child process: start " + argv[0] + ": " + strerror(rc));
  }
  std::unique_ptr<ChildProcess> c(new ChildProcess());
  c->pid_ = pid;
  c->in_ = in[1];
  c->out_ = out[0];
  return c;
}

ChildProcess::~ChildProcess() {
  // Waits up to five seconds for the child before killing it, then closes the output pipe, which
  // Stop leaves open.
  Stop(std::chrono::seconds(5));
  if (out_ >= 0) close(out_);
}

Error ChildProcess::WriteLine(std::string_view line) {
  std::string data(line);
  data.push_back('\n');
  size_t done = 0;
  while (done < data.size()) {
    // Loops because write may take only part of the data, and retries after a signal interrupts
    // it.
    ssize_t n = write(in_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return New(std::string("child process: write: ") + strerror(errno));
    done += static_cast<size_t>(n);
  }
  return nullptr;
}

std::optional<std::string> ChildProcess::ReadLine(Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Lines already buffered are returned without polling, so one read that brought several lines
    // serves the next calls.
    size_t eol = buffered_.find('\n');
    if (eol != std::string::npos) {
      std::string line = buffered_.substr(0, eol);
      buffered_.erase(0, eol + 1);
      return line;
    }
    // The time left is recomputed on each pass and truncated to milliseconds, so 0.4 ms left
    // counts as none and the call returns nullopt.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{out_, POLLIN, 0};
    int ready = poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 is end of file: the child closed its output. Any trailing text without a newline
    // stays in `buffered_` and is never returned.
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

int ChildProcess::Stop(Duration limit) {
  // A second Stop, including the destructor's, returns the first status without waiting again.
  if (status_) return *status_;
  if (in_ >= 0) {
    // Closing the child's input gives it end of file, which lets a helper that reads commands line
    // by line exit on its own.
    close(in_);
    in_ = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    // An error other than EINTR, for example a child already reaped, ends the wait with status
    // still 0.
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      // Past the deadline the child is killed and a blocking wait collects it, so no zombie is
      // left.
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  status_ = status;
  return status;
}

}  // namespace qv::testing
