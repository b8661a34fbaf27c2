// The install script shipped in the install folder, run for real against temporary folders.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "internal/base/atomic_file.h"
#include "internal/base/strings.h"
#include "internal/modelpack/fixture_test.h"
#include "internal/release/stage.h"
#include "internal/testing/child_process.h"
#include "internal/testing/command.h"
#include "internal/testing/source_paths.h"
#include "internal/testing/temp_dir.h"

namespace qv::release {
namespace {

using modelpack::testfix::Exists;
using modelpack::testfix::ReadAll;
using modelpack::testfix::WriteAll;
using qv::testing::ShellQuote;

const std::string app = "Quenlith Voice.app";
const std::string script = qv::testing::SourceDir() + "/internal/release/install-update.sh";
constexpr auto patience = std::chrono::seconds(30);

// An install folder of `version` whose program, when started, notes its version and the
// descriptors it was given in `<parent of the folder>/started`.
void makeInstall(const std::string& folder, const std::string& version) {
  WriteAll(folder + "/Contents/version", version + "\n");
  const std::string program = folder + "/Contents/MacOS/quenlith-voice";
  WriteAll(program,
           "#!/bin/sh\n"
           "here=$(dirname \"$0\")/../..\n"
           "{ cat \"$here/Contents/version\"; for f in /proc/$$/fd/*; do readlink \"$f\"; done; }"
           " > \"$here/../started.tmp\"\n"
           "mv \"$here/../started.tmp\" \"$here/../started\"\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
}

// Polls until `done` holds (the script runs on its own; nothing signals its end).
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

std::string lastWord(const std::string& text) {
  const std::string words = CollapseSpace(text);
  size_t space = words.rfind(' ');
  return space == std::string::npos ? words : words.substr(space + 1);
}

class InstallScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    makeInstall(target(), "1.3.0");
    makeInstall(staged(), "1.4.0");
    ASSERT_FALSE(EnsureDir(fakeBin(), 0700));
  }
  std::string apps() const { return dir.Join("apps"); }
  std::string target() const { return apps() + "/" + app; }
  std::string work() const { return dir.Join("updates/1.4.0"); }
  std::string staged() const { return work() + "/staged-abc/" + app; }
  std::string log() const { return work() + "/install.log"; }
  std::string fakeBin() const { return dir.Join("bin"); }
  std::string version(const std::string& folder) const {
    return std::string(TrimSpace(ReadAll(folder + "/Contents/version")));
  }
  // Puts a `tool` in front of the system's that fails when its arguments match `pattern` (a
  // shell case pattern over all of them) and otherwise runs the real one.
  void failTool(const std::string& tool, const std::string& pattern) {
    const std::string path = fakeBin() + "/" + tool;
    WriteAll(path, "#!/bin/sh\ncase \"$*\" in " + pattern + ") echo refused >&2; exit 1;; esac\n" +
                       "exec /bin/" + tool + " \"$@\"\n");
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  // A process id that no process has: a child that has ended and been reaped.
  static pid_t endedPid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
  }
  qv::testing::CommandResult runScript(pid_t pid, const std::string& extraEnv = "") {
    return qv::testing::RunCommand("PATH=" + ShellQuote(fakeBin()) + ":\"$PATH\" " + extraEnv +
                                   " /bin/sh " + ShellQuote(script) + " " + std::to_string(pid) +
                                   " " + ShellQuote(staged()) + " " + ShellQuote(target()) + " " +
                                   ShellQuote(work()));
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const std::string& name : qv::testing::ListDir(apps())) {
      if (name != app) out.push_back(name);
    }
    return out;
  }
  qv::testing::TempDir dir;
};

