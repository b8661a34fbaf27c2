// command_init: starting the init (with the namespaces the kernel grants), the init's own loop,
// and the command's start below it.

#include "internal/tools/command_init.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "internal/tools/sys_error.h"

namespace qv::tools {
namespace {

// What the init writes on its status pipe: one record per event, each written at once.
struct initEvent {
  enum : int32_t { Started = 1, ExecFailed = 2, Exited = 3, IsolationFailed = 4 };
  int32_t kind;
  int32_t value;  // the errno, or the command's wait status
};

// Everything the init and the command need, made before the clone: nothing is allocated after.
struct initParams {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* workdir;
  int outFd, errFd, statusFd, controlFd;
  bool ownPidSpace;  // process 1 of a new PID namespace, with a /proc of its own to mount
  bool mapOwnIds;    // in a new user namespace that only the init itself may map
  long uid, gid;     // the caller's, for that map
};

// The code that runs after a clone in a copy of this threaded program: no instrumentation, since
// the sanitizers' runtimes may hold locks of other threads that never run in the copy.
#define QV_AFTER_CLONE __attribute__((no_sanitize("address", "thread", "undefined"), noinline))

QV_AFTER_CLONE long sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  return ::syscall(nr, a, b, c, d, e);
}

QV_AFTER_CLONE void sysExit(int code) {
  for (;;) sys(SYS_exit_group, code);
}

QV_AFTER_CLONE void report(int fd, int32_t kind, int32_t value) {
  initEvent e{kind, value};
  (void)sys(SYS_write, fd, reinterpret_cast<long>(&e), sizeof e);
}

// Closes every descriptor but the `n` in `keep` (which it sorts).
QV_AFTER_CLONE void closeAllBut(int* keep, int n) {
  for (int i = 1; i < n; ++i) {
    for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j) {
      int t = keep[j];
      keep[j] = keep[j - 1];
      keep[j - 1] = t;
    }
  }
  unsigned from = 0;
  for (int i = 0; i <= n; ++i) {
    unsigned to = i < n ? static_cast<unsigned>(keep[i]) : ~0U;
    if (to > from) (void)sys(SYS_close_range, from, to - 1, 0);
    if (i < n) from = static_cast<unsigned>(keep[i]) + 1;
  }
}

// fd becomes `target`, without close-on-exec.
QV_AFTER_CLONE bool moveTo(int fd, int target) {
  if (fd == target) return sys(SYS_fcntl, fd, F_SETFD, 0) == 0;
  return sys(SYS_dup3, fd, target, 0) == target;
}

QV_AFTER_CLONE char* appendNumber(char* p, long v) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n > 0) *p++ = digits[--n];
  return p;
}

QV_AFTER_CLONE char* appendText(char* p, const char* s) {
  while (*s != '\0') *p++ = *s++;
  return p;
}

// The children of `pid` (of all its threads), at most `room` of them, into `out`.
QV_AFTER_CLONE int childrenOf(long pid, long* out, int room) {
  char path[64];
  char* p = appendText(appendNumber(appendText(path, "/proc/"), pid), "/task");
  *p = '\0';
  int dir = static_cast<int>(
      sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir < 0) return 0;
  int found = 0;
  char entries[1024];
  for (;;) {
    long got = sys(SYS_getdents64, dir, reinterpret_cast<long>(entries), sizeof entries);
    if (got <= 0) break;
    for (long off = 0; off < got;) {
      auto* d = reinterpret_cast<struct dirent64*>(entries + off);
      off += d->d_reclen;
      if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
      char file[96];
      char* q = appendText(appendText(appendText(file, path), "/"), d->d_name);
      appendText(q, "/children")[0] = '\0';
      int fd = static_cast<int>(
          sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(file), O_RDONLY | O_CLOEXEC));
      if (fd < 0) continue;
      char text[4096];
      long n = sys(SYS_read, fd, reinterpret_cast<long>(text), sizeof text);
      (void)sys(SYS_close, fd);
      long v = -1;
      for (long i = 0; i < n && found < room; ++i) {
        if (text[i] >= '0' && text[i] <= '9') {
          v = (v < 0 ? 0 : v * 10) + (text[i] - '0');
        } else if (v >= 0) {
          out[found++] = v;
          v = -1;
        }
      }
    }
  }
  (void)sys(SYS_close, dir);
  return found;
}

