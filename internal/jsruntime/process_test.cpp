// The worker process: what it holds and may do, what happens when it breaks its confinement,
// and that no worker outlives its sandbox or the program.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/atomic_file.h"
#include "internal/base/strings.h"
#include "internal/jsruntime/sandbox.h"
#include "internal/jsruntime/sandbox_internals.h"
#include "internal/jsruntime/worker.h"
#include "internal/testing/eventually.h"

extern char** environ;

namespace qv::jsruntime {
namespace {

using worker::sanitized;

std::unique_ptr<Sandbox> loadScript(std::string_view src) {
  auto sb = Load({}, src);
  EXPECT_TRUE(sb) << sb.error().Text();
  return sb ? std::move(*sb) : nullptr;
}

// A line of /proc/<pid>/status ("Seccomp:\t2" gives "2").
std::string statusField(int pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(std::string(field) + ":")) {
      return std::string(TrimSpace(line.substr(field.size() + 1)));
    }
  }
  return "";
}

bool workerGone(int pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

TEST(SandboxProcess, TheWorkerHoldsItsSocketAloneUnderItsFilter) {
  auto sb = loadScript("function run() { return 1; }");
  ASSERT_NE(sb, nullptr);
  const int pid = sandboxInternals::WorkerPid(*sb);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(statusField(pid, "Seccomp"), "2");
  EXPECT_EQ(statusField(pid, "NoNewPrivs"), "1");
  // A worker that may not be dumped has its /proc files owned by root; the test may not be root.
  std::error_code ec;
  std::set<std::string> fds;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    fds.insert(e.path().filename().string());
  }
  if (!ec) {
    std::set<std::string> want{std::to_string(worker::socketFd)};
    if (sanitized) want.insert("2");  // the sanitizers' reports
    EXPECT_EQ(fds, want);
  }
}

// A worker made to do what its filter forbids is killed at once; the call reports it as the
// script's panic, and the next call gets a fresh worker with the script loaded again.
TEST(SandboxProcess, AWorkerThatBreaksItsConfinementIsKilledAndReplaced) {
  auto sb = loadScript("var loads = (loads || 0) + 1; function run() { return 'answered'; }");
  ASSERT_NE(sb, nullptr);
  struct Case {
    const char* name;
    worker::Probe probe;
  };
  const Case cases[] = {{"opening a file", worker::Probe::OpenFile},
                        {"making a socket", worker::Probe::MakeSocket}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int pid = sandboxInternals::WorkerPid(*sb);
    ASSERT_GT(pid, 0);
    Error err = sandboxInternals::Probe(*sb, static_cast<int>(c.probe));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(),
              "jsruntime: plugin panicked: the script's worker was killed by signal 31 (Bad system "
              "call)");
    EXPECT_TRUE(workerGone(pid));
    Result<Value> r = sb->Call(Background(), "run", {});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->AsString(), "answered");
    EXPECT_NE(sandboxInternals::WorkerPid(*sb), pid);
  }
}

// This process's children that have ended and are not reaped.
std::vector<int> zombieChildren() {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (statusField(pid, "PPid") == std::to_string(getpid()) &&
        statusField(pid, "State").starts_with("Z")) {
      out.push_back(pid);
    }
  }
  return out;
}