TEST_F(InstallScriptTest, ReplacesTheFolderAfterTheProgramEnds) {
  // The "program" is a process that lives until the test closes its input.
  Result<std::unique_ptr<qv::testing::ChildProcess>> program =
      qv::testing::ChildProcess::Start({"/bin/cat"});
  ASSERT_TRUE(program) << program.error().Text();
  // A descriptor the program holds without close-on-exec must not reach the script.
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);
  const std::string leaked = "pipe:[" + std::to_string([&] {
                               struct stat st {};
                               ::fstat(leak[1], &st);
                               return st.st_ino;
                             }()) +
                             "]";

  // spawnInstall reports the caller's own id; the test's stand-in program is another process,
  // so the script is started the same way with the stand-in's id through a tiny shim.
  const std::string shim = dir.Join("shim.sh");
  WriteAll(shim, "shift\nexec /bin/sh " + ShellQuote(script) + " " +
                     std::to_string((*program)->Pid()) + " \"$@\"\n");
  ASSERT_FALSE(spawnInstall(shim, staged(), target(), work()));
  ::close(leak[0]);
  ::close(leak[1]);

  ASSERT_TRUE(eventually([&] {
    return ReadAll(log()).find("waiting for process") != std::string::npos;
  })) << ReadAll(log());
  // While the program runs, the installed folder is untouched.
  EXPECT_EQ(version(target()), "1.3.0");
  (*program)->Stop(std::chrono::seconds(5));

  ASSERT_TRUE(eventually([&] { return Exists(apps() + "/started"); }))
      << "the new program was not started; log: " << ReadAll(log());
  EXPECT_EQ(version(target()), "1.4.0");
  EXPECT_FALSE(Exists(log())) << "a successful install leaves no report";
  const std::string started = ReadAll(apps() + "/started");
  EXPECT_TRUE(started.starts_with("1.4.0\n")) << started;
  EXPECT_EQ(started.find(leaked), std::string::npos) << started;
  EXPECT_EQ(leftovers(), std::vector<std::string>{"started"});
  EXPECT_EQ(version(staged()), "1.4.0") << "the staged copy stays for another attempt";
}

// Every failure leaves a runnable old program at the installed path (or, when even moving it
// back failed, beside it) and names itself in the log's last word.
TEST_F(InstallScriptTest, FailuresLeaveTheOldProgramRunnable) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string env;
    std::string word;
    bool oldInPlace = true;
  };
  const std::vector<Case> cases = {
      {"parent not writable", [&] { failTool("mkdir", "*/.quenlith-update.*"); }, "", "unwritable"},
      {"copy fails", [&] { failTool("cp", "*"); }, "", "copy_failed"},
      {"old folder cannot move aside", [&] { failTool("mv", "*/previous"); }, "", "swap_failed"},
      {"new folder cannot move in", [&] { failTool("mv", "*/new.app\\ /*"); }, "", "swap_failed"},
      {"new folder and rollback fail", [&] { failTool("mv", "*/new.app\\ /*|*/previous\\ /*"); },
       "", "rollback_failed", false},
      {"staged folder missing",
       [&] { ASSERT_TRUE(qv::testing::RemoveAll(work() + "/staged-abc")); }, "", "bad_arguments"},
      {"program never ends", [] {}, "QV_INSTALL_WAIT_SECONDS=0", "wait_timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(qv::testing::RemoveAll(apps()));
    ASSERT_TRUE(qv::testing::RemoveAll(fakeBin()));
    ASSERT_TRUE(qv::testing::RemoveAll(work()));
    SetUp();
    c.arrange();
    const pid_t pid = c.word == "wait_timeout" ? ::getpid() : endedPid();
    qv::testing::CommandResult r = runScript(pid, c.env);
    EXPECT_EQ(r.ExitCode(), 1) << r.output;
    const std::string report = ReadAll(log());
    EXPECT_EQ(lastWord(report), c.word) << report;

    std::string old = target();
    if (!c.oldInPlace) {
      EXPECT_FALSE(Exists(target()));
      std::vector<std::string> left = leftovers();
      ASSERT_EQ(left.size(), 1u);
      EXPECT_TRUE(left[0].starts_with(".quenlith-update."));
      EXPECT_EQ(qv::testing::ListDir(apps() + "/" + left[0]), std::vector<std::string>{"previous"});
      old = apps() + "/" + left[0] + "/previous";
    } else {
      EXPECT_EQ(leftovers().size(), 0u);
    }
    EXPECT_EQ(version(old), "1.3.0");
    qv::testing::CommandResult run =
        qv::testing::RunCommand(ShellQuote(old + "/Contents/MacOS/quenlith-voice"));
    EXPECT_EQ(run.ExitCode(), 0) << run.output;
  }
}

}  // namespace
}  // namespace qv::release
