// Opening at login as the desktop does it: the autostart entry the program writes for itself
// (its executable and its model folder, here one whose name needs every kind of quoting) is
// started by GLib's launcher, `gio launch`, the code GNOME's session starts autostart entries
// with. The program must run with exactly the command line the entry names, take its place in
// the tray of the test desktop (scripts/with-services.sh) and quit cleanly; the entry goes when
// the switch is turned off.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cmd/quenlith-voice/settings/login_item.h"
#include "cmd/quenlith-voice/startup/startup_bundle.h"
#include "cmd/quenlith-voice/testing/run_testing.h"
#include "cmd/quenlith-voice/testing/tray_watch_testing.h"
#include "internal/base/atomic_file.h"
#include "internal/testing/command.h"
#include "internal/testing/services.h"
#include "internal/testing/temp_dir.h"

namespace qv::cmd {
namespace {

using qv::testing::ShellQuote;

// The command line of process `pid`, one argument each.
std::vector<std::string> commandLineOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\0') continue;
    args.push_back(raw.substr(start, i - start));
    start = i + 1;
  }
  return args;
}

// A child of this process (launched processes come back to it, the subreaper) running
// `program`; 0 when there is none.
pid_t childRunning(const std::string& program) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid != ::getpid()) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    std::vector<std::string> args = commandLineOf(pid);
    if (!args.empty() && args[0] == program) return pid;
  }
  return 0;
}

TEST(ProgramAtLogin, TheAutostartEntryStartsTheProgramWithItsModelFolder) {
  QV_NEED_SERVICES("QV_TEST_DISPLAY", "QV_TEST_WINDOW_MANAGER", "QV_TEST_TRAY",
                   "QV_TEST_SOUND_SERVER", "QV_TEST_SECRET_SERVICE", "QV_TEST_ACCESSIBILITY");
  if (::access("/usr/bin/gio", X_OK) != 0) {
    if (qv::testing::ServicesRequired()) FAIL() << "gio (libglib2.0-bin) is required";
    GTEST_SKIP() << "no gio: install libglib2.0-bin";
  }
  qv::testing::ServiceLock lock("desktop");
  qv::testing::TempDir home;
  Result<std::vector<std::string>> env = prepareProgramHome(home);
  ASSERT_TRUE(env) << env.error().Text();
  Result<speech::Config> standIn = speech::testing::StandInConfig();
  ASSERT_TRUE(standIn) << standIn.error().Text();
  const std::string models = home.Join("models \"q\" $v `c` \\d 100%");
  std::filesystem::create_directory_symlink(standIn->ModelRoot, models);

  // The entry as the program writes it for itself.
  const std::vector<std::string> command = launchCommand(programPath(), models);
  ASSERT_EQ(command.size(), 3u);
  std::unique_ptr<loginItem> entry =
      newAutostartEntry(home.Join("config"), "quenlith-voice", command);
  ASSERT_FALSE(entry->Set(true));
  const std::string file = home.Join("config/autostart/quenlith-voice.desktop");
  if (::access("/usr/bin/desktop-file-validate", X_OK) == 0) {
    qv::testing::CommandResult valid =
        qv::testing::RunCommand("/usr/bin/desktop-file-validate " + ShellQuote(file));
    EXPECT_TRUE(valid.Exited() && valid.ExitCode() == 0 && valid.output.empty()) << valid.output;
  }
  Result<std::string> written = ReadFile(file, 4096);
  ASSERT_TRUE(written) << written.error().Text();

  // Started the way the session starts it; what the launcher leaves running comes back here.
  Result<std::unique_ptr<TrayWatch>> tray = TrayWatch::Open();
  ASSERT_TRUE(tray) << tray.error().Text();
  const int before = (*tray)->Width();
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::string vars;
  for (const std::string& v : *env) vars += ShellQuote(v) + " ";
  vars += ShellQuote("XDG_CONFIG_HOME=" + home.Join("config"));
  const std::string log = home.Join("program.log");
  qv::testing::CommandResult launched =
      qv::testing::RunCommand("env " + vars + " /usr/bin/gio launch " + ShellQuote(file) + " >" +
                              ShellQuote(log) + " 2>&1");
  EXPECT_TRUE(launched.Exited() && launched.ExitCode() == 0) << launched.output;
  pid_t pid = 0;
  EXPECT_TRUE(eventually([&] { return (pid = childRunning(programPath())) != 0; },
                         std::chrono::seconds(20)))
      << "the entry started no program";
  if (pid != 0) {
    EXPECT_EQ(commandLineOf(pid), command);
    EXPECT_TRUE((*tray)->AwaitWider(before, std::chrono::seconds(60)))
        << "the tray host never took the icon in";
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  if (HasFailure()) {
    std::ifstream in(log);
    std::printf("%s\n",
                std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())
                    .c_str());
  }

  // A development build leaves the desktop's startup programs alone; the switch takes the entry
  // away.
  EXPECT_EQ(ReadFile(file, 4096).value_or(""), *written);
  ASSERT_FALSE(entry->Set(false));
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace qv::cmd
