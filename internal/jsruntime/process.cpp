#include "internal/jsruntime/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/gofmt.h"
#include "internal/jsruntime/job_thread.h"
#include "internal/jsruntime/worker.h"

extern char** environ;

namespace qv::jsruntime {
namespace {

using worker::sanitized;

// How long the zygote may take to make a worker.
constexpr int zygoteAnswerMs = 5000;

// What a started worker needs, made before the clone: the child allocates nothing.
struct childArgs {
  const char* path;
  char* const* argv;
  char* const* envp;
  int sock;
  int errors;  // the write end of a close-on-exec pipe: the errno when the child fails
  long parent;
  rlim_t cpu;  // processor time until the program gives more; the zygote runs no script
};

// The child runs in the spawner's memory until it execs (in a copy of it under ThreadSanitizer):
// raw system calls only, and no instrumentation, since the sanitizers' runtimes may hold locks of
// threads it does not have.
#define QV_AFTER_CLONE __attribute__((no_sanitize("address", "thread", "undefined"), noinline))

QV_AFTER_CLONE long sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0) {
  // Every argument register is set: prctl refuses what it does not expect to be zero.
  return ::syscall(nr, a, b, c, d, 0L, 0L);
}

QV_AFTER_CLONE bool limit(int resource, rlim_t soft, rlim_t hard) {
  struct rlimit r;
  r.rlim_cur = soft;
  r.rlim_max = hard;
  return sys(SYS_prlimit64, 0, resource, reinterpret_cast<long>(&r), 0) == 0;
}

[[noreturn]] QV_AFTER_CLONE void childFails(int errors, int err) {
  (void)sys(SYS_write, errors, reinterpret_cast<long>(&err), sizeof err);
  for (;;) sys(SYS_exit_group, 127);
}

QV_AFTER_CLONE int childMain(void* p) {
  auto* a = static_cast<childArgs*>(p);
  // Dies with the thread that started it; if that already ended, the parent is someone else.
  if (sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL) != 0 || sys(SYS_getppid) != a->parent) {
    childFails(a->errors, ESRCH);
  }
  if (!limit(RLIMIT_STACK, worker::stackBytes, worker::stackBytes) ||
      !limit(RLIMIT_CPU, a->cpu, RLIM_INFINITY) || !limit(RLIMIT_CORE, 0, 0) ||
      (!sanitized && !limit(RLIMIT_AS, worker::addressSpace, worker::addressSpace)) ||
      sys(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0) != 0) {
    childFails(a->errors, errno);
  }
  // The socket becomes descriptor 3 and the error pipe 4 (closed by the exec); nothing else
  // stays but standard error in the sanitizer builds.
  long errors = sys(SYS_fcntl, a->errors, F_DUPFD_CLOEXEC, 64);
  if (errors < 0 || sys(SYS_dup3, a->sock, worker::socketFd, 0) != worker::socketFd ||
      sys(SYS_dup3, errors, worker::socketFd + 1, O_CLOEXEC) != worker::socketFd + 1) {
    childFails(errors < 0 ? a->errors : static_cast<int>(errors), errno);
  }
  if (sys(SYS_close_range, worker::socketFd + 2, ~0U, 0) != 0) {
    childFails(worker::socketFd + 1, errno);
  }
  (void)sys(SYS_close_range, 0, sanitized ? 1 : 2, 0);
  sys(SYS_execve, reinterpret_cast<long>(a->path), reinterpret_cast<long>(a->argv),
      reinterpret_cast<long>(a->envp));
  childFails(worker::socketFd + 1, errno);
}

// Reaps processes the program has killed, on a thread of its own that lives as long as the
// process: once SIGKILL is sent the process runs no more code, but the kernel tears down its
// memory before it can be reaped, which takes long for a process that touched a lot of memory on
// a busy machine, and nobody should wait for that. The queue is bounded: should that many
// processes be dying at once, the next one to hand over waits for room.
class reaper {
 public:
  reaper() {
    pthread_t t;
    started_ = pthread_create(&t, nullptr, &reaper::main, this) == 0;
    if (started_) pthread_detach(t);
  }