// A worker the program kills (its call past the limit in native work that never polls, its
// sandbox destroyed) is reaped in the background: neither the call nor the destructor waits
// while the kernel releases the worker's memory, and nothing of the worker is left afterwards.
TEST(SandboxProcess, KilledWorkersAreReapedWithoutAnyoneWaiting) {
  // One search takes a while but ends; repeated for ever, only the limit ends it.
  const std::string src =
      "function stuck() { const t = 'a'.repeat(8 << 20), n = 'a'.repeat(65535) + 'b'; "
      "for (;;) t.indexOf(n); }";
  struct Case {
    const char* name;
    std::function<void(std::unique_ptr<Sandbox>&)> kill;
  };
  const Case cases[] = {
      {"its call passes its limit",
       [](std::unique_ptr<Sandbox>& sb) {
         auto [ctx, cancel] = WithTimeout(Background(), milliseconds(20));
         Result<Value> r = sb->Call(ctx, "stuck", {});
         cancel();
         ASSERT_FALSE(r);
         EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Text();
       }},
      {"its sandbox is destroyed", [](std::unique_ptr<Sandbox>& sb) { sb.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sb = loadScript(src);
    ASSERT_NE(sb, nullptr);
    const int pid = sandboxInternals::WorkerPid(*sb);
    ASSERT_GT(pid, 0);
    sandboxInternals::HoldReaping(true);
    c.kill(sb);
    EXPECT_FALSE(workerGone(pid)) << "the worker was reaped before the caller went on";
    sandboxInternals::HoldReaping(false);
    sandboxInternals::WaitForReaping();
    EXPECT_TRUE(workerGone(pid));
  }
  EXPECT_EQ(zombieChildren(), std::vector<int>{});
}

// A file of /proc, or nothing when it cannot be read: the process may end at any moment, and
// then a read of its open file fails.
std::string procFile(const std::string& pid, const char* name) {
  Result<std::string> text = ReadFileHead("/proc/" + pid + "/" + name, 4096);
  return text ? *text : "";
}

// When the process started, in clock ticks after boot (the 22nd field of /proc/<pid>/stat).
unsigned long long startTicks(const std::string& pid) {
  const std::string stat = procFile(pid, "stat");
  // The fields after the command name (the second field), which may hold blanks and parentheses.
  std::istringstream rest(stat.substr(stat.rfind(')') + 1));
  std::string field;
  for (int i = 3; i <= 22; i++) {
    if (!(rest >> field)) return 0;
  }
  return std::strtoull(field.c_str(), nullptr, 10);
}

// This process's children started with zygoteFlag (the zygote and every copy it made, since
// they carry its command line too) that have not ended, with when each started.
std::vector<std::pair<int, unsigned long long>> zygoteChildren() {
  std::vector<std::pair<int, unsigned long long>> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // An ended process has no command line left.
    const std::string args = procFile(pid, "cmdline");
    if (args.find(std::string(1, '\0') + worker::zygoteFlag) == std::string::npos) continue;
    if (statusField(std::stoi(pid), "PPid") != std::to_string(getpid())) continue;
    const unsigned long long start = startTicks(pid);
    if (start == 0) continue;  // ended meanwhile
    out.emplace_back(std::stoi(pid), start);
  }
  return out;
}

// The zygote that workers are copied from: of zygoteChildren, the one that started first. Process
// ids wrap around on a busy machine, so a copy may well have a lower one than the zygote.
int zygotePid() {
  int found = -1;
  unsigned long long foundStart = 0;
  for (const auto& [pid, start] : zygoteChildren()) {
    if (found < 0 || start < foundStart) {
      found = pid;
      foundStart = start;
    }
  }
  return found;
}

// The copy the zygote readies for the next start: the one of its copies that serves no sandbox
// (`serving` are the workers alive). The zygote makes it after the start that asked for it has
// returned, so it is waited for, with room for a busy machine; -1 when none came.
int readyCopy(const std::set<int>& serving) {
  int copy = -1;
  qv::testing::Eventually(
      [&] {
        const int zygote = zygotePid();
        for (const auto& [pid, start] : zygoteChildren()) {
          if (pid != zygote && !serving.contains(pid)) copy = pid;
        }
        return copy > 0;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(5));
  return copy;
}

// Kills a child of this process and returns once it has ended (its socket closed with it); the
// program is left to reap it.
void killChild(int pid) {
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(qv::testing::Eventually([&] { return statusField(pid, "State").starts_with("Z"); },
                                      std::chrono::seconds(30), std::chrono::milliseconds(5)))
      << "process " << pid << " did not end";
}

// A zygote that is gone is started again for the next worker; the workers it made go on.
TEST(SandboxProcess, AGoneZygoteIsStartedAgain) {
  auto first = loadScript("function run() { return 'first'; }");
  ASSERT_NE(first, nullptr);
  const int zygote = zygotePid();
  ASSERT_GT(zygote, 0);
  ASSERT_EQ(kill(zygote, SIGKILL), 0);
  auto second = loadScript("function run() { return 'second'; }");
  ASSERT_NE(second, nullptr);
  EXPECT_NE(zygotePid(), zygote);
  for (auto* sb : {first.get(), second.get()}) {
    Result<Value> r = sb->Call(Background(), "run", {});
    ASSERT_TRUE(r) << r.error().Text();
  }
}

// The copy readied for the next start may die while it waits (the OOM killer, a user's kill):
// the start that finds it dead reaps it and takes a fresh copy, from a zygote started again when
// that is gone too, so neither loading a script nor the call that needs a fresh worker fails.
TEST(SandboxProcess, AReadyCopyThatDiedIsReplaced) {
  struct Case {
    const char* name;
    bool zygoteToo;  // the zygote is killed as well
    bool call;       // the fresh worker is for a call whose worker died, not a new script
  };
  const Case cases[] = {{"a load after the ready copy died", false, false},
                        {"a load after the ready copy and the zygote died", true, false},
                        {"a call after the ready copy died", false, true},
                        {"a call after the ready copy and the zygote died", true, true}};
  const std::string src = "function run() { return 'answered'; }";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A start whose zygote does not answer in time (on a busy machine) starts its worker directly
    // and leaves no copy readied; the start after it has a zygote again.
    std::unique_ptr<Sandbox> sb;
    int zygote = -1;
    for (int tries = 0; tries < 5 && zygote < 0; tries++) {
      sb = loadScript(src);
      ASSERT_NE(sb, nullptr);
      sandboxInternals::WaitForReaping();
      zygote = zygotePid();
    }
    ASSERT_GT(zygote, 0) << "no start had a zygote";
    std::set<int> serving{sandboxInternals::WorkerPid(*sb)};
    if (c.call) {
      // The worker dies by its filter; the call that follows needs a fresh one.
      ASSERT_TRUE(sandboxInternals::Probe(*sb, static_cast<int>(worker::Probe::OpenFile)));
      serving.clear();
    }
    sandboxInternals::WaitForReaping();
    const int ready = readyCopy(serving);
    ASSERT_GT(ready, 0) << "the zygote readied no copy";
    killChild(ready);
    if (c.zygoteToo) killChild(zygote);

    // Each row goes on to the next when it fails (loadScript reports its failure).
    std::unique_ptr<Sandbox> fresh = c.call ? std::move(sb) : loadScript(src);
    if (fresh == nullptr) continue;
    Result<Value> r = fresh->Call(Background(), "run", {});
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) continue;
    EXPECT_EQ(r->AsString(), "answered");
    EXPECT_NE(sandboxInternals::WorkerPid(*fresh), ready);
    sandboxInternals::WaitForReaping();
    EXPECT_TRUE(workerGone(ready)) << "the dead copy was not reaped";
    if (c.zygoteToo) {
      EXPECT_NE(zygotePid(), zygote);
      EXPECT_TRUE(workerGone(zygote)) << "the dead zygote was not reaped";
    }
  }
}

