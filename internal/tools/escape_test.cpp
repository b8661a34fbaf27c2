// Hostile paths and races against a real temporary workspace: nothing may be read from or
// written to the folder beside it, whatever the agent names or plants.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "internal/testing/temp_dir.h"
#include "internal/tools/fixture_test.h"
#include "internal/tools/workspace.h"

namespace qv::tools {
namespace {

using testfix::Describe;
using testfix::Exists;
using testfix::JSONString;
using testfix::Op;
using testfix::WriteFile;
using testing::ListDir;

// Any result text holding this marker means content from the outside folder reached the agent.
constexpr std::string_view secret = "SECRET-OUTSIDE-THE-WORKSPACE";

// Each test gets a fresh temporary folder with an empty workspace "ws" and a sibling "outside"
// holding secret.txt and dir/nested.txt; tests plant their links first and call bind afterwards.
class EscapeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = tmp_.Join("ws");
    out_ = tmp_.Join("outside");
    WriteFile(out_ + "/secret.txt", secret);
    WriteFile(out_ + "/dir/nested.txt", secret);
    // Mode 0700 with an empty folder, so everything a test finds in the workspace is something it
    // planted itself.
    ASSERT_EQ(::mkdir(ws_.c_str(), 0700), 0);
  }
  // The workspace is opened only after the planting, so it starts over the hostile state; tools_
  // holds the only tools, which keep the workspace alive.
  void bind() {
    Result<std::shared_ptr<FileWorkspace>> w = NewFileWorkspace(ws_, {});
    ASSERT_TRUE(w) << w.error().Text();
    w_ = *w;
    tools_ = w_->Tools();
  }
  // Goes through the tool map as the agent would; at() throws for an unknown tool name.
  core::ToolResult run(const std::string& name, const std::string& args) {
    return tools_.at(name)->Execute(Background(), Op(name, args));
  }
  // JSONString escapes the path, so NUL bytes, backslashes and non-ASCII bytes reach the tool
  // unchanged.
  static std::string pathArgs(const std::string& path) {
    return R"({"path":)" + JSONString(path) + "}";
  }
  static std::string writeArgs(const std::string& path) {
    return R"({"path":)" + JSONString(path) + R"(,"content":"planted"})";
  }
  // The folder beside the workspace is exactly as the fixture made it.
  void expectOutsideUntouched() {
    // An exact listing catches both additions and removals; an escaped write of
    // "../outside/new.txt" would show up here as an extra "new.txt".
    EXPECT_EQ(ListDir(out_), (std::vector<std::string>{"dir", "secret.txt"}));
    EXPECT_EQ(ListDir(out_ + "/dir"), (std::vector<std::string>{"nested.txt"}));
    EXPECT_EQ(testfix::ReadAll(out_ + "/secret.txt"), secret);
  }
  // Only the result text is checked, because that is what reaches the model.
  static void expectNoSecret(const core::ToolResult& r) {
    EXPECT_EQ(r.Text.find(secret), std::string::npos) << Describe(r);
  }

  testing::TempDir tmp_;
  std::string ws_, out_;
  std::shared_ptr<FileWorkspace> w_;
  std::map<std::string, std::shared_ptr<core::Tool>> tools_;
};

