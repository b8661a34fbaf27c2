#include "cmd/quenlith-voice/startup/startup_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/appdata/paths.h"
#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/settings/config.h"
#include "internal/testing/temp_dir.h"
#include "internal/testing/writer_forker.h"

namespace qv::cmd {
namespace {

class StartupFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    setenv("HOME", home_.path().c_str(), 1);
    ASSERT_FALSE(appdata::EnsureDirs());
  }
  void TearDown() override {
    if (oldHome_) setenv("HOME", oldHome_->c_str(), 1);
  }

  // A file last changed `age` ago.
  static void plant(const std::string& path, std::chrono::seconds age) {
    std::ofstream(path) << "a private copy";
    const auto then = std::chrono::system_clock::now() - age;
    const timespec times[2] = {
        {std::chrono::system_clock::to_time_t(then), 0},
        {std::chrono::system_clock::to_time_t(then), 0},
    };
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
  static bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }

  testing::TempDir home_;
  std::optional<std::string> oldHome_;
};

TEST_F(StartupFilesTest, SweepsTheTemporariesOfDeadWritesAndNeverALiveOne) {
  const auto hour = std::chrono::hours(1);
  const auto young = std::chrono::seconds(5);
  const std::string root = *appdata::Root(), state = *appdata::State();
  ASSERT_FALSE(EnsureDir(*appdata::Cache()));
  ASSERT_FALSE(EnsureDir(*appdata::Workspace()));
  struct Case {
    std::string path;
    std::chrono::seconds age;
    bool held;  // a write under way holds its lock
    bool swept;
  };
  const std::vector<Case> cases = {
      // The configuration writer's and the other atomic writes': without their lock they are
      // the leftovers of dead writes, however young.
      {root + "/.config-0123456789ab.json", young, false, true},
      {state + "/.usage.json.tmp-0123456789ab", hour, false, true},
      {*appdata::Runs() + "/.r1.json.tmp-abcdefghijkl", young, false, true},
      {*appdata::Cache() + "/.model-lists.json.tmp-zzzzzzzzzzzz", hour, false, true},
      // A write under way, however old its file.
      {root + "/.config-abcdefghijkl.json", hour, true, false},
      {state + "/.thread.jsonl.tmp-0123456789ab", hour, true, false},
      // Earlier versions' configuration temporaries carry no lock: only an old one is stale.
      {root + "/.config-a1B2c3.json", hour, false, true},
      {root + "/.config-d4E5f6.json", young, false, false},
      // Not temporaries of ours.
      {root + "/config.json", hour, false, false},
      {root + "/.config-a1B2c3.json.bak", hour, false, false},
      {state + "/usage.json.tmp-0123456789ab", hour, false, false},
      // The workspace holds the user's files, whatever their names.
      {*appdata::Workspace() + "/.notes.txt.tmp-0123456789ab", hour, false, false},
  };
  std::vector<int> holds;
  for (const Case& c : cases) {
    plant(c.path, c.age);
    if (c.held) {
      holds.push_back(::open(c.path.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(::flock(holds.back(), LOCK_EX), 0) << c.path;
    }
  }

  ASSERT_FALSE(sweepStaleTemporaries(std::chrono::system_clock::now()));
  for (const Case& c : cases) {
    EXPECT_EQ(exists(c.path), !c.swept) << c.path;
  }
  for (int fd : holds) ::close(fd);
}

TEST_F(StartupFilesTest, TheSweepLeavesTheTemporaryOfASaveUnderWay) {
  const std::string root = *appdata::Root(), path = root + "/config.json";
  Result<settings::Config> cfg = settings::Normalize(settings::Config{});
  ASSERT_TRUE(cfg);
  cfg->Workspace = *appdata::Workspace();
  ASSERT_FALSE(EnsureDir(cfg->Workspace));
  cfg->Persona = "the new one";
  // A start-up of another copy of the program sweeps while this save is about to sync.
  std::vector<std::string> during;
  detail::SetAtomicWriteFault([&](std::string_view step) -> Error {
    if (step == "sync") {
      EXPECT_FALSE(sweepStaleTemporaries(std::chrono::system_clock::now()));
      during = qv::testing::ListDir(root);
    }
    return nullptr;
  });
  Error err = settings::Save(path, *cfg);
  detail::SetAtomicWriteFault(nullptr);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(std::count_if(during.begin(), during.end(), settings::IsConfigTemporary), 1)
      << "the save's temporary file went while it was written";
  Result<settings::Config> saved = settings::Load(path);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->Persona, "the new one");
}

// Saves of the configuration killed at random points: a child process saves again and again,
// reporting "B <persona>" before each save and "C <persona>" once it returned. The parent kills
// it with SIGKILL, sweeps the folder as the next start-up does, and checks that no temporary file
// is left, however young, and that the configuration is the last one saved or the one under way.
struct saveLane {
  saveLane()
      : path(dir.Join("config.json")), writers([this](const std::string& command, int report) {
          saver(std::stoi(command), report);
        }) {}

  [[noreturn]] void saver(int run, int report) {
    Result<settings::Config> cfg = settings::Normalize(settings::Config{});
    if (!cfg) ::_exit(2);
    cfg->Workspace = dir.path();
    for (int i = 0;; ++i) {
      cfg->Persona = Cat("p", run, "-", i);
      qv::testing::Report(report, "B " + cfg->Persona);
      if (Error err = settings::Save(path, *cfg)) {
        qv::testing::Report(report, "E " + err.Text());
        ::_exit(3);
      }
      qv::testing::Report(report, "C " + cfg->Persona);
    }
  }

  qv::testing::TempDir dir;
  std::string path;
  qv::testing::WriterForker writers;
};

struct saveFigures {
  std::atomic<int> kills{0}, saves{0}, leftBehind{0}, swept{0}, stayed{0};
};

int configTemporaries(const std::string& dir) {
  std::vector<std::string> names = qv::testing::ListDir(dir);
  return static_cast<int>(std::count_if(names.begin(), names.end(), settings::IsConfigTemporary));
}

void killSaves(saveLane& lane, uint64_t seed, saveFigures* fig) {
  SCOPED_TRACE(Cat("seed ", seed));
  std::mt19937_64 rng(seed);
  ASSERT_TRUE(lane.writers.ok());
  std::string done;  // the persona of the last save reported
  for (int run = 0; run < 30; ++run) {
    SCOPED_TRACE(Cat("run ", run));
    const size_t want = 1 + rng() % 4;
    ASSERT_EQ(
        lane.writers.StartAndKill(Cat(run), {want, std::chrono::microseconds(rng() % 3000), ""}),
        "");
    std::string begun;
    for (const std::string& line : lane.writers.lines) {
      ASSERT_NE(line[0], 'E') << line;
      if (line[0] == 'B') begun = line.substr(2);
      if (line[0] == 'C') {
        done = line.substr(2);
        begun.clear();
        ++fig->saves;
      }
    }
    ++fig->kills;
    const int left = configTemporaries(lane.dir.path());
    fig->leftBehind += left > 0 ? 1 : 0;

    ASSERT_FALSE(sweepTemporariesIn({lane.dir.path()}, std::chrono::system_clock::now()));
    const int stayed = configTemporaries(lane.dir.path());
    EXPECT_EQ(stayed, 0) << "a killed save's temporary file stayed";
    fig->swept += left - stayed;
    fig->stayed += stayed;
    Result<settings::Config> saved = settings::Load(lane.path);
    if (!saved) {
      EXPECT_TRUE(done.empty()) << saved.error().Text();
      continue;
    }
    EXPECT_TRUE(saved->Persona == done || saved->Persona == begun)
        << "saved " << saved->Persona << ", last reported " << done;
    done = saved->Persona;
  }
}

TEST(StartupFilesCrash, AKilledSaveLeavesNoTemporaryAfterTheNextStart) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a crash test, not a race test: it runs in the other builds";
#endif
  constexpr int laneCount = 4;
  const uint64_t seed = std::random_device{}();
  // Every helper is forked now, while this process has one thread.
  std::vector<std::unique_ptr<saveLane>> lanes;
  for (int i = 0; i < laneCount; ++i) lanes.push_back(std::make_unique<saveLane>());
  saveFigures fig;
  std::vector<std::thread> threads;
  for (int i = 0; i < laneCount; ++i) {
    threads.emplace_back(killSaves, std::ref(*lanes[i]), seed + static_cast<uint64_t>(i), &fig);
  }
  for (std::thread& t : threads) t.join();
  std::printf(
      "configuration crash (seed %llu): %d kills, %d saves reported, %d kills left a temporary "
      "file (%d swept at the next start, %d stayed)\n",
      static_cast<unsigned long long>(seed), fig.kills.load(), fig.saves.load(),
      fig.leftBehind.load(), fig.swept.load(), fig.stayed.load());
}

TEST_F(StartupFilesTest, AFileSizeLimitGivesAnErrorInsteadOfEndingTheProgram) {
  const std::string path = *appdata::State() + "/big.json";
  EXPECT_EXIT(
      {
        ignoreFileSizeSignal();
        struct rlimit lim {};
        ::getrlimit(RLIMIT_FSIZE, &lim);
        lim.rlim_cur = 16;
        ::setrlimit(RLIMIT_FSIZE, &lim);
        Error err = WriteFileAtomic(path, std::string(64, 'x'));
        ::_exit(Is(err, ErrFileTooLarge) && !exists(path) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv::cmd