// Only a worker that never had the script is replaced within a step: one that dies while the
// script runs (killed here from a host function the script calls) fails the step, and what the
// script did is not done again.
TEST(SandboxProcess, AWorkerThatDiesRunningTheScriptIsNotTriedAgain) {
  const std::string killed =
      "jsruntime: plugin panicked: the script's worker was killed by signal 9 (Killed)";
  struct Case {
    const char* name;
    const char* src;
    bool atTop;  // the top level dies, which fails the load; else a call does
  };
  const Case cases[] = {{"its top level", "die(); function run() { return 1; }", true},
                        {"a call", "function run() { die(); return 1; }", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    Sandbox* running = nullptr;
    auto sb = Load({}, c.src, [&](Sandbox& s) {
      running = &s;
      return s.Set("die", Value::Func([&](const List&) -> Result<Value> {
                     calls++;
                     kill(sandboxInternals::WorkerPid(*running), SIGKILL);
                     return Value();
                   }));
    });
    Error err;
    if (c.atTop) {
      ASSERT_FALSE(sb);
      err = sb.error();
    } else {
      ASSERT_TRUE(sb) << sb.error().Text();
      Result<Value> r = (*sb)->Call(Background(), "run", {});
      ASSERT_FALSE(r);
      err = r.error();
    }
    EXPECT_EQ(err.Text(), c.atTop ? "jsruntime: plugin.js: " + killed : killed);
    EXPECT_EQ(calls, 1);
  }
}

// Started by a program that runs as root, the zygote and the workers (copies of the zygote, or
// started directly when the zygote is gone) keep root's user id but hold no capability, and no
// exec could give them one: the bounding set is empty too.
TEST(SandboxProcess, NeitherTheZygoteNorAWorkerHoldsACapability) {
  if (geteuid() != 0) GTEST_SKIP() << "the program holds capabilities only when run as root";
  // A zygote found gone makes the next worker start directly; the start after it has a zygote.
  auto first = loadScript("function run() { return 1; }");
  auto second = loadScript("function run() { return 2; }");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const std::pair<const char*, int> processes[] = {
      {"zygote", zygotePid()},
      {"first worker", sandboxInternals::WorkerPid(*first)},
      {"second worker", sandboxInternals::WorkerPid(*second)}};
  for (const auto& [name, pid] : processes) {
    ASSERT_GT(pid, 0) << name;
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
      SCOPED_TRACE(std::string(name) + " " + set);
      EXPECT_EQ(statusField(pid, set), "0000000000000000");
    }
  }
}