QV_AFTER_CLONE bool writeProc(const char* path, const char* text, const char* end) {
  int fd = static_cast<int>(
      sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_WRONLY | O_CLOEXEC));
  if (fd < 0) return false;
  bool ok = sys(SYS_write, fd, reinterpret_cast<long>(text), end - text) == end - text;
  return sys(SYS_close, fd) == 0 && ok;
}

// Maps the init's new user namespace onto the caller's own ids, the one map a process without
// privileges may write, and only for itself. Its /proc files are its own only while it is
// dumpable: it is, for these three writes, before anything of the command exists.
QV_AFTER_CLONE bool mapOwnIds(const initParams& p) {
  char uidMap[48], gidMap[48];
  char* u = appendText(appendNumber(appendText(appendNumber(uidMap, p.uid), " "), p.uid), " 1\n");
  char* g = appendText(appendNumber(appendText(appendNumber(gidMap, p.gid), " "), p.gid), " 1\n");
  static constexpr char deny[] = "deny";
  (void)sys(SYS_prctl, PR_SET_DUMPABLE, 1);
  bool ok = writeProc("/proc/self/setgroups", deny, deny + 4) &&
            writeProc("/proc/self/uid_map", uidMap, u) &&
            writeProc("/proc/self/gid_map", gidMap, g);
  (void)sys(SYS_prctl, PR_SET_DUMPABLE, 0);
  return ok;
}

// Sends `sig` to every process of the command: in a namespace of its own, to all but the init;
// otherwise to every descendant of the init, parents before their children.
QV_AFTER_CLONE void signalAll(const initParams& p, int sig) {
  if (p.ownPidSpace) {
    (void)sys(SYS_kill, -1, sig);
    return;
  }
  long queue[1024];
  int head = 0, tail = 0;
  queue[tail++] = sys(SYS_getpid);
  while (head < tail) {
    long pid = queue[head++];
    long kids[256];
    int n = childrenOf(pid, kids, 256);
    for (int i = 0; i < n; ++i) {
      (void)sys(SYS_kill, kids[i], sig);
      if (tail < 1024) queue[tail++] = kids[i];
    }
  }
}

// The command, in the init's child: its own process group, default signal handling and an empty
// mask, /dev/null as input, the pipes as output, nothing else open, the working folder.
QV_AFTER_CLONE void runCommand(const initParams& p, int execErr) {
  (void)sys(SYS_setpgid, 0, 0);
  struct {
    long handler = 0;  // SIG_DFL
    unsigned long flags = 0;
    long restorer = 0;
    uint64_t mask = 0;
  } deflt;
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    (void)sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&deflt), 0, sizeof deflt.mask);
  }
  int in = static_cast<int>(
      sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), O_RDONLY | O_CLOEXEC));
  int err = 0;
  if (in < 0 || !moveTo(in, 0) || !moveTo(p.outFd, 1) || !moveTo(p.errFd, 2)) {
    err = static_cast<int>(errno);
  } else if (sys(SYS_chdir, reinterpret_cast<long>(p.workdir)) != 0) {
    err = static_cast<int>(errno);
  }
  if (err == 0) {
    int keep[] = {0, 1, 2, execErr};
    closeAllBut(keep, 4);
    uint64_t none = 0;
    (void)sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none);
    (void)sys(SYS_execve, reinterpret_cast<long>(p.path), reinterpret_cast<long>(p.argv),
              reinterpret_cast<long>(p.envp));
    err = static_cast<int>(errno);
  }
  (void)sys(SYS_write, execErr, reinterpret_cast<long>(&err), sizeof err);
  sysExit(127);
}

