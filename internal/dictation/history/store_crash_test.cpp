// A writer killed at random points: a child process opens the history as start-up does, then
// appends records, prunes and changes the cap (rewrites), and reports each append that returned.
// The parent kills it with SIGKILL and checks what a restart would find. Some runs aim the kill
// at the write of a long record, so that it tears the last line, which the next opening reads as a
// problem and the next append leaves on a line of its own.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/dictation/history/store.h"
#include "internal/testing/temp_dir.h"
#include "internal/testing/writer_forker.h"

namespace qv::dictation::history {
namespace {

constexpr int laneCount = 4;             // writers killed side by side, each in its own folder
constexpr int runsPerLane = 50;          // 200 runs in all
constexpr int runsPerFolder = 10;        // the history grows over this many kills, then restarts
constexpr int64_t capBytes = 24 * 1024;  // small enough that appends clear recordings
constexpr size_t longText = 64 << 10;    // a line this long can be torn by a kill

// A private folder in memory (/dev/shm) where the system has one: a kill tears files there just
// as on a disk, and the writer's fsyncs cost nothing, so the runs stay quick. Else in $TMPDIR.
struct scratchDir {
  scratchDir() {
    struct stat st {};
    std::string root = "/dev/shm";
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        ::access(root.c_str(), W_OK) != 0) {
      const char* tmp = std::getenv("TMPDIR");
      root = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }
    std::string pattern = root + "/qv-history-crash-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~scratchDir() {
    if (!path.empty()) qv::testing::RemoveAll(path);
  }
  std::string path;
};

// The file's last line when it does not end with a line feed; empty otherwise.
std::string tornTail(const std::string& path) {
  const int64_t size = qv::testing::FileSize(path);
  if (size <= 0) return "";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string tail(static_cast<size_t>(std::min<int64_t>(size, 1 << 16)), '\0');
  ssize_t n = ::pread(fd, tail.data(), tail.size(), size - static_cast<int64_t>(tail.size()));
  ::close(fd);
  if (n != static_cast<ssize_t>(tail.size()) || tail.back() == '\n') return "";
  return tail.substr(tail.rfind('\n') == std::string::npos ? 0 : tail.rfind('\n') + 1);
}

// Temporary files of rewrites that a kill interrupted.
int temporaries(const std::string& dir) {
  int found = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::string_view(e->d_name).substr(0, 18) == "dictation-history-") ++found;
    }
    ::closedir(d);
  }
  return found;
}

void say(int fd, const std::string& line) { qv::testing::Report(fd, line); }

