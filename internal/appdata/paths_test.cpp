/*
 * Tests the appdata paths with gtest. HomeTest points HOME at a fresh temporary folder for each
 * test and restores it afterwards. The tests cover an unusable HOME across a sample of the
 * functions, the cleaning and placement of paths, EnsureDirs' modes and repeat runs, and where
 * EnsureDirs stops after a failure.
 */
#include "internal/appdata/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace qv::appdata {
namespace {

namespace fs = std::filesystem;

// Points HOME at a fresh temporary folder for one test and puts the old value back after.
class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stays nullopt when HOME was unset, so TearDown can tell unset from empty and unset it again.
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    std::string tmpl = (fs::temp_directory_path() / "qv-appdata-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in tmpl's buffer in place, and the ASSERT ends the setup if it
    // fails.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (oldHome_) {
      setenv("HOME", oldHome_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    std::error_code ec;
    // The error_code overloads keep TearDown from throwing when the folder is already gone or
    // partly removable.
    fs::permissions(home_, fs::perms::owner_all, ec);
    fs::remove_all(home_, ec);
  }
  // Keeps the permission and special bits only, and returns 0 when stat fails, so a missing path
  // never matches an expected mode.
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  std::string home_;
  std::optional<std::string> oldHome_;
};

using PathFn = std::function<Error()>;

// Each function is reduced to its error, so one loop checks path getters, AppOwned and EnsureDirs
// alike; wrap takes a plain function pointer.
std::vector<std::pair<const char*, PathFn>> everyFunction() {
  auto wrap = [](Result<std::string> (*f)()) { return [f] { return f().error(); }; };
  return {
      {"Root", wrap(Root)},
      {"Skills", wrap(Skills)},
      {"Config", wrap(Config)},
      {"Runs", wrap(Runs)},
      {"Workspace", wrap(Workspace)},
      {"ModelLists", wrap(ModelLists)},
      {"AppOwned", [] { return AppOwned().error(); }},
      {"EnsureDirs", [] { return EnsureDirs(); }},
  };
}

TEST_F(HomeTest, UnusableHomeFailsEveryFunction) {
  struct Case {
    const char* name;
    std::optional<std::string> home;
    const Sentinel& want;
  };
  const Case cases[] = {
      {"unset", std::nullopt, ErrNoHome},
      {"empty", "", ErrHomeNotAbsolute},
      {"relative", "home/me", ErrHomeNotAbsolute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.home) {
      setenv("HOME", c.home->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    for (auto& [name, fn] : everyFunction()) {
      SCOPED_TRACE(name);
      Error err = fn();
      // Checks both identity with the sentinel and the exact text, so a wrapped or reworded error
      // fails.
      EXPECT_TRUE(Is(err, c.want)) << err.Text();
      EXPECT_EQ(err.Text(), c.want.text());
    }
  }
  // Even EnsureDirs must create nothing when HOME is unusable.
  EXPECT_FALSE(fs::exists(home_ + "/.quenlithvoice"));
}

TEST_F(HomeTest, PathsAreCleanAndInsideTheDataFolder) {
  // "sub" does not exist, so the cleaned result home_ + "/.quenlithvoice" must come from the path
  // text alone.
  setenv("HOME", (home_ + "//sub/../").c_str(), 1);
  Result<std::string> root = Root();
  ASSERT_TRUE(root) << root.error().Text();
  EXPECT_EQ(*root, home_ + "/.quenlithvoice");
  EXPECT_EQ(*Runs(), home_ + "/.quenlithvoice/state/runs");
  EXPECT_EQ(*Skills(), home_ + "/.agents/skills");

  Result<std::vector<std::string>> owned = AppOwned();
  ASSERT_TRUE(owned);
  ASSERT_EQ(owned->size(), 12u);
  EXPECT_EQ(owned->front(), *Config());
  EXPECT_EQ(owned->back(), *root + "/release-key.json");
  // Every owned entry sits directly in the data folder: its parent is Root.
  for (const std::string& p : *owned) EXPECT_EQ(fs::path(p).parent_path().string(), *root);
}

TEST_F(HomeTest, EnsureDirsCreatesPrivateFoldersAndIsIdempotent) {
  // A false Error means success.
  ASSERT_FALSE(EnsureDirs());
  const std::string root = *Root();
  for (const char* f : {"", "/state", "/state/runs", "/tasks", "/dictation", "/conversation",
                        "/updates"}) {
    SCOPED_TRACE(f);
    EXPECT_TRUE(fs::is_directory(root + f));
    EXPECT_EQ(modeOf(root + f), 0700u);
  }
  // Folders the program creates elsewhere are not made here.
  EXPECT_FALSE(fs::exists(root + "/workspace"));

  // A file inside state and a widened mode on tasks (0740) must both survive a second run.
  std::ofstream(root + "/state/keep") << "x";
  fs::permissions(root + "/tasks", fs::perms::owner_all | fs::perms::group_read);
  ASSERT_FALSE(EnsureDirs());
  EXPECT_TRUE(fs::exists(root + "/state/keep"));
  // An existing folder is left as it is.
  EXPECT_EQ(modeOf(root + "/tasks"), 0740u);
}

TEST_F(HomeTest, EnsureDirsStopsAtTheFirstFailingFolder) {
  const std::string root = home_ + "/.quenlithvoice";
  fs::create_directories(root);
  // A regular file where the tasks folder belongs makes that creation fail, so folders before it
  // exist and those after it are never attempted.
  std::ofstream(root + "/tasks") << "not a folder";
  Error err = EnsureDirs();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("appdata: create " + root + "/tasks: ", 0), 0u) << err.Text();
  EXPECT_TRUE(fs::is_directory(root + "/state/runs"));  // made before the failure, kept
  EXPECT_FALSE(fs::exists(root + "/dictation"));        // after it, not attempted
}

}  // namespace
}  // namespace qv::appdata
