// The worker's confinement: what it drops before it reads anything from the program.

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "internal/jsruntime/worker.h"

namespace qv::jsruntime::worker {
namespace {

#if defined(__x86_64__)
constexpr uint32_t auditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t auditArch = AUDIT_ARCH_AARCH64;
#else
#error "the worker's system-call filter knows x86-64 and arm64 only"
#endif

[[noreturn]] void die() { _exit(120); }

// A seccomp program: each rule names a system call, optionally with a check of one argument's
// low 32 bits (the kernel reads these arguments as ints); everything else kills the process.
class filter {
 public:
  filter() {
    load(offsetof(seccomp_data, arch));
    jumpIf(BPF_JEQ | BPF_K, auditArch, 1, 0);
    ret(SECCOMP_RET_KILL_PROCESS);
#if defined(__x86_64__)
    // The x32 calling convention reaches the same calls under other numbers.
    load(offsetof(seccomp_data, nr));
    jumpIf(BPF_JGE | BPF_K, 0x40000000, 0, 1);
    ret(SECCOMP_RET_KILL_PROCESS);
#endif
  }

  void allow(long nr) { rule(nr, {}); }
  // Allows `nr` when its argument `arg` is one of `values`.
  void allowWhen(long nr, int arg, std::vector<uint32_t> values) {
    std::vector<sock_filter> body;
    body.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argOffset(arg)));
    for (size_t i = 0; i < values.size(); i++) {
      // Equal: jump to the allow at the end.
      body.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, values[i],
                              static_cast<uint8_t>(values.size() - i), 0));
    }
    body.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    body.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    rule(nr, body);
  }
  // Allows `nr` when its argument `arg` has none of the bits of `mask`.
  void allowWithout(long nr, int arg, uint32_t mask) {
    rule(nr, {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argOffset(arg)),
              BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, mask, 0, 1),
              BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
              BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)});
  }

  bool install() {
    ret(SECCOMP_RET_KILL_PROCESS);
    sock_fprog prog{static_cast<unsigned short>(code_.size()), code_.data()};
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
  }

 private:
  static uint32_t argOffset(int arg) {
    return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * arg);
  }
  void load(uint32_t off) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, off)); }
  void jumpIf(uint16_t op, uint32_t k, uint8_t t, uint8_t f) {
    code_.push_back(BPF_JUMP(BPF_JMP | op, k, t, f));
  }
  void ret(uint32_t v) { code_.push_back(BPF_STMT(BPF_RET | BPF_K, v)); }
  void rule(long nr, std::vector<sock_filter> body) {
    if (body.empty()) body.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    load(offsetof(seccomp_data, nr));
    jumpIf(BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, static_cast<uint8_t>(body.size()));
    code_.insert(code_.end(), body.begin(), body.end());
  }

  std::vector<sock_filter> code_;
};

// The capability sets of this process (effective, permitted, inheritable), or false.
bool capabilities(__user_cap_data_struct (*sets)[_LINUX_CAPABILITY_U32S_3]) {
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &h, *sets) == 0;
}

void setLimit(int resource, rlim_t soft, rlim_t hard) {
  rlimit r{soft, hard};
  if (setrlimit(resource, &r) != 0) die();
}

}  // namespace

void DropCapabilities() {
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
  if (!capabilities(&sets)) die();
  // The bounding set limits what an exec may grant; emptying it takes CAP_SETPCAP, which a
  // process without privileges lacks, and then exec grants nothing anyway (no new privileges).
  if ((sets[CAP_TO_INDEX(CAP_SETPCAP)].effective & CAP_TO_MASK(CAP_SETPCAP)) != 0) {
    for (int cap = 0; cap < 64; cap++) {
      if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1 && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
        die();
      }
    }
  }
  // Kernels without ambient capabilities refuse the call; they have none to clear.
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) die();
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  const __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capset, &h, none) != 0 || !capabilities(&sets)) die();
  for (const __user_cap_data_struct& d : sets) {
    if (d.effective != 0 || d.permitted != 0 || d.inheritable != 0) die();
  }
}

void Confine() {
  struct stat st {};
  if (fstat(socketFd, &st) != 0 || !S_ISSOCK(st.st_mode)) die();
  // The program starts the worker with its socket alone (standard error too when sanitized);
  // whatever else came along is closed.
  if (syscall(SYS_close_range, socketFd + 1, ~0U, 0) != 0) die();
  (void)syscall(SYS_close_range, 0, sanitized ? 1 : 2, 0);

  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) die();
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) die();
  setLimit(RLIMIT_NOFILE, socketFd + 1, socketFd + 1);
  setLimit(RLIMIT_NPROC, 0, 0);
  setLimit(RLIMIT_CORE, 0, 0);
  setLimit(RLIMIT_FSIZE, 0, 0);

  filter f;
  f.allowWhen(SYS_read, 0, {socketFd});
  if (sanitized) {
    f.allowWhen(SYS_write, 0, {socketFd, STDERR_FILENO});
  } else {
    f.allowWhen(SYS_write, 0, {socketFd});
  }
  f.allowWithout(SYS_mmap, 2, PROT_EXEC);
  f.allowWithout(SYS_mprotect, 2, PROT_EXEC);
  for (long nr :
       {SYS_munmap, SYS_mremap, SYS_brk, SYS_madvise, SYS_exit, SYS_exit_group, SYS_rt_sigreturn,
        SYS_rt_sigprocmask, SYS_clock_gettime, SYS_clock_getres, SYS_gettimeofday, SYS_futex,
        SYS_sched_yield, SYS_getpid, SYS_gettid, SYS_getrandom}) {
    f.allow(nr);
  }
  if (sanitized) {
    // The sanitizers' runtimes sleep in their spin locks, read their limits and look for an
    // alternate signal stack before every call that does not return.
    f.allow(SYS_sigaltstack);
    f.allow(SYS_nanosleep);
    f.allow(SYS_clock_nanosleep);
    f.allowWhen(SYS_prlimit64, 2, {0});
  }
  if (!f.install()) die();
}

void RunProbe(Probe p) {
  switch (p) {
    case Probe::OpenFile:
      (void)syscall(SYS_openat, AT_FDCWD, "/etc/hostname", O_RDONLY | O_CLOEXEC);
      break;
    case Probe::MakeSocket:
      (void)syscall(SYS_socket, AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      break;
  }
}

int stopSignal() { return SIGRTMIN + 2; }

}  // namespace qv::jsruntime::worker