  // Reaps `pid`, already sent SIGKILL, soon; at once, on the calling thread, when the reaper
  // has no thread.
  void Reap(pid_t pid) {
    if (!started_) {
      waitFor(pid);
      return;
    }
    std::unique_lock<std::mutex> lock(mu_);
    room_.wait(lock, [&] { return pids_.size() < maxDying; });
    pids_.push_back(pid);
    work_.notify_one();
  }

  // Returns once every process handed over so far is reaped.
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    room_.wait(lock, [&] { return pids_.empty(); });
  }

  // While held, nothing is reaped (for tests).
  void Hold(bool held) {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = held;
    work_.notify_one();
  }

 private:
  static constexpr size_t maxDying = 64;

  static void waitFor(pid_t pid) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  static void* main(void* self) {
    static_cast<reaper*>(self)->loop();
    return nullptr;
  }

  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return !pids_.empty() && !held_; });
      const pid_t pid = pids_.front();
      lock.unlock();
      waitFor(pid);
      lock.lock();
      // Dropped only now, so that the queue bounds the processes not yet reaped.
      pids_.pop_front();
      room_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_;  // a pid to reap
  std::condition_variable room_;  // a pid reaped
  std::deque<pid_t> pids_;        // guarded by mu_; the front is being reaped
  bool held_ = false;             // guarded by mu_
  bool started_ = false;
};

// Never destroyed: processes are handed over until the very end, from static destructors too.
reaper& theReaper() {
  static reaper* r = new reaper();
  return *r;
}

// Starts every worker, on the sandbox's thread. A first process started from the executable
// (the zygote, worker.h) makes each worker as a copy of itself, which is much cheaper than
// starting the executable again; when the zygote cannot be had, the worker is started directly.
class spawner {
 public:
  spawner() : stack_(64u << 10) {}
  ~spawner() { dropZygote(); }

  struct started {
    pid_t pid = -1;
    int fd = -1;  // the program's end of the worker's socket
  };

  // A worker, started with its end of a socket as its descriptor 3. Each start takes the copy
  // asked for at the last one and asks for the next: a copy readies itself (confines itself and
  // warms its engine up, most of what a start costs) before anyone waits for it.
  Result<started> Start() {
    Result<started> out = New("cannot start the script's worker: the program is ending");
    (void)sandboxThread().Run([&] {
      if (zygote_ < 0) startZygote();
      if (zygote_ >= 0) {
        Result<started> w = (asked_ >= 0 || ask()) ? collect() : New("the zygote is gone");
        if (w && !ask()) dropZygote();  // it is started again for the next worker
        if (w) {
          out = w;
          return;
        }
        dropZygote();
      }
      int sv[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        out = Errorf("cannot make the script worker's socket: %s", std::strerror(errno));
        return;
      }
      Result<pid_t> pid = exec(sv[1], false);
      close(sv[1]);
      if (!pid) {
        close(sv[0]);
        out = pid.error();
        return;
      }
      out = started{*pid, sv[0]};
    });
    return out;
  }