// The child: never returns.
[[noreturn]] void writer(const std::string& file, const std::string& recordings, int run,
                         uint64_t seed, bool aim, int ack) {
  std::mt19937_64 rng(seed);
  Result<std::unique_ptr<Store>> opened = Open(file, recordings);
  if (!opened) {
    say(ack, "E open: " + opened.error().Text());
    ::_exit(2);
  }
  Store& store = **opened;
  const Time now = RealClock().Now();
  store.SweepOrphans();
  (void)store.SetCapBytes(capBytes);
  store.Prune("1w", now);
  for (int i = 0;; ++i) {
    const bool isLong = aim && i == 2;
    const bool old = isLong || i % 3 == 0;  // old records are pruned later
    const std::string id = Cat("r", run, "-", i);
    const std::string name = "dictation-" + id + ".wav";
    {
      int fd = ::open((recordings + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      const std::string audio(1000 + rng() % 3000, 'a');
      (void)!::write(fd, audio.data(), audio.size());
      ::close(fd);
    }
    Record r;
    r.ID = id;
    r.Time = old ? now - hours(24 * 30) : now + milliseconds(i);
    r.Text = isLong ? std::string(longText, 'x') : "text of " + id;
    r.Outcome = "inserted";
    r.Recording = name;
    // Announced so that the parent can aim its kill at the long write.
    if (isLong) say(ack, "L " + id);
    if (Error err = store.Append(r)) {
      say(ack, "E append: " + err.Text());
      ::_exit(3);
    }
    say(ack, Cat(old ? "O " : "N ", id));
    if (i % 4 == 3) store.Prune("1w", now);
    if (i % 5 == 4) (void)store.SetCapBytes(capBytes / 2 + static_cast<int64_t>(rng() % capBytes));
  }
}

struct lane {
  scratchDir dir;
  std::string state = dir.path + "/state";
  std::string file = state + "/dictation-history.jsonl";
  std::string recordings = dir.path + "/dictation";
  qv::testing::WriterForker writers{[this](const std::string& command, int ack) {
    int run = 0, aim = 0;
    unsigned long long seed = 0;
    std::sscanf(command.c_str(), "%d %llu %d", &run, &seed, &aim);
    writer(file, recordings, run, seed, aim != 0, ack);
  }};
};

struct figures {
  std::atomic<int> runs{0}, reported{0}, torn{0}, unreadable{0}, whole{0}, problems{0},
      midRewrite{0}, records{0}, recordings{0}, swept{0};
};

void runLane(lane& l, uint64_t seed, figures* fig) {
  SCOPED_TRACE(Cat("seed ", seed));
  std::mt19937_64 rng(seed);
  ASSERT_FALSE(l.dir.path.empty());
  ASSERT_TRUE(l.writers.ok());
  const std::string& state = l.state;
  const std::string& file = l.file;
  const std::string& recordings = l.recordings;
  qv::testing::WriterForker& writers = l.writers;
  std::set<std::string> mustHave;  // reported appends of recent records since the folder began
  for (int run = 0; run < runsPerLane; ++run) {
    SCOPED_TRACE(Cat("run ", run));
    if (run % runsPerFolder == 0) {
      ASSERT_TRUE(qv::testing::RemoveAll(state));
      ASSERT_TRUE(qv::testing::RemoveAll(recordings));
      ASSERT_FALSE(EnsureDir(recordings));
      mustHave.clear();
    }
    const int temporariesBefore = temporaries(state);

    // Kill after a random number of reported appends and a random moment more. Every fourth run
    // aims at a long append instead and kills as soon as the file starts growing.
    const bool aim = run % 4 == 1;
    const uint64_t writerSeed = rng();
    const size_t appends = rng() % 6;
    const std::string failed =
        writers.StartAndKill(Cat(run, " ", writerSeed, " ", aim ? 1 : 0),
                             {appends, microseconds(rng() % 2000), aim ? file : ""});
    std::erase_if(writers.lines, [](const std::string& l) { return l[0] == 'L'; });
    ASSERT_EQ(failed, "");
    for (const std::string& line : writers.lines) {
      ASSERT_NE(line[0], 'E') << line;
      ++fig->reported;
      if (line[0] == 'N') mustHave.insert(line.substr(2));
    }
    if (temporaries(state) > temporariesBefore) ++fig->midRewrite;
    fig->swept += temporaries(state);

    // What a restart finds: every reported recent record, every recording that a record names,
    // and the file as the kill left it, a torn last line read as a problem.
    const std::string tail = tornTail(file);
    const Result<std::string> killed = ReadFile(file, 64 << 20);
    Result<std::unique_ptr<Store>> reopened = Open(file, recordings);
    ASSERT_TRUE(reopened) << reopened.error().Text();
    if (killed) {
      EXPECT_EQ(*ReadFile(file, 64 << 20), *killed) << "the opening changed the file";
    }
    EXPECT_EQ(temporaries(state), 0) << "a cut-short rewrite left its copy of the history";
    Store& store = **reopened;
    std::map<std::string, std::string> named;  // id -> recording
    for (const Record& r : store.Records()) named[r.ID] = r.Recording;
    for (const std::string& id : mustHave) {
      EXPECT_EQ(named.count(id), 1u) << "a reported append is missing: " << id;
      ++fig->records;
    }
    for (const auto& [id, recording] : named) {
      if (recording.empty()) continue;
      EXPECT_GE(qv::testing::FileSize(recordings + "/" + recording), 0)
          << id << " names a deleted recording";
      ++fig->recordings;
    }
    fig->problems += static_cast<int>(store.Problems().size());
    if (!tail.empty()) {
      ++fig->torn;
      // Cut exactly before its line feed, a line is still whole and is read as a record.
      const bool whole = tail.back() == '}';
      ++(whole ? fig->whole : fig->unreadable);
      if (!whole) {
        EXPECT_FALSE(store.Problems().empty()) << "a torn last line is no problem";
      }
    }

    // The next append starts a line of its own, whatever the kill left.
    const size_t problems = store.Problems().size();
    Record marker;
    marker.ID = Cat("marker-", run);
    marker.Time = RealClock().Now();
    marker.Outcome = "copied";
    ASSERT_FALSE(store.Append(marker));
    mustHave.insert(marker.ID);
    Result<std::unique_ptr<Store>> after = Open(file, recordings);
    ASSERT_TRUE(after) << after.error().Text();
    EXPECT_TRUE((*after)->Find(marker.ID)) << "the append after a torn line was lost";
    EXPECT_EQ((*after)->Problems().size(), problems);
    ++fig->runs;
  }
}

TEST(HistoryCrash, KilledWriterLosesNothingItReported) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a crash test, not a race test: it runs in the other builds";
#endif
  const uint64_t seed = std::random_device{}();
  // Every helper is forked now, while this process has one thread; the lanes then run side by
  // side, each with its own folder and helper.
  std::vector<std::unique_ptr<lane>> lanes;
  for (int i = 0; i < laneCount; ++i) lanes.push_back(std::make_unique<lane>());
  figures fig;
  std::vector<std::thread> threads;
  for (int i = 0; i < laneCount; ++i) {
    threads.emplace_back(runLane, std::ref(*lanes[i]), seed + static_cast<uint64_t>(i), &fig);
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(fig.runs.load(), laneCount * runsPerLane);
  std::printf(
      "history crash (seed %llu): %d kills, %d appends reported, %d torn last lines (%d "
      "unreadable, %d whole), %d problems at reopening, %d kills during a rewrite (%d "
      "copies swept at the next opening), %d reported records and %d named recordings checked\n",
      static_cast<unsigned long long>(seed), fig.runs.load(), fig.reported.load(), fig.torn.load(),
      fig.unreadable.load(), fig.whole.load(), fig.problems.load(), fig.midRewrite.load(),
      fig.swept.load(), fig.records.load(), fig.recordings.load());
}

}  // namespace
}  // namespace qv::dictation::history
