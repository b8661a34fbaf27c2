/*
 * Tests the start-up configuration steps against a real configuration file under a temporary HOME,
 * and the built program's behaviour when no desktop is reachable. The fixture points HOME at a
 * fresh folder so the appdata paths resolve inside it. start() chains the load, startupConfig,
 * startupWorkspace and configNotices in start-up order and renders the notices in English. Table
 * tests then check how the recording cap and the conversation hotkey are read.
 */
#include "cmd/quenlith-voice/startup/startup_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "cmd/quenlith-voice/testing/run_testing.h"
#include "internal/appdata/paths.h"
#include "internal/testing/command.h"

namespace qv::cmd {
namespace {

namespace fs = std::filesystem;

// Plain-word phrases, so rendered notices can be compared as literal strings.
const ConfigNoticeTexts texts{i18n::Phrase::Words("config invalid"),
                              i18n::Phrase::Words("workspace failed")};

class StartupConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The previous HOME, if there was one, is kept for TearDown to restore.
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    std::string tmpl = (fs::temp_directory_path() / "qv-startup-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX suffix in place, so tmpl then holds the created folder's path.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    setenv("HOME", home_.c_str(), 1);
    ASSERT_FALSE(appdata::EnsureDirs());
    // path_ is where config.json would live under the new HOME; the file itself is not created
    // here.
    path_ = *appdata::Config();
  }
  void TearDown() override {
    if (oldHome_) setenv("HOME", oldHome_->c_str(), 1);
    fs::remove_all(home_);
  }

  // The configuration steps of start-up in their order.
  struct Outcome {
    settings::Config cfg;
    Error loadErr;
    std::vector<std::string> notices;
  };
  Outcome start() {
    Result<settings::Config> loaded = settings::Load(path_);
    Outcome o;
    o.loadErr = loaded.error();
    // A failed load still passes a default Config, which startupConfig ignores because loadErr is
    // set.
    Result<settings::Config> cfg = startupConfig(o.loadErr, loaded ? *loaded : settings::Config{});
    EXPECT_TRUE(cfg) << cfg.error().Text();
    // The workspace step gets the configuration already chosen, and its notice feeds
    // configNotices, in the same order start-up uses.
    auto [withWs, wsNotice] = startupWorkspace(o.loadErr, *cfg, texts);
    o.cfg = withWs;
    o.notices = i18n::In(configNotices(o.loadErr, wsNotice, texts), i18n::En());
    return o;
  }

