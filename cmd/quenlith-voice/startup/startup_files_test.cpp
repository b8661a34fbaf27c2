#include "cmd/quenlith-voice/startup/startup_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "internal/appdata/paths.h"
#include "internal/base/atomic_file.h"
#include "internal/settings/config.h"
#include "internal/testing/temp_dir.h"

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

TEST_F(StartupFilesTest, SweepsStaleTemporariesOfTheProgramsOwnWrites) {
  const auto hour = std::chrono::hours(1);
  const std::string root = *appdata::Root(), state = *appdata::State();
  ASSERT_FALSE(EnsureDir(*appdata::Cache()));
  ASSERT_FALSE(EnsureDir(*appdata::Workspace()));
  struct Case {
    std::string path;
    std::chrono::seconds age;
    bool swept;
  };
  const std::vector<Case> cases = {
      {root + "/.config-a1B2c3.json", hour, true},  // the configuration writer's
      {state + "/.usage.json.tmp-0123456789ab", hour, true},
      {*appdata::Runs() + "/.r1.json.tmp-abcdefghijkl", hour, true},
      {*appdata::Cache() + "/.model-lists.json.tmp-zzzzzzzzzzzz", hour, true},
      // Too young: a save may still be under way in another copy of the program.
      {state + "/.thread.jsonl.tmp-0123456789ab", std::chrono::seconds(5), false},
      // Not temporaries of ours.
      {root + "/config.json", hour, false},
      {root + "/.config-a1B2c3.json.bak", hour, false},
      {state + "/usage.json.tmp-0123456789ab", hour, false},
      // The workspace holds the user's files, whatever their names.
      {*appdata::Workspace() + "/.notes.txt.tmp-0123456789ab", hour, false},
  };
  for (const Case& c : cases) plant(c.path, c.age);

  ASSERT_FALSE(sweepStaleTemporaries(std::chrono::system_clock::now()));
  for (const Case& c : cases) {
    EXPECT_EQ(exists(c.path), !c.swept) << c.path;
  }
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