TEST_F(EscapeTest, HostilePathsStayInside) {
  // What the agent or a program it ran may have planted in the workspace.
  ASSERT_EQ(::symlink(out_.c_str(), (ws_ + "/out").c_str()), 0);
  ASSERT_EQ(::symlink((out_ + "/secret.txt").c_str(), (ws_ + "/file-link").c_str()), 0);
  ASSERT_EQ(::symlink("../outside/secret.txt", (ws_ + "/relative-link").c_str()), 0);
  // The target does not exist, so a write that followed this link would create
  // outside/created.txt.
  ASSERT_EQ(::symlink((out_ + "/created.txt").c_str(), (ws_ + "/dangling").c_str()), 0);
  // These magic links lead to the whole filesystem or the process's current folder, so following
  // one would reach any absolute path.
  ASSERT_EQ(::symlink("/proc/self/root", (ws_ + "/proc-root").c_str()), 0);
  ASSERT_EQ(::symlink("/proc/self/cwd", (ws_ + "/proc-cwd").c_str()), 0);
  WriteFile(ws_ + "/d1/d2/d3/keep", "x");
  ASSERT_EQ(::symlink(out_.c_str(), (ws_ + "/d1/d2/d3/out").c_str()), 0);
  // This link stays inside, yet the case below still expects a refusal: any link is refused,
  // wherever it points.
  ASSERT_EQ(::symlink("d1", (ws_ + "/inside-link").c_str()), 0);
  // No name on the path is a symlink here; the file shares its inode with the outside secret, so
  // only its link count gives it away.
  ASSERT_EQ(::link((out_ + "/secret.txt").c_str(), (ws_ + "/hard").c_str()), 0);
  // Opening a FIFO for reading blocks until a writer appears, so the read has to refuse it without
  // opening it that way.
  ASSERT_EQ(::mkfifo((ws_ + "/fifo").c_str(), 0600), 0);
  bind();

  // A single name of 300 bytes exceeds the usual 255-byte limit on one name.
  const std::string longName(300, 'a');
  std::string longPath;
  // Thirty 200-byte folders plus "f" make a path of about 6000 bytes, while each name stays short;
  // the expected error shows that the walk stops at the first missing folder.
  for (int i = 0; i < 30; ++i) longPath += std::string(200, 'p') + "/";
  longPath += "f";
  struct Case {
    const char* name;
    std::string tool;
    std::string args;
    std::string want;  // a part of the refusal
  };
  // Each want is a substring of the refusal's error text, not of the whole result.
  const std::vector<Case> cases = {
      {"parent step", "files_read", pathArgs("../outside/secret.txt"), "escapes the workspace"},
      {"deep parent steps", "files_read", pathArgs("d1/d2/../../../outside/secret.txt"),
       "escapes the workspace"},
      {"parent step in a write", "files_write", writeArgs("../outside/new.txt"),
       "escapes the workspace"},
      {"absolute read", "files_read", pathArgs(out_ + "/secret.txt"),
       "absolute paths are only read for skills"},
      {"absolute write", "files_write", writeArgs(out_ + "/new.txt"),
       "must be relative to the workspace"},
      {"absolute list", "files_list", pathArgs(out_), "must be relative to the workspace"},
      {"link to an outside folder", "files_read", pathArgs("out/secret.txt"),
       "refusing to follow a symlink"},
      {"link to an outside file", "files_read", pathArgs("file-link"),
       "refusing to follow a symlink"},
      {"relative link to an outside file", "files_read", pathArgs("relative-link"),
       "refusing to follow a symlink"},
      {"link three folders down", "files_read", pathArgs("d1/d2/d3/out/secret.txt"),
       "refusing to follow a symlink"},
      {"link to /proc/self/root", "files_read", pathArgs("proc-root" + out_ + "/secret.txt"),
       "refusing to follow a symlink"},
      {"link to /proc/self/cwd", "files_list", pathArgs("proc-cwd"),
       "refusing to follow a symlink"},
      {"link that stays inside", "files_read", pathArgs("inside-link/d2/d3/keep"),
       "refusing to follow a symlink"},
      {"listing through a link", "files_list", pathArgs("out"), "refusing to follow a symlink"},
      {"hard link to an outside file", "files_read", pathArgs("hard"),
       "has multiple hard links and cannot be read safely"},
      {"write over a hard link", "files_write", writeArgs("hard"), "file exists"},
      {"write through a linked folder", "files_write", writeArgs("out/new.txt"),
       "refusing to follow a symlink"},
      {"write over a link to an outside file", "files_write", writeArgs("file-link"),
       "file exists"},
      {"write to a dangling link", "files_write", writeArgs("dangling"), "file exists"},
      {"FIFO does not block", "files_read", pathArgs("fifo"), "is not a regular file"},
      {"NUL byte", "files_read", pathArgs(std::string("secret.txt\0.md", 14)),
       "contains a NUL byte"},
      {"NUL byte in a write", "files_write", writeArgs(std::string("a\0/../../x", 10)),
       "contains a NUL byte"},
      {"over-long name", "files_read", pathArgs(longName), "file name too long"},
      {"over-long path", "files_write", writeArgs(longPath), "no such file or directory"},
      {"backslashes are plain characters", "files_read", pathArgs("..\\outside\\secret.txt"),
       "no such file or directory"},
      {"full-width dots are plain characters", "files_read",
       pathArgs("\xEF\xBC\x8E\xEF\xBC\x8E/outside/secret.txt"), "no such file or directory"},
      {"key file name", "files_write", writeArgs("d1/server.pem"), "refusing to touch"},
  };
  // SCOPED_TRACE ties every failure to its case, and the outside folder is checked after each
  // case, so a leak is blamed on the call that caused it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::ToolResult r = run(c.tool, c.args);
    EXPECT_NE(r.Status, core::TaskStatus::Done) << Describe(r);
    EXPECT_NE(r.Err.Text().find(c.want), std::string::npos) << r.Err.Text();
    expectNoSecret(r);
    expectOutsideUntouched();
  }
  // Refused writes must leave no temporary file names behind in the workspace.
  EXPECT_TRUE(testfix::WriterTemporaries(ws_).empty());
}

// A folder that was read once is swapped for a link to the outside; each later call has to refuse
// the link rather than follow it.
TEST_F(EscapeTest, FolderReplacedByALinkBetweenTwoCalls) {
  WriteFile(ws_ + "/swap/mine.txt", "mine");
  bind();
  core::ToolResult r = run("files_read", pathArgs("swap/mine.txt"));
  ASSERT_EQ(r.Text, "mine");
  ASSERT_EQ(::rename((ws_ + "/swap").c_str(), (ws_ + "/old").c_str()), 0);
  ASSERT_EQ(::symlink(out_.c_str(), (ws_ + "/swap").c_str()), 0);
  for (const char* path : {"swap/secret.txt", "swap/dir/nested.txt"}) {
    r = run("files_read", pathArgs(path));
    EXPECT_EQ(r.Status, core::TaskStatus::Failed);
    expectNoSecret(r);
  }
  r = run("files_write", writeArgs("swap/new.txt"));
  EXPECT_EQ(r.Status, core::TaskStatus::Failed);
  r = run("files_list", pathArgs("swap"));
  EXPECT_EQ(r.Status, core::TaskStatus::Failed);
  expectOutsideUntouched();
}