  std::string home_, path_;
  std::optional<std::string> oldHome_;
};

TEST_F(StartupConfigTest, MissingFileRunsWithDefaultsAndTheDefaultWorkspace) {
  Outcome o = start();
  EXPECT_TRUE(configMissing(o.loadErr));
  EXPECT_TRUE(o.notices.empty());
  EXPECT_EQ(o.cfg.Workspace, *appdata::Workspace());
  EXPECT_TRUE(fs::is_directory(o.cfg.Workspace));
  EXPECT_EQ(o.cfg.TTSProvider, "local");
  EXPECT_FALSE(fs::exists(path_));  // start-up writes no file
}

TEST_F(StartupConfigTest, InvalidFileGivesTheNoticeAndDefaults) {
  const std::string doc = R"({"provider":"x","Bogus":1})";
  // This document fails to load for a reason other than absence, so defaults replace its provider
  // value.
  std::ofstream(path_) << doc;
  Outcome o = start();
  ASSERT_TRUE(o.loadErr);
  EXPECT_FALSE(configMissing(o.loadErr));
  EXPECT_EQ(o.notices, std::vector<std::string>{"config invalid"});
  EXPECT_EQ(o.cfg.Provider, "custom");
  EXPECT_EQ(o.cfg.Workspace, "");  // no default workspace for an invalid file
  std::stringstream s;
  s << std::ifstream(path_).rdbuf();
  // The invalid file is read back byte for byte: start-up must neither rewrite nor repair it.
  EXPECT_EQ(s.str(), doc);
}

TEST_F(StartupConfigTest, LoadedFileIsKept) {
  std::ofstream(path_) << R"({"provider":"mine","hotkey":" Ctrl+K "})";
  Outcome o = start();
  EXPECT_FALSE(o.loadErr);
  EXPECT_TRUE(o.notices.empty());
  EXPECT_EQ(o.cfg.Provider, "mine");
  EXPECT_EQ(conversationHotkey(o.cfg), "Ctrl+K");
}

TEST_F(StartupConfigTest, WorkspaceFailureBecomesTheNotice) {
  // A plain file where the workspace folder belongs makes creating that folder fail.
  std::ofstream(*appdata::Workspace()) << "a file where the folder belongs";
  // config.json was never written, so the load error is the missing-file one that triggers the
  // workspace step.
  auto [cfg, notice] = startupWorkspace(settings::Load(path_).error(), settings::Config{}, texts);
  EXPECT_EQ(notice.In(i18n::En()), "workspace failed");
  EXPECT_EQ(cfg.Workspace, "");
  EXPECT_EQ(i18n::In(configNotices(settings::Load(path_).error(), notice, texts), i18n::En()),
            std::vector<std::string>{"workspace failed"});
}

// The real binary: the data folders are made under HOME, and an unusable HOME is fatal.
TEST_F(StartupConfigTest, ProgramMakesTheDataFoldersOrFails) {
  struct Case {
    const char* name;
    std::string home;
    int status;
    std::string err;
  };
  // An empty HOME without the data folders, so the run must create them itself.
  const std::string fresh = home_ + "/fresh";
  fs::create_directory(fresh);
  const Case cases[] = {
      // The folders are made before the desktop is reached; without a display the program
      // then stops.
      {"fresh home", fresh, 1, "desktop: no display\n"},
      {"relative home", "relative/home", 1, "appdata: the home directory is not absolute\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No session bus: the program must not reach anyone's real keychain from a test.
    std::string cmd =
        "HOME=" + qv::testing::ShellQuote(c.home) +
        " DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent DISPLAY= WAYLAND_DISPLAY= " +
        qv::testing::ShellQuote(programPath()) + " --models /models";
    const qv::testing::CommandResult r =
        qv::testing::RunCommand(cmd, {.capture = qv::testing::Capture::kErrorsOnly});
    // A status of -1 means the command could not be started at all. Exited() rules out death by a
    // signal before the exit code is read.
    ASSERT_NE(r.status, -1) << "the program could not be run";
    ASSERT_TRUE(r.Exited());
    EXPECT_EQ(r.ExitCode(), c.status);
    EXPECT_EQ(r.output, c.err);
  }
  // Checked after the loop: the fresh-home run, though it exits with 1, has already created the
  // nested runs folder.
  EXPECT_TRUE(fs::is_directory(fresh + "/.quenlithvoice/state/runs"));

  // With VOICE_TIMING=1 it says where its start-up time went, step by step, up to the failure.
  const std::string timed = home_ + "/timed";
  fs::create_directory(timed);
  const qv::testing::CommandResult r = qv::testing::RunCommand(
      "HOME=" + qv::testing::ShellQuote(timed) +
          " VOICE_TIMING=1 DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent DISPLAY= "
          "WAYLAND_DISPLAY= " +
          qv::testing::ShellQuote(programPath()) + " --models /models",
      {.capture = qv::testing::Capture::kErrorsOnly});
  ASSERT_TRUE(r.Exited());
  EXPECT_EQ(r.ExitCode(), 1);
  // Each timing line starts with two fields matched loosely as \S+. The steps must appear in
  // exactly this order and end just before the display failure.
  const std::regex want(R"(\S+ \S+ timing: startup process_age_ms=\d+\n)"
                        R"(\S+ \S+ timing: startup step=command line took_ms=\d+ at_ms=\d+\n)"
                        R"(\S+ \S+ timing: startup step=executable took_ms=\d+ at_ms=\d+\n)"
                        R"(\S+ \S+ timing: startup step=model folders took_ms=\d+ at_ms=\d+\n)"
                        R"(\S+ \S+ timing: startup step=data folders took_ms=\d+ at_ms=\d+\n)"
                        R"(desktop: no display\n)");
  EXPECT_TRUE(std::regex_match(r.output, want)) << r.output;
}

TEST(StartupValuesTest, RecordingCap) {
  struct Case {
    const char* value;
    int64_t bytes;
  };
  // Only the exact lowercase spellings count after trimming. Upper case, empty and other sizes all
  // get the default of 1073741824 = 1024³ bytes.
  const Case cases[] = {
      {"5g", 5368709120},   {" 500m ", 524288000}, {"none", 0},        {"5G", 1073741824},
      {"NONE", 1073741824}, {"", 1073741824},      {"1g", 1073741824}, {"2g", 1073741824},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(recordingCapBytes(c.value), c.bytes);
  }
  settings::Config cfg;
  // A hotkey made only of spaces trims to empty and so takes the default.
  cfg.Hotkey = "  ";
  EXPECT_EQ(conversationHotkey(cfg), "Alt+V");
  EXPECT_EQ(cfg.DictationKey(), "Ctrl+Alt+D");
}

}  // namespace
}  // namespace qv::cmd