// The init: see the header. Never returns.
QV_AFTER_CLONE void initMain(const initParams& p) {
  (void)sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
  (void)sys(SYS_prctl, PR_SET_DUMPABLE, 0);
  uint64_t all = ~uint64_t{0};
  (void)sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&all), 0, sizeof all);
  int keep[] = {p.outFd, p.errFd, p.statusFd, p.controlFd};
  closeAllBut(keep, 4);
  for (int fd = 0; fd < 3; ++fd) {  // the standard streams, so that nothing new lands there
    (void)sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), O_RDWR | O_CLOEXEC);
  }

  char go = 0;
  if (sys(SYS_read, p.controlFd, reinterpret_cast<long>(&go), 1) != 1 || go != 'G') sysExit(1);
  if (p.mapOwnIds && !mapOwnIds(p)) {
    report(p.statusFd, initEvent::IsolationFailed, static_cast<int32_t>(errno));
    sysExit(1);
  }
  if (p.ownPidSpace) {
    // A /proc of this namespace over the program's, seen by nothing outside.
    if (sys(SYS_mount, 0, reinterpret_cast<long>("/"), 0, MS_REC | MS_PRIVATE, 0) != 0 ||
        sys(SYS_mount, reinterpret_cast<long>("proc"), reinterpret_cast<long>("/proc"),
            reinterpret_cast<long>("proc"), MS_NOSUID | MS_NODEV | MS_NOEXEC, 0) != 0) {
      report(p.statusFd, initEvent::IsolationFailed, static_cast<int32_t>(errno));
      sysExit(1);
    }
  } else {
    (void)sys(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1);
  }
  uint64_t chld = uint64_t{1} << (SIGCHLD - 1);
  int sigFd = static_cast<int>(sys(SYS_signalfd4, -1, reinterpret_cast<long>(&chld), sizeof chld,
                                   SFD_CLOEXEC | SFD_NONBLOCK));
  int execPipe[2];
  if (sigFd < 0 || sys(SYS_pipe2, reinterpret_cast<long>(execPipe), O_CLOEXEC) != 0) {
    report(p.statusFd, initEvent::ExecFailed, static_cast<int32_t>(errno));
    sysExit(1);
  }
  long command = sys(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (command == 0) runCommand(p, execPipe[1]);
  (void)sys(SYS_close, execPipe[1]);
  (void)sys(SYS_close, p.outFd);
  (void)sys(SYS_close, p.errFd);
  int execErr = 0;
  if (command < 0) {
    report(p.statusFd, initEvent::ExecFailed, static_cast<int32_t>(errno));
    sysExit(1);
  }
  if (sys(SYS_read, execPipe[0], reinterpret_cast<long>(&execErr), sizeof execErr) ==
      sizeof execErr) {
    report(p.statusFd, initEvent::ExecFailed, execErr);
  } else {
    report(p.statusFd, initEvent::Started, 0);
  }
  (void)sys(SYS_close, execPipe[0]);

  bool controlOpen = true, killing = false;
  for (;;) {
    for (;;) {
      int status = 0;
      long got = sys(SYS_wait4, -1, reinterpret_cast<long>(&status), WNOHANG, 0);
      if (got == command) report(p.statusFd, initEvent::Exited, status);
      if (got > 0) continue;
      if (got < 0 && errno == ECHILD) sysExit(0);  // nothing of the command is left
      if (got < 0 && errno == EINTR) continue;
      break;
    }
    if (killing) signalAll(p, SIGKILL);
    struct pollfd fds[2] = {{sigFd, POLLIN, 0}, {controlOpen ? p.controlFd : -1, POLLIN, 0}};
    struct timespec tick = {0, 5'000'000};  // while killing, new processes are looked for
    (void)sys(SYS_ppoll, reinterpret_cast<long>(fds), 2,
              killing ? reinterpret_cast<long>(&tick) : 0, 0, 0);
    if (fds[0].revents != 0) {
      struct signalfd_siginfo info[8];
      while (sys(SYS_read, sigFd, reinterpret_cast<long>(info), sizeof info) > 0) {
      }
    }
    if (fds[1].revents != 0) {
      char what = 0;
      long n = sys(SYS_read, p.controlFd, reinterpret_cast<long>(&what), 1);
      if (n <= 0) {
        controlOpen = false;
        killing = true;
      } else if (what == 'T') {
        signalAll(p, SIGTERM);
      } else if (what == 'K') {
        killing = true;
      }
    }
  }
}

// Clones the init with `flags`; in the parent, returns its pid (or -1).
QV_AFTER_CLONE long cloneInit(unsigned long flags, const initParams& p) {
  long pid = sys(SYS_clone, static_cast<long>(flags | SIGCHLD), 0, 0, 0, 0);
  if (pid == 0) initMain(p);
  return pid;
}

#undef QV_AFTER_CLONE

bool isRefusal(int err) {
  return err == EPERM || err == EINVAL || err == ENOSPC || err == EUSERS || err == EACCES ||
         err == ENOSYS;
}