// The helper below runs in a process of its own: it loads a script, writes its worker's pid to
// the descriptor it is given, and then ends the way it is told while the worker runs.
TEST(SandboxProcess, HelperHoldingAWorker) {
  const char* fdText = std::getenv("QV_SANDBOX_HELPER_FD");
  const char* how = std::getenv("QV_SANDBOX_HELPER_END");
  if (fdText == nullptr || how == nullptr) GTEST_SKIP() << "runs only as the helper of a test";
  auto sb = Load({}, "function spin() { for (;;) {} }");
  if (!sb) std::_Exit(3);
  const std::string pid = std::to_string(sandboxInternals::WorkerPid(**sb)) + "\n";
  const int fd = std::atoi(fdText);
  if (write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) std::_Exit(4);
  close(fd);
  std::thread spinner([&] { (void)(*sb)->Call(Background(), "spin", {}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (std::string_view(how) == "exit") std::_Exit(0);
  if (std::string_view(how) == "crash") raise(SIGKILL);
  spinner.join();
}

// However the program ends, its workers end with it: they die with the thread that started
// them, and nothing of them is left.
TEST(SandboxProcess, NoWorkerOutlivesTheProgram) {
  // Orphans come to this process, which can then see how they ended.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const char* how : {"exit", "crash"}) {
    SCOPED_TRACE(how);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Everything the child needs is made before the fork.
    std::vector<std::string> env = {"QV_SANDBOX_HELPER_FD=" + std::to_string(p[1]),
                                    std::string("QV_SANDBOX_HELPER_END=") + how};
    for (char** e = environ; *e != nullptr; e++) env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = "helper", filter = "--gtest_filter=SandboxProcess.HelperHoldingAWorker";
    char* argv[] = {arg0.data(), filter.data(), nullptr};
    const pid_t helper = fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
      close(p[0]);
      execve("/proc/self/exe", argv, envp.data());
      _exit(127);
    }
    close(p[1]);
    std::string text;
    char buf[32];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int status = 0;
    ASSERT_EQ(waitpid(helper, &status, 0), helper);
    const int worker = std::atoi(text.c_str());
    ASSERT_GT(worker, 0) << "the helper reported no worker: " << text;
    // The orphaned worker is this process's child now; it must end by itself, and at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pid_t got = 0;
    while ((got = waitpid(worker, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(got, worker) << "the worker outlived the program";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

}  // namespace
}  // namespace qv::jsruntime