 private:
  void startZygote() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return;
    Result<pid_t> pid = exec(sv[1], true);
    close(sv[1]);
    if (!pid) {
      close(sv[0]);
      return;
    }
    zygote_ = sv[0];
    zygotePid_ = *pid;
  }

  void dropZygote() {
    if (zygote_ < 0) return;
    if (asked_ >= 0) {
      // The copy asked for, when the zygote made it: it is this process's child.
      Result<started> w = collect(0);
      if (w) {
        kill(w->pid, SIGKILL);
        theReaper().Reap(w->pid);
        close(w->fd);
      }
    }
    close(zygote_);
    kill(zygotePid_, SIGKILL);
    theReaper().Reap(zygotePid_);
    zygote_ = -1;
    zygotePid_ = -1;
  }

  // Asks the zygote for a copy: it gets the worker's end of a fresh socket, and answers with the
  // copy's pid (a child of this process), which `collect` reads.
  bool ask() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    worker::fdMessage m;
    cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &sv[1], sizeof(int));
    const bool sent = sendmsg(zygote_, &m.msg, MSG_NOSIGNAL) == 1;
    close(sv[1]);
    if (!sent) {
      close(sv[0]);
      return false;
    }
    asked_ = sv[0];
    return true;
  }

  // The copy asked for last.
  Result<started> collect(int waitMs = zygoteAnswerMs) {
    const int fd = asked_;
    asked_ = -1;
    pollfd p{zygote_, POLLIN, 0};
    int32_t pid = 0;
    if (poll(&p, 1, waitMs) != 1 || recv(zygote_, &pid, sizeof pid, 0) != sizeof pid || pid <= 0) {
      close(fd);
      return New("the zygote did not answer");
    }
    return started{static_cast<pid_t>(pid), fd};
  }

  Result<pid_t> exec(int sock, bool asZygote) {
    const std::string& path = workerPath();
    std::vector<std::string> env;
    if (sanitized) {
      // The sanitizers' settings reach the worker; nothing else of the environment does.
      for (char** e = environ; e != nullptr && *e != nullptr; e++) {
        std::string_view v(*e);
        if (v.find("SAN_OPTIONS=") != std::string_view::npos) env.emplace_back(v);
      }
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = path, arg1 = worker::zygoteFlag;
    char* argv[] = {arg0.data(), asZygote ? arg1.data() : nullptr, nullptr};
    int errors[2];
    if (pipe2(errors, O_CLOEXEC) != 0) {
      return Errorf("cannot start the script's worker: %s", std::strerror(errno));
    }
    childArgs a{path.c_str(),
                argv,
                envp.data(),
                sock,
                errors[1],
                static_cast<long>(getpid()),
                asZygote ? RLIM_INFINITY : static_cast<rlim_t>(worker::startSeconds)};
    // No handler of the program may run on the child's stack before it execs.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer takes a clone that shares memory for a fork and keeps its books in that
    // memory; a plain fork is what it understands.
    pid_t pid = fork();
    if (pid == 0) childMain(&a);
#else
    pid_t pid =
        ::clone(childMain, stack_.data() + stack_.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &a);
#endif
    const int cloneErr = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(errors[1]);
    int childErr = 0;
    ssize_t got = pid < 0 ? 0 : read(errors[0], &childErr, sizeof childErr);
    while (got < 0 && errno == EINTR) got = read(errors[0], &childErr, sizeof childErr);
    close(errors[0]);
    if (pid < 0) return Errorf("cannot start the script's worker: %s", std::strerror(cloneErr));
    if (got != 0) {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return Errorf("cannot start the script's worker %s: %s", path,
                    std::strerror(got == sizeof childErr ? childErr : EIO));
    }
    return pid;
  }

  // Used on the sandbox's thread only.
  std::vector<char> stack_;  // the child's until it execs
  int zygote_ = -1;          // the program's end of the zygote's socket
  pid_t zygotePid_ = -1;
  int asked_ = -1;  // the program's end of the socket of the copy asked for, not yet collected
};

spawner& theSpawner() {
  static spawner s;
  return s;
}

std::string signalName(int sig) {
  const char* d = sigdescr_np(sig);
  return Sprintf("signal %d (%s)", sig, d != nullptr ? d : "unknown");
}

Time monotonicNow() { return RealClock().Now(); }

constexpr long cpuSlackSeconds = 30;

}  // namespace

