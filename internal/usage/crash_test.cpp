// A writer process killed with SIGKILL in the middle of its flushes never leaves an unreadable
// ledger, and loses at most the records of the flush it was in.
//
// The test binary plays three parts. The test itself starts a few lanes side by side, each a
// copy of this binary in lane mode. A lane is single-threaded: it forks one writer after another
// on its own ledger, kills each after a random number of announced flushes, checks the file and
// reports. Forking from the lane instead of starting a new program for every run keeps two hundred
// runs within seconds even under the sanitizers.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>

#include "internal/testing/child_process.h"
#include "internal/testing/temp_dir.h"
#include "internal/usage/ledger.h"
#include "internal/usage/store.h"

namespace qv::usage {
namespace {

constexpr const char* laneEnv = "QV_USAGE_CRASH_LANE";  // "<folder>:<runs>:<seed>"
constexpr int64_t perFlush = 5;

int64_t totalCalls(const Ledger& l) {
  int64_t n = 0;
  for (const auto& [k, d] : l.Days) {
    for (const ModelRow& r : d.Models) n += r.Calls;
  }
  return n;
}

void say(int fd, const std::string& line) {
  std::string l = line + "\n";
  ssize_t ignored = ::write(fd, l.data(), l.size());
  (void)ignored;
}

// The writer, in a forked child of a lane: records a few calls, writes the ledger, and announces
// the total the file now holds; until it is killed.
[[noreturn]] void writer(const std::string& path, int out) {
  StoreOptions o;
  o.flushEvery = hours(1);  // the writer flushes itself
  auto s = New(path, o);
  if (!s.has_value() || !(*s)->Problem().empty()) {
    say(out, "problem " + (s.has_value() ? (*s)->Problem() : s.error().Text()));
    ::_exit(1);
  }
  for (int i = 0; i < 100000; ++i) {
    for (int64_t k = 0; k < perFlush; ++k) (*s)->RecordModel({"openai", "gpt", 10, 1, 0, 0});
    (*s)->Flush();
    if (!(*s)->Problem().empty()) say(out, "problem " + (*s)->Problem());
    Ledger held;
    for (const Day& d : (*s)->Days()) held.Days[d.Date] = d;
    say(out, "flushed " + std::to_string(totalCalls(held)));
  }
  ::_exit(0);
}

// Reads one line from fd; false at its end.
bool readLine(int fd, std::string* buf, std::string* line) {
  for (;;) {
    size_t nl = buf->find('\n');
    if (nl != std::string::npos) {
      *line = buf->substr(0, nl);
      buf->erase(0, nl + 1);
      return true;
    }
    char chunk[512];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf->append(chunk, static_cast<size_t>(n));
  }
}

// The temporary files of writes in the folder of the ledger `path`.
int temporaries(const std::string& path) {
  int found = 0;
  for (const std::string& name : testing::ListDir(path.substr(0, path.rfind('/')))) {
    if (name.rfind(".usage-", 0) == 0) ++found;
  }
  return found;
}

// Opens and closes the ledger as the next start-up would, in a child of its own: the store starts
// the clock's timer thread, and the lane must stay single-threaded for its later forks. Returns an
// empty text or the failure.
std::string reopen(const std::string& path) {
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(p[0]);
    std::string failure;
    if (auto s = New(path); !s.has_value()) {
      failure = "reopening: " + s.error().Text();
    } else if (Error err = (*s)->Close()) {
      failure = "closing: " + err.Text();
    }
    if (!failure.empty()) (void)!::write(p[1], failure.data(), failure.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string failure;
  char chunk[512];
  for (ssize_t n; (n = ::read(p[0], chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    failure.append(chunk, static_cast<size_t>(n));
  }
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (failure.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    return "the reopening child did not finish";
  }
  return failure;
}

// One run: fork a writer, kill it, check the ledger and open it as the next start-up would.
// Returns an empty text or the failure; counts in *swept the temporary files the opening removed.
std::string oneRun(const std::string& path, int waitFor, int64_t* lastFlushed, int* swept) {
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(p[0]);
    writer(path, p[1]);
  }
  ::close(p[1]);
  std::string buf;
  std::string line;
  std::string failure;
  for (int seen = 0; seen < waitFor && readLine(p[0], &buf, &line);) {
    if (line.rfind("flushed ", 0) == 0) {
      *lastFlushed = std::stoll(line.substr(8));
      ++seen;
    } else if (failure.empty()) {
      failure = line;
    }
  }
  ::kill(pid, SIGKILL);
  // Announcements written before the kill are still in the pipe.
  while (readLine(p[0], &buf, &line)) {
    if (line.rfind("flushed ", 0) == 0) {
      *lastFlushed = std::stoll(line.substr(8));
    } else if (failure.empty()) {
      failure = line;
    }
  }
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!failure.empty()) return failure;

  const int left = temporaries(path);
  if (std::string err = reopen(path); !err.empty()) return err;
  if (temporaries(path) != 0) return "a killed write's temporary file outlived the next opening";
  *swept += left;

  std::ifstream f(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(f)), {});
  if (data.empty() && *lastFlushed == 0) return {};  // killed before the first write
  auto l = DecodeLedger(data);
  if (!l.has_value()) return "unreadable ledger: " + l.error().Text();
  if (l->Version != 1) return "wrong version";
  int64_t calls = totalCalls(*l);
  // Everything announced is there; at most the flush that was under way is more.
  if (calls < *lastFlushed || calls > *lastFlushed + perFlush) {
    return "ledger holds " + std::to_string(calls) + " calls after " +
           std::to_string(*lastFlushed) + " were announced";
  }
  *lastFlushed = calls;
  return {};
}

TEST(LedgerCrashLane, Run) {
  const char* laneArg = std::getenv(laneEnv);
  if (laneArg == nullptr) GTEST_SKIP() << "runs only as a lane of the crash test";
  std::string s = laneArg;
  size_t a = s.find(':');
  size_t b = s.find(':', a + 1);
  const std::string path = s.substr(0, a) + "/usage.json";
  const int runs = std::stoi(s.substr(a + 1, b - a - 1));
  std::mt19937 rng(static_cast<uint32_t>(std::stoul(s.substr(b + 1))));
  int64_t lastFlushed = 0;
  int swept = 0;
  for (int run = 0; run < runs; ++run) {
    // Kill after a random number of announced flushes (0: as soon as it starts).
    std::string failure = oneRun(path, static_cast<int>(rng() % 3), &lastFlushed, &swept);
    if (!failure.empty()) {
      say(1, "fail run " + std::to_string(run) + ": " + failure);
      return;
    }
  }
  say(1, "done " + std::to_string(lastFlushed) + " " + std::to_string(swept));
}

TEST(LedgerCrashTest, KilledWriterNeverCorruptsTheLedger) {
  // Thread checking adds nothing to what a kill does to the file, only time: fewer runs there.
#if defined(__SANITIZE_THREAD__)
  int runs = 20;
#else
  int runs = 200;
#endif
  if (const char* n = std::getenv("QV_USAGE_CRASH_RUNS")) runs = std::atoi(n);
  char self[4096];
  ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  self[len] = 0;

  constexpr int lanes = 4;
  testing::TempDir dir;
  std::vector<std::unique_ptr<testing::ChildProcess>> children;
  for (int i = 0; i < lanes; ++i) {
    // A ledger's folder holds one ledger, whose opening clears its own leftovers.
    std::string folder = dir.Join("lane-" + std::to_string(i));
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    int share = runs / lanes + (i < runs % lanes ? 1 : 0);
    std::string lane = folder + ":" + std::to_string(share) + ":" + std::to_string(20261214 + i);
    auto c = testing::ChildProcess::Start({self, "--gtest_filter=LedgerCrashLane.Run"},
                                          {std::string(laneEnv) + "=" + lane});
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    children.push_back(std::move(*c));
  }
  int64_t kept = 0;
  int swept = 0;
  for (auto& c : children) {
    std::string result;
    while (auto line = c->ReadLine(seconds(300))) {
      if (line->rfind("done ", 0) == 0 || line->rfind("fail ", 0) == 0) {
        result = *line;
        break;
      }
    }
    ASSERT_EQ(result.rfind("done ", 0), 0u) << result;
    size_t space = result.find(' ', 5);
    kept += std::stoll(result.substr(5, space - 5));
    swept += std::stoi(result.substr(space + 1));
    c->Stop(seconds(30));
  }
  int leftovers = 0;
  for (int i = 0; i < lanes; ++i) {
    for (const std::string& name : testing::ListDir(dir.Join("lane-" + std::to_string(i)))) {
      if (name.rfind(".usage-", 0) == 0) ++leftovers;
    }
  }
  // A killed writer may leave one temporary file; the next opening removes it.
  EXPECT_EQ(leftovers, 0);
  std::printf(
      "crash test: %d runs in %d lanes, %lld calls kept, %d temporary files of killed writes "
      "swept at the next opening, %d left\n",
      runs, lanes, static_cast<long long>(kept), swept, leftovers);
}

}  // namespace
}  // namespace qv::usage