Error writeFile(const std::string& path, const std::string& text) {
  fspath::File f(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (f.fd() < 0) return PathErr("open", path, errno);
  if (::write(f.fd(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return PathErr("write", path, errno);
  }
  return f.Close();
}

// Maps the new user namespace of `pid` onto every id, for a program running as root: its
// commands keep their access to files, but their capabilities hold only inside the namespace.
Error mapAllIds(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid) + "/";
  if (Error e = writeFile(proc + "uid_map", "0 0 4294967295\n")) return e;
  return writeFile(proc + "gid_map", "0 0 4294967295\n");
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

int aboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

Result<std::unique_ptr<commandInit>> commandInit::Start(const commandLaunch& launch) {
  std::vector<std::string> argvText = launch.argv, envText = launch.env;
  std::vector<char*> argv, envp;
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  // From the most isolated start to none: the kernel or its policy may refuse each.
  const unsigned long levels[] = {CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS,
                                  CLONE_NEWPID | CLONE_NEWNS, 0};
  const bool root = ::geteuid() == 0;
  // Binds the one library call the init makes before any clone needs it: the dynamic linker
  // never has to run in the copy.
  (void)sys(SYS_getpid);
  for (unsigned long flags : levels) {
    if (flags != 0 && !launch.namespaces) continue;
    if (flags != 0 && (flags & CLONE_NEWUSER) == 0 && !root) continue;
    int statusPipe[2], control[2];
    if (::pipe2(statusPipe, O_CLOEXEC) != 0) return sysErr(errno);
    fspath::File statusRead(aboveStdio(statusPipe[0])), statusWrite(aboveStdio(statusPipe[1]));
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) return sysErr(errno);
    fspath::File controlOurs(aboveStdio(control[0])), controlInit(aboveStdio(control[1]));
    if (statusRead.fd() < 0 || statusWrite.fd() < 0 || controlOurs.fd() < 0 ||
        controlInit.fd() < 0) {
      return sysErr(errno);
    }
    const initParams params{launch.executable.c_str(),
                            argv.data(),
                            envp.data(),
                            launch.workdir.c_str(),
                            launch.outFd,
                            launch.errFd,
                            statusWrite.fd(),
                            controlInit.fd(),
                            (flags & CLONE_NEWPID) != 0,
                            (flags & CLONE_NEWUSER) != 0 && !root,
                            static_cast<long>(::geteuid()),
                            static_cast<long>(::getegid())};
    const long pid = cloneInit(flags, params);
    const int cloneErr = errno;
    (void)statusWrite.Close();
    (void)controlInit.Close();
    if (pid < 0) {
      if (flags != 0 && isRefusal(cloneErr)) continue;
      return sysErr(cloneErr);
    }
    if ((flags & CLONE_NEWUSER) != 0 && root && mapAllIds(static_cast<pid_t>(pid))) {
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      reap(static_cast<pid_t>(pid));
      continue;
    }
    const char go = 'G';
    (void)::send(controlOurs.fd(), &go, 1, MSG_NOSIGNAL);
    initEvent e{};
    ssize_t got;
    while ((got = ::read(statusRead.fd(), &e, sizeof e)) < 0 && errno == EINTR) {
    }
    if (got == sizeof e && e.kind == initEvent::Started) {
      return std::unique_ptr<commandInit>(new commandInit(
          static_cast<pid_t>(pid), std::move(statusRead), std::move(controlOurs), flags != 0));
    }
    // Nothing runs (the command exits at once after a failed exec): the init ends by itself.
    reap(static_cast<pid_t>(pid));
    if (got == sizeof e && e.kind == initEvent::IsolationFailed && flags != 0) continue;
    if (got == sizeof e && e.kind == initEvent::ExecFailed) return sysErr(e.value);
    return New("the command's init ended before the command started");
  }
  return New("no way left to start the command");
}

commandInit::~commandInit() {
  if (reaped_) return;
  // The end of the control socket asks the init to kill everything; it then exits at once.
  (void)control_.Close();
  fspath::File pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  struct pollfd p = {pidfd.fd(), POLLIN, 0};
  if (pidfd.fd() < 0 || ::poll(&p, 1, 1000) <= 0) ::kill(pid_, SIGKILL);
  reap(pid_);
}

Result<int> commandInit::exitStatus() {
  initEvent e{};
  ssize_t got;
  while ((got = ::read(status_.fd(), &e, sizeof e)) < 0 && errno == EINTR) {
  }
  if (got == sizeof e && e.kind == initEvent::Exited) return e.value;
  if (got < 0) return sysErr(errno);
  return New("the command's init ended without its exit status");
}

bool commandInit::alive() {
  if (reaped_) return false;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) == 0 && info.si_pid == 0) {
    return true;
  }
  reaped_ = true;  // reaped now (or gone already: an error here means no such child)
  return false;
}

Error commandInit::tell(char what) {
  if (reaped_) return nullptr;
  if (::send(control_.fd(), &what, 1, MSG_NOSIGNAL) != 1) return sysErr(errno);
  return nullptr;
}

}  // namespace qv::tools