const std::string& workerPath() {
  static const std::string path = [] {
    std::string beside;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
      std::string exe(self, static_cast<size_t>(n));
      beside = exe.substr(0, exe.rfind('/') + 1) + "quenlith-voice-sandbox";
      if (access(beside.c_str(), X_OK) == 0) return beside;
    }
#ifdef QV_SANDBOX_WORKER
    if (access(QV_SANDBOX_WORKER, X_OK) == 0) return std::string(QV_SANDBOX_WORKER);
#endif
    return beside;
  }();
  return path;
}

struct workerProcess::watch {
  std::mutex mu;
  uint64_t step = 0;  // guarded by mu: the step being watched, 0 between exchanges
  pid_t pid = -1;
  int wake = -1;
  bool asked = false;  // guarded by mu
};

Result<std::unique_ptr<workerProcess>> workerProcess::Start() {
  std::unique_ptr<workerProcess> w(new workerProcess());
  w->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w->wake_ < 0) return New("cannot make the script worker's eventfd");
  auto started = theSpawner().Start();
  if (!started) return started.error();
  w->fd_ = started->fd;
  w->pid_ = started->pid;
  w->alive_ = true;
  (void)fcntl(w->fd_, F_SETFL, O_NONBLOCK);
  w->watch_ = std::make_shared<watch>();
  w->watch_->pid = w->pid_;
  w->watch_->wake = w->wake_;
  return w;
}

workerProcess::~workerProcess() {
  end();
  if (fd_ >= 0) close(fd_);
  if (wake_ >= 0) close(wake_);
}

