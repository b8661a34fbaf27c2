#include "cmd/quenlith-voice/startup/startup_bundle.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "cmd/quenlith-voice/startup/startup_launcher.h"
#include "internal/base/sync.h"
#include "internal/testing/scoped_env.h"

namespace qv::cmd {
namespace {

namespace fs = std::filesystem;

using qv::testing::ScopedEnv;

TEST(BundleTest, AppContents) {
  struct Case {
    const char* exe;
    const char* contents;  // nullptr: not a bundle
  };
  // Upper- and lower-case names are accepted and come back as written. A suffix counts only when
  // it is exactly ".app" after the last dot. A relative executable is never taken for a bundle.
  const Case cases[] = {
      {"/Applications/QuenlithVoice.app/Contents/MacOS/QuenlithVoice",
       "/Applications/QuenlithVoice.app/Contents"},
      {"/Apps/Tool.APP/contents/macos/tool", "/Apps/Tool.APP/contents"},
      {"/a/Tool.app/Contents/Bin/tool", nullptr},
      {"/a/Tool.apps/Contents/MacOS/tool", nullptr},
      {"/a/Tool/Contents/MacOS/tool", nullptr},
      {"Tool.app/Contents/MacOS/tool", nullptr},
      {"/home/me/build/quenlith-voice", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    auto [contents, ok] = appContents(c.exe);
    EXPECT_EQ(ok, c.contents != nullptr);
    EXPECT_EQ(contents, c.contents ? c.contents : "");
  }
}

TEST(BundleTest, ModelFolders) {
  // Bundle model roots come from HOME, so HOME is fixed for the table.
  ScopedEnv home("HOME", "/home/me");
  const char* bundleExe = "/Applications/Q.app/Contents/MacOS/Q";
  const char* devExe = "/src/build/quenlith-voice";
  struct Case {
    const char* name;
    const char* exe;
    const char* models;
    const char* root;  // starts with "!" for an error text
    const char* source;
  };
  // Doubled and trailing slashes in "/m//packs/" are cleaned away in both results.
  const Case cases[] = {
      {"bundle", bundleExe, "", "/home/me/.quenlithvoice/models",
       "/Applications/Q.app/Contents/Resources/models"},
      {"bundle with override", bundleExe, "/m", "!packaged model resources cannot be overridden",
       "/Applications/Q.app/Contents/Resources/models"},
      {"development", devExe, "/m//packs/", "/m/packs", "/m/packs"},
      {"development relative", devExe, "models",
       "!development launch requires --models with an absolute path",
       "!development launch requires --models with an absolute path"},
      {"development without models", devExe, "",
       "!development launch requires --models with an absolute path",
       "!development launch requires --models with an absolute path"},
  };
  auto check = [](const Result<std::string>& got, std::string_view want) {
    if (want.front() == '!') {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), want.substr(1));
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, want);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(modelRoot(c.exe, c.models), c.root);
    check(modelSourceDir(c.exe, c.models), c.source);
  }

  // A relative HOME makes the bundle's model root fail with appdata's own error.
  ScopedEnv relative("HOME", "home");
  Result<std::string> root = modelRoot(bundleExe, "");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().Text(), "appdata: the home directory is not absolute");
}

