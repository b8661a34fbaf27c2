// child_reaper: the start-up guard (non-dumpable, child subreaper) and the reaper of orphans.

#include "internal/tools/child_reaper.h"

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <string>

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/tools/sys_error.h"

namespace qv::tools {
namespace {

// The program's children, of all its threads, zombies included.
std::set<pid_t> ownChildren() {
  std::set<pid_t> out;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return out;
  while (dirent* e = ::readdir(tasks)) {
    // Only numeric entries are thread ids; "." and ".." are skipped.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    Result<std::string> text =
        ReadFileHead(std::string("/proc/self/task/") + e->d_name + "/children", 1 << 20);
    if (!text) continue;
    for (std::string_view word : Split(*text, " ")) {
      word = TrimSpace(word);
      if (word.empty()) continue;
      pid_t pid = 0;
      // The parse assumes the word holds only digits, as the kernel writes it.
      for (char c : word) pid = pid * 10 + (c - '0');
      out.insert(pid);
    }
  }
  ::closedir(tasks);
  return out;
}

// Whether `pid` has exited and waits to be reaped; it is left as it is.
bool exitedUnreaped(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the child waitable, so this only looks. si_pid is compared because WNOHANG also
  // returns 0, with si_pid left at zero, while the child is still running.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

}  // namespace

Error ProtectProcess() {
  Error first;
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    first = Errorf("mark not dumpable: %w", sysErr(errno));
  // Both calls are always tried, but only the first failure is returned.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0 && !first) {
    first = Errorf("become child subreaper: %w", sysErr(errno));
  }
  return first;
}

std::unique_ptr<ChildReaper> ChildReaper::Start(Options opts) {
  std::unique_ptr<ChildReaper> r(new ChildReaper(opts));
  // The thread holds a raw pointer; the destructor calls Close, which joins the thread before the
  // object goes away.
  r->thread_ = std::jthread([p = r.get()] { p->loop(); });
  return r;
}

ChildReaper::ChildReaper(Options opts) : opts_(opts) {}

ChildReaper::~ChildReaper() { Close(); }

void ChildReaper::Close() {
  // Setting the stop event ends the wait in loop, so the join need not wait out a whole interval.
  stop_.Set();
  if (thread_.joinable()) thread_.join();
}

void ChildReaper::loop() {
  using steady = std::chrono::steady_clock;
  std::map<pid_t, steady::time_point> exitedSince;  // children seen exited and unreaped
  // WaitFor returns true once stop is set, which ends the loop; otherwise one sweep runs every
  // Interval.
  while (!stop_.WaitFor(opts_.Interval)) {
    const auto now = steady::now();
    std::map<pid_t, steady::time_point> still;
    for (pid_t pid : ownChildren()) {
      if (!exitedUnreaped(pid)) continue;
      auto seen = exitedSince.find(pid);
      // A child first seen exited starts its linger now; one seen in an earlier sweep keeps the
      // time it was first seen.
      const auto since = seen == exitedSince.end() ? now : seen->second;
      // A child that exited less than Linger ago is left for other code to wait on. For example,
      // with a Linger of 5 s, a child first seen at 0 s is carried over and reaped at the first
      // sweep at or after 5 s.
      if (now - since < opts_.Linger) {
        still.emplace(pid, since);
        continue;
      }
      siginfo_t info{};
      (void)::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
    }
    // Only children still lingering are carried over; reaped children and those no longer listed
    // are dropped.
    exitedSince = std::move(still);
  }
}

}  // namespace qv::tools
