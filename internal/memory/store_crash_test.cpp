// Writers of the memory killed at random points. A child process opens the memory folder as
// start-up does and rewrites profile.md again and again, reporting each write that returned; the
// parent kills it with SIGKILL and checks what a restart finds: a whole profile, the last
// reported one or the one under way, and none of the writes' temporary copies. Another child
// appends events to the day's log; a restart finds every reported event on a line of its own and
// the log byte for byte as the kill left it (a torn last line stays: the log also holds notes the
// user typed, which nothing tells from a cut line), and the next event goes on a line of its own
// below it.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/memory/memory.h"
#include "internal/memory/store.h"
#include "internal/testing/temp_dir.h"
#include "internal/testing/writer_forker.h"

namespace qv::memory {
namespace {

constexpr int laneCount = 4;
constexpr int runsPerLane = 30;       // 120 runs in all
constexpr size_t padding = 32 << 10;  // long enough that kills land inside the write

// A private folder in memory (/dev/shm) where there is one: a kill tears files there just as on
// a disk, and fsync costs nothing, so the runs stay quick.
std::string scratchRoot() {
  struct stat st {};
  if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0) {
    return "/dev/shm";
  }
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// The temporary copies of the profile in the folder.
int temporaries(const std::string& dir) {
  int found = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::string_view(e->d_name).starts_with(".memory-")) ++found;
    }
    ::closedir(d);
  }
  return found;
}

// The fact the profile holds: "- w<run>-<i> xxx…".
std::string factOf(const Document& d) {
  if (d.fact.empty()) return "";
  const std::string& l = d.fact.front();
  return l.substr(2, l.find(' ', 2) - 2);
}

// The child: rewrites the profile forever. "B id" before a write, "C id" after it returned.
[[noreturn]] void writer(const std::string& dir, int run, int ack) {
  std::unique_ptr<Store> store = NewStore(dir);
  for (int i = 0;; ++i) {
    Result<Document> d = store->Profile();
    if (!d) {
      qv::testing::Report(ack, "E " + d.error().Text());
      ::_exit(2);
    }
    const std::string id = Cat("w", run, "-", i);
    d->fact = {"- " + id + " " + std::string(padding, 'x')};
    qv::testing::Report(ack, "B " + id);
    if (Error err = store->WriteProfile(*d)) {
      qv::testing::Report(ack, "E " + err.Text());
      ::_exit(3);
    }
    qv::testing::Report(ack, "C " + id);
  }
}

struct figures {
  std::atomic<int> runs{0}, writes{0}, midWrite{0}, leftovers{0};
};

struct lane {
  explicit lane(const std::string& root)
      : dir(root), writers([this](const std::string& command, int report) {
          writer(dir, std::stoi(command), report);
        }) {}
  std::string dir;
  qv::testing::WriterForker writers;
};

void runLane(lane& ln, uint64_t seed, figures* fig) {
  SCOPED_TRACE(Cat("seed ", seed));
  std::mt19937_64 rng(seed);
  ASSERT_TRUE(ln.writers.ok());
  std::string done;  // the last reported write
  for (int run = 0; run < runsPerLane; ++run) {
    SCOPED_TRACE(Cat("run ", run));
    const size_t want = rng() % 8;
    ASSERT_EQ(
        ln.writers.StartAndKill(Cat(run), {want, std::chrono::microseconds(rng() % 1500), ""}), "");
    std::string begun;
    for (const std::string& line : ln.writers.lines) {
      ASSERT_NE(line[0], 'E') << line;
      if (line[0] == 'B') begun = line.substr(2);
      if (line[0] == 'C') {
        done = line.substr(2);
        begun.clear();
        ++fig->writes;
      }
    }
    if (!begun.empty()) ++fig->midWrite;
    fig->leftovers += temporaries(ln.dir);

    // What a restart finds.
    std::unique_ptr<Store> store = NewStore(ln.dir);
    EXPECT_EQ(temporaries(ln.dir), 0) << "a cut-short write left its copy of the profile";
    Result<Document> d = store->Profile();
    ASSERT_TRUE(d) << d.error().Text();
    const std::string found = factOf(*d);
    EXPECT_TRUE(found == done || (!begun.empty() && found == begun))
        << "profile holds " << found << ", last reported " << done;
    if (!d->fact.empty()) {
      EXPECT_EQ(d->fact.front().size(), 2 + found.size() + 1 + padding);
    }
    done = found;
    ++fig->runs;
  }
}