TEST(BundleTest, WhatTheDesktopStartsAtLogin) {
  struct Case {
    const char* name;
    const char* exe;
    const char* models;
    std::vector<std::string> command;
    bool packagedInRelease, packagedOtherwise;
  };
  const char* bundleExe = "/Applications/Q.app/Contents/MacOS/Q";
  // The space stays inside one path, and each command element is one argument.
  const char* runExe = "/home/me/voice src/build/release/cmd/quenlith-voice/quenlith-voice";
  // A relative or missing override is dropped from the command, not turned into an error.
  const std::vector<Case> cases = {
      {"bundle", bundleExe, "", {bundleExe}, true, true},
      {"the run command's build",
       runExe,
       "/home/me/voice src//models/",
       {runExe, "--models", "/home/me/voice src/models"},
       true,
       false},
      {"relative models", runExe, "models", {runExe}, true, false},
      {"no models", runExe, "", {runExe}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(launchCommand(c.exe, c.models), c.command);
    // A release build counts as packaged wherever it lies; otherwise only a bundle does.
    EXPECT_EQ(packagedProgram(c.exe, true), c.packagedInRelease);
    EXPECT_EQ(packagedProgram(c.exe, false), c.packagedOtherwise);
  }
}

TEST(BundleTest, LlamaLibDir) {
  EXPECT_EQ(llamaLibDirFrom("  /opt/llama \n", "/x/y/z"), "/opt/llama");
  // White space alone falls back to two folders above the executable, then Frameworks.
  EXPECT_EQ(llamaLibDirFrom(" \t ", "/A/Q.app/Contents/MacOS/Q"), "/A/Q.app/Contents/Frameworks");
  EXPECT_EQ(llamaLibDirFrom("", ""), "");
}

TEST(BundleTest, Installed) {
  ScopedEnv home("HOME", "/Users/me");
  struct Case {
    const char* exe;
    bool installed;
  };
  // For the upper-case X.APP and for "/Applications/a/b/c/d", four climbs reach "/Applications",
  // whose holder "/" fails. "/Applications/a/b/c/d/e" stops one level lower, at "/Applications/a",
  // whose holder matches.
  const Case cases[] = {
      {"/Applications/X.app/Contents/MacOS/X", true},
      {"/Users/me/Applications/X.app/Contents/MacOS/X", true},
      {"/Applications/Tools/X.app/Contents/MacOS/X", false},
      {"/Apps/Tool.APP/contents/macos/tool", false},
      {"/Applications/X.APP/Contents/MacOS/X", false},  // the ".app" test is exact here
      {"/Applications/X.app", true},
      // Without a bundle name the fourth parent stands for the bundle.
      {"/Applications/a/b/c/d/e", true},
      {"/Applications/a/b/c/d", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(installed(c.exe), c.installed);
  }
  // With HOME unset, only /Applications itself can match.
  ScopedEnv noHome("HOME", std::nullopt);
  EXPECT_FALSE(installed("/Users/me/Applications/X.app/Contents/MacOS/X"));
}

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, giving each test its own folder, which TearDown
    // removes with everything in it.
    std::string tmpl = (fs::temp_directory_path() / "qv-launcher-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(LauncherTest, OpenFolderPassesThePathAsTheOnlyArgumentAndReapsTheChild) {
  // A stand-in xdg-open that records its arguments one per line.
  const std::string bin = dir_ + "/bin";
  fs::create_directory(bin);
  const std::string out = dir_ + "/args";
  // The script writes each argument on its own line, so a single line proves a single argument.
  std::ofstream(bin + "/xdg-open")
      << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << out << "'\n";
  fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  ScopedEnv path("PATH", bin + ":/usr/bin:/bin");

  Event exited;
  pid_t exitedPid = 0;
  int exitStatus = -1;
  // onExit reports the child's id and wait status, and the Event lets the test block until it
  // fires.
  Result<std::unique_ptr<Launcher>> launcher = NewLauncher({.onExit = [&](pid_t pid, int status) {
    exitedPid = pid;
    exitStatus = status;
    exited.Set();
  }});
  ASSERT_TRUE(launcher);
  // The space, semicolon, command substitution and glob must all arrive as one literal argument.
  const std::string folder = dir_ + "/my folder; $(touch pwned) *";
  ASSERT_FALSE(openFolderWith(**launcher, folder));
  exited.Wait();
  EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0);
  // Reaped: the id no longer names a child of this process.
  EXPECT_EQ(waitpid(exitedPid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  std::stringstream args;
  args << std::ifstream(out).rdbuf();
  EXPECT_EQ(args.str(), folder + "\n");
  // No file named pwned exists, so the substitution in the name never ran.
  EXPECT_FALSE(fs::exists(dir_ + "/pwned"));
  (*launcher)->Close();
}

TEST_F(LauncherTest, StartFailureIsReported) {
  // PATH holds only the empty test folder, so xdg-open cannot be found.
  ScopedEnv path("PATH", dir_);
  Result<std::unique_ptr<Launcher>> launcher = NewLauncher();
  ASSERT_TRUE(launcher);
  Error err = openFolderWith(**launcher, "/tmp");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "start xdg-open: no such file or directory");
  (*launcher)->Close();
  // After Close, the launcher refuses to start anything.
  EXPECT_TRUE((*launcher)->Start("true", {}).error());
}

TEST_F(LauncherTest, CloseReturnsWhileAChildStillRuns) {
  Result<std::unique_ptr<Launcher>> launcher = NewLauncher();
  ASSERT_TRUE(launcher);
  Result<pid_t> pid = (*launcher)->Start("sleep", {"30"});
  ASSERT_TRUE(pid) << pid.error().Text();
  (*launcher)->Close();  // must not wait for the child
  // The test kills and reaps the child itself; waitpid returning its id shows the closed launcher
  // had not reaped it.
  kill(*pid, SIGKILL);
  EXPECT_EQ(waitpid(*pid, nullptr, 0), *pid);
}

}  // namespace
}  // namespace qv::cmd