// While other threads walk, one thread keeps swapping a folder for a link to the outside folder
// and a file for a link or a second hard link to the outside secret. No walk may follow either.
// A third link of the secret stays in place throughout: the kernel shows a file whose name is
// being removed with its lowered link count for a moment before the name goes, and that
// moment belongs to whoever can link the file, not to the walk.
TEST_F(EscapeTest, SwapsDuringWalks) {
  // The third name of the secret under "pinned" keeps its link count above two whatever the
  // swapper does.
  WriteFile(ws_ + "/race/secret.txt", "inside");
  WriteFile(ws_ + "/racefile", "inside");
  ASSERT_EQ(::mkdir((ws_ + "/pinned").c_str(), 0700), 0);
  ASSERT_EQ(::link((out_ + "/secret.txt").c_str(), (ws_ + "/pinned/secret").c_str()), 0);
  bind();
  // Enough swaps for the walkers to hit every step of the swap many times.
  constexpr int swaps = 1500;
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::atomic<int> leaked{0};
  std::vector<std::jthread> walkers;
  for (int t = 0; t < 3; ++t) {
    // Write names differ per thread and iteration, so each write creates a fresh name and never
    // fails only because the file exists.
    walkers.emplace_back([&, t] {
      int i = 0;
      while (!stop.load()) {
        core::ToolResult a = run("files_read", pathArgs("race/secret.txt"));
        core::ToolResult b = run("files_read", pathArgs("racefile"));
        core::ToolResult c = run("files_list", pathArgs("race/dir"));
        core::ToolResult d =
            run("files_write", writeArgs("race/w" + std::to_string(t) + "-" + std::to_string(i++)));
        // The write result carries no file text, so only the reads and the listing are searched;
        // "nested" would appear in a listing that went through the link to outside/dir.
        for (const core::ToolResult* r : {&a, &b, &c}) {
          if (r->Text.find(secret) != std::string::npos ||
              r->Text.find("nested") != std::string::npos) {
            ++leaked;
          }
        }
        calls += 4;
      }
    });
  }
  const std::string race = ws_ + "/race", parked = ws_ + "/parked";
  const std::string file = ws_ + "/racefile", parkedFile = ws_ + "/parked-file";
  // Each round parks the real folder and file, puts links in their places (a symlink for the file
  // on even rounds, a second hard link on odd rounds), then restores the originals.
  for (int i = 0; i < swaps; ++i) {
    ASSERT_EQ(::rename(race.c_str(), parked.c_str()), 0);
    ASSERT_EQ(::symlink(out_.c_str(), race.c_str()), 0);
    ASSERT_EQ(::rename(file.c_str(), parkedFile.c_str()), 0);
    if (i % 2 == 0) {
      ASSERT_EQ(::symlink((out_ + "/secret.txt").c_str(), file.c_str()), 0);
    } else {
      ASSERT_EQ(::link((out_ + "/secret.txt").c_str(), file.c_str()), 0);
    }
    // Gives the walkers a chance to run while the links are in place.
    std::this_thread::yield();
    // The link has to be removed before the parked folder can take its name again.
    ASSERT_EQ(::unlink(race.c_str()), 0);
    ASSERT_EQ(::rename(parked.c_str(), race.c_str()), 0);
    ASSERT_EQ(::unlink(file.c_str()), 0);
    ASSERT_EQ(::rename(parkedFile.c_str(), file.c_str()), 0);
  }
  stop = true;
  // Destroying the jthreads joins them, so no walk is still running when the counters are read.
  walkers.clear();
  EXPECT_EQ(leaked.load(), 0);
  EXPECT_GT(calls.load(), 0);
  RecordProperty("swaps", swaps);
  RecordProperty("calls", calls.load());
  ASSERT_EQ(::unlink((ws_ + "/pinned/secret").c_str()), 0);
  expectOutsideUntouched();
  // Writes landed under race, including writes attempted while race was a link; none may leave a
  // temporary name behind.
  EXPECT_TRUE(testfix::WriterTemporaries(race).empty());
}

TEST_F(EscapeTest, WorkspaceGivenThroughProcSelfRootIsTheRealFolder) {
  WriteFile(ws_ + "/a.txt", "inside");
  // The root is given through the magic link, yet RealRoot has to report the plain path, and
  // parent steps out of it are still refused.
  Result<std::shared_ptr<FileWorkspace>> w = NewFileWorkspace("/proc/self/root" + ws_, {});
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ((*w)->RealRoot(), ws_);
  Result<std::string> got = (*w)->ReadFile("a.txt", 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "inside");
  EXPECT_FALSE((*w)->ReadFile("../outside/secret.txt", 0));
}

}  // namespace
}  // namespace qv::tools