TEST(MemoryCrash, KilledProfileWriterLeavesAWholeProfileAndNoCopies) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a crash test, not a race test: it runs in the other builds";
#endif
  std::string pattern = scratchRoot() + "/qv-memory-crash-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string root = pattern;
  const uint64_t seed = std::random_device{}();
  // Every helper is forked now, while this process has one thread.
  std::vector<std::unique_ptr<lane>> lanes;
  for (int i = 0; i < laneCount; ++i) lanes.push_back(std::make_unique<lane>(Cat(root, "/", i)));
  figures fig;
  std::vector<std::thread> threads;
  for (int i = 0; i < laneCount; ++i) {
    threads.emplace_back(runLane, std::ref(*lanes[i]), seed + static_cast<uint64_t>(i), &fig);
  }
  for (std::thread& t : threads) t.join();
  lanes.clear();
  qv::testing::RemoveAll(root);
  EXPECT_EQ(fig.runs.load(), laneCount * runsPerLane);
  std::printf(
      "memory crash (seed %llu): %d runs, %d writes reported, %d kills during a write, %d "
      "temporary copies swept at the next opening\n",
      static_cast<unsigned long long>(seed), fig.runs.load(), fig.writes.load(),
      fig.midWrite.load(), fig.leftovers.load());
}

// The event writer: appends forever to one day's log. "A id" after an append returned, "L id"
// before the append of a long event, which the parent aims its kill at.
[[noreturn]] void eventWriter(const std::string& dir, int run, int aimAt, int ack) {
  std::unique_ptr<Store> store = NewStore(dir);
  const Time day = RealClock().Now();
  for (int i = 0;; ++i) {
    const std::string id = Cat("e", run, "-", i);
    std::string text = id;
    if (i == aimAt) {
      text += " " + std::string(1 << 20, 'x');
      qv::testing::Report(ack, "L " + id);
    }
    if (Error err = store->AppendEvent(day, text)) {
      qv::testing::Report(ack, "E " + err.Text());
      ::_exit(3);
    }
    qv::testing::Report(ack, "A " + id);
  }
}

struct eventFigures {
  std::atomic<int> runs{0}, reported{0}, torn{0};
};

// One event writer's folder and its helper; lanes run side by side.
struct eventLane {
  explicit eventLane(const std::string& root)
      : dir(root), writers([this](const std::string& command, int report) {
          int run = 0, aimAt = -1;
          std::sscanf(command.c_str(), "%d %d", &run, &aimAt);
          eventWriter(dir, run, aimAt, report);
        }) {}
  std::string dir;
  qv::testing::WriterForker writers;
};