std::string workerProcess::reap() {
  int status = 0;
  pid_t got;
  while ((got = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  alive_ = false;
  if (got != pid_) return "ended";
  if (WIFSIGNALED(status)) return "was killed by " + signalName(WTERMSIG(status));
  return Sprintf("exited with status %d", WEXITSTATUS(status));
}

void workerProcess::end() {
  if (!alive_) return;
  {
    std::lock_guard<std::mutex> lock(watch_->mu);
    watch_->step = 0;
  }
  kill(pid_, SIGKILL);
  alive_ = false;
  theReaper().Reap(pid_);
}

void waitForReaping() { theReaper().Wait(); }
void holdReaping(bool held) { theReaper().Hold(held); }

void workerProcess::giveProcessorTime(const Context& ctx) {
  // The processor time for this exchange and some more, on top of what the worker used: should
  // the program fail to stop it (or a broken worker go on working after it answered), the kernel
  // does. A deadline on another clock than the real one gives no measure, so the slack is wide.
  clockid_t clock;
  timespec used{};
  if (clock_getcpuclockid(pid_, &clock) != 0 || clock_gettime(clock, &used) != 0) return;
  long budget = 3600;
  if (std::optional<Time> d = ctx.Deadline()) {
    budget = std::max<long>(0, static_cast<long>((*d - RealClock().Now()) / seconds(1)));
  }
  struct rlimit r;
  r.rlim_cur = static_cast<rlim_t>(used.tv_sec + budget + cpuSlackSeconds);
  r.rlim_max = RLIM_INFINITY;
  (void)prlimit(pid_, RLIMIT_CPU, &r, nullptr);
}

workerProcess::Outcome workerProcess::Exchange(const Context& ctx, const wire::Frame& request,
                                               const wire::FunctionHandle& handles,
                                               const HostCallFunc& onHostCall) {
  Outcome out;
  if (!alive_) {
    out.end = Outcome::End::Ended;
    out.how = "had ended";
    return out;
  }
  giveProcessorTime(ctx);
  const uint64_t step = request.step;
  std::shared_ptr<watch> w = watch_;
  {
    std::lock_guard<std::mutex> lock(w->mu);
    w->step = step;
    w->asked = false;
  }
  Context::Registration reg = ctx.OnDone([w, step] {
    std::lock_guard<std::mutex> lock(w->mu);
    if (w->step != step || w->asked) return;
    w->asked = true;
    sigval v{};
    v.sival_ptr = reinterpret_cast<void*>(static_cast<uintptr_t>(step));
    (void)sigqueue(w->pid, worker::stopSignal(), v);
    uint64_t one = 1;
    (void)!write(w->wake, &one, sizeof one);
  });

  std::string outbuf = wire::Encode(request, handles);
  size_t sent = 0;
  std::optional<Time> killAt;
  // `killed`: the program killed the worker (it did not stop in time, or broke the protocol).
  auto finish = [&](Outcome::End e, std::string how, bool killed = false) {
    reg.Release();
    {
      std::lock_guard<std::mutex> lock(w->mu);
      w->step = 0;
      out.stopAsked = out.stopAsked || w->asked;
    }
    out.end = e;
    out.how = std::move(how);
    if (killed || e == Outcome::End::BrokeProtocol) {
      // Killed by the program: the call ends now, whatever the teardown takes.
      end();
      if (e == Outcome::End::Ended) out.how = "was killed by " + signalName(SIGKILL);
    } else if (e == Outcome::End::Ended) {
      // Gone on its own (its memory is already released): how it ended goes into the error.
      kill(pid_, SIGKILL);
      out.how = reap();
    }
    return out;
  };

  for (;;) {
    // A whole frame already read: handle it.
    if (pending_.size() >= wire::headerBytes) {
      const uint32_t n = wire::PayloadLength(pending_.data());
      if (n > wire::maxWorkerFrame) {
        return finish(Outcome::End::BrokeProtocol, Sprintf("sent a frame of %d bytes", n));
      }
      if (pending_.size() >= wire::headerBytes + n) {
        Result<wire::Frame> f = wire::Decode(
            std::string_view(pending_).substr(wire::headerBytes, n), wire::WorkerLimits(), nullptr);
        pending_.erase(0, wire::headerBytes + n);
        if (!f) return finish(Outcome::End::BrokeProtocol, f.error().Text());
        if (f->step != step || sent < outbuf.size()) {
          return finish(Outcome::End::BrokeProtocol, "answered a step it was not asked");
        }
        if (f->kind == wire::Kind::Done || f->kind == wire::Kind::Failed) {
          out.reply = std::move(*f);
          return finish(Outcome::End::Answered, "");
        }
        if (f->kind != wire::Kind::HostCall) {
          return finish(Outcome::End::BrokeProtocol, "sent a frame of an unknown kind");
        }
        outbuf = wire::Encode(onHostCall(*f), handles);
        sent = 0;
        continue;
      }
    }
    {
      std::lock_guard<std::mutex> lock(w->mu);
      if (w->asked && !killAt) killAt = monotonicNow() + stopGrace;
    }
    int timeout = -1;
    if (killAt) {
      const Duration left = *killAt - monotonicNow();
      // Once killed it runs no more code, and what it may have sent meanwhile is of no use.
      if (left <= Duration::zero()) return finish(Outcome::End::Ended, "", true);
      timeout = static_cast<int>(left / milliseconds(1)) + 1;
    }
    pollfd fds[2] = {{fd_, static_cast<short>(POLLIN | (sent < outbuf.size() ? POLLOUT : 0)), 0},
                     {wake_, POLLIN, 0}};
    int rc = poll(fds, 2, timeout);
    if (rc < 0 && errno != EINTR) return finish(Outcome::End::Ended, "");
    if (fds[1].revents & POLLIN) {
      uint64_t drained;
      (void)!read(wake_, &drained, sizeof drained);
    }
    if (fds[0].revents & POLLOUT) {
      ssize_t n = send(fd_, outbuf.data() + sent, outbuf.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      // The first frame sent whole is the request: answers to host calls come after it.
      if (sent == outbuf.size()) out.delivered = true;
      if (n < 0 && errno != EAGAIN && errno != EINTR) return finish(Outcome::End::Ended, "");
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        pending_.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        return finish(Outcome::End::Ended, "");
      }
    }
  }
}

}  // namespace qv::jsruntime