void runEventLane(eventLane& ln, uint64_t seed, eventFigures* fig) {
  constexpr int runs = 10, runsPerLog = 5;
  SCOPED_TRACE(Cat("seed ", seed));
  std::mt19937_64 rng(seed);
  qv::testing::WriterForker& writers = ln.writers;
  ASSERT_TRUE(writers.ok());
  const std::string log = Store(ln.dir).EventsPath(RealClock().Now());
  std::vector<std::string> mustHave;  // reported events of this log, in order
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE(Cat("run ", run));
    if (run % runsPerLog == 0) {
      ::unlink(log.c_str());
      mustHave.clear();
    }
    // Every other run kills as soon as the write of a long event has begun.
    const bool aim = run % 2 == 1;
    const size_t want = rng() % 8;
    ASSERT_EQ(writers.StartAndKill(Cat(run, " ", aim ? static_cast<int>(want) : -1),
                                   {want, std::chrono::microseconds(rng() % 1000), aim ? log : ""}),
              "");
    for (const std::string& line : writers.lines) {
      ASSERT_NE(line[0], 'E') << line;
      if (line[0] == 'A') {
        mustHave.push_back(line.substr(2));
        ++fig->reported;
      }
    }
    Result<std::string> read = ReadFile(log, 64 << 20);
    if (!read) {
      EXPECT_TRUE(Is(read.error(), ErrNotExist)) << read.error().Text();
    }
    const std::string before = read.value_or("");
    const bool torn = !before.empty() && before.back() != '\n';
    if (torn) ++fig->torn;

    // What a restart finds, and the next event after it.
    std::unique_ptr<Store> store = NewStore(ln.dir);
    EXPECT_EQ(ReadFile(log, 64 << 20).value_or(""), before) << "the opening changed the log";
    const std::string marker = Cat("marker-", run);
    ASSERT_FALSE(store->AppendEvent(RealClock().Now(), marker));
    mustHave.push_back(marker);
    if (!before.empty()) {
      // Every byte stays; the event is one line of its own after them.
      const std::string after = ReadFile(log, 64 << 20).value_or("");
      ASSERT_EQ(after.substr(0, before.size()), before) << "the append changed the log";
      const std::string added = after.substr(before.size());
      const std::string line = torn ? added.substr(1) : added;
      EXPECT_TRUE(!torn || added.starts_with("\n")) << added;
      EXPECT_TRUE(line.starts_with("- ") && line.ends_with(" " + marker + "\n") &&
                  line.find('\n') == line.size() - 1)
          << added;
    }
    Result<std::vector<std::string>> lines = store->DayLines(DayOf(RealClock().Now(), nullptr));
    ASSERT_TRUE(lines);
    size_t at = 0;
    for (const std::string& l : *lines) {
      // "<date> HH:MM <id>[ xxx…]"; a torn line may hold less.
      if (l.size() < 17) continue;
      const std::string id = l.substr(17, l.find(' ', 17) - 17);
      EXPECT_EQ(l.find("- ", 17), std::string::npos) << "an event joined a torn line: " << l;
      if (at < mustHave.size() && id == mustHave[at]) ++at;
    }
    EXPECT_EQ(at, mustHave.size())
        << "a reported event is missing: " << (at < mustHave.size() ? mustHave[at] : "");
    ++fig->runs;
  }
}

TEST(MemoryCrash, KilledEventWriterLeavesWholeLines) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a crash test, not a race test: it runs in the other builds";
#endif
  std::string pattern = scratchRoot() + "/qv-events-crash-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string root = pattern;
  const uint64_t seed = std::random_device{}();
  // Every helper is forked now, while this process has one thread.
  std::vector<std::unique_ptr<eventLane>> lanes;
  for (int i = 0; i < laneCount; ++i) {
    lanes.push_back(std::make_unique<eventLane>(Cat(root, "/", i)));
  }
  eventFigures fig;
  std::vector<std::thread> threads;
  for (int i = 0; i < laneCount; ++i) {
    threads.emplace_back(runEventLane, std::ref(*lanes[i]), seed + static_cast<uint64_t>(i), &fig);
  }
  for (std::thread& t : threads) t.join();
  lanes.clear();
  qv::testing::RemoveAll(root);
  EXPECT_EQ(fig.runs.load(), laneCount * 10);
  std::printf(
      "memory events crash (seed %llu): %d kills, %d events reported, %d torn last lines kept "
      "with the next event below them\n",
      static_cast<unsigned long long>(seed), fig.runs.load(), fig.reported.load(), fig.torn.load());
}

}  // namespace
}  // namespace qv::memory
