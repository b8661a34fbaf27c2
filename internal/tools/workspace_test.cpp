/*
 * Tests for the file workspace: binding a root folder, reading files through it, sensitive-path
 * refusals, closing, and descriptor handling. Each test builds a fresh tree in a TempDir and binds
 * it with NewFileWorkspace. It then checks either ReadFile directly or the tools from Tools(),
 * whose Execute results carry a status, text, source and error. Close must come after the tools
 * are taken so the tests can show that every later call fails with ErrWorkspaceClosed.
 */
#include "internal/tools/workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "internal/base/gofmt.h"
#include "internal/testing/temp_dir.h"
#include "internal/tools/errors.h"
#include "internal/tools/fixture_test.h"

namespace qv::tools {
namespace {

using testfix::Op;
using testfix::WriteFile;

// Every case must be refused by NewFileWorkspace: blank or padded roots, a relative root,
// sensitive entries that are empty, padded, hold a NUL, are relative, or are not normalized, a
// missing root, and a plain file given as the root.
TEST(WorkspaceBindTest, RefusesBadRootsAndSensitivePaths) {
  testing::TempDir tmp;
  WriteFile(tmp.Join("file"), "x");
  const std::string ws = tmp.Join("ws");
  // The folder must exist so that the sensitive-path cases fail on their sensitive entry and not
  // on the root.
  WriteFile(ws + "/keep", "x");
  struct Case {
    std::string root;
    std::vector<std::string> sensitive;
    std::string want;  // the error's text, or its start when it ends in "…"
  };
  const std::vector<Case> cases = {
      {"", {}, "files: workspace is required"},
      {" \t", {}, "files: workspace is required"},
      {ws + " ", {}, "files: workspace \"" + ws + " \" must not have surrounding whitespace"},
      {"rel/ws", {}, "files: workspace \"rel/ws\" must be an absolute path"},
      {ws, {""}, "files: sensitive path \"\" must be a non-empty normalized path"},
      {ws, {"/a "}, "files: sensitive path \"/a \" must be a non-empty normalized path"},
      {ws,
       {std::string("/a\0b", 4)},
       "files: sensitive path \"/a\\x00b\" must be a non-empty normalized path"},
      {ws, {"a/b"}, "files: sensitive path \"a/b\" must be an absolute normalized path"},
      {ws, {"/a/../b"}, "files: sensitive path \"/a/../b\" must be an absolute normalized path"},
      {ws, {"/a/"}, "files: sensitive path \"/a/\" must be an absolute normalized path"},
      {tmp.Join("missing"),
       {},
       "files: workspace \"" + tmp.Join("missing") + "\" is not accessible: stat " +
           tmp.Join("missing") + ": no such file or directory"},
      {tmp.Join("file"), {}, "files: workspace \"" + tmp.Join("file") + "\" is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    Result<std::shared_ptr<FileWorkspace>> w = NewFileWorkspace(c.root, c.sensitive);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Text(), c.want);
  }
}

// The root is given through a symlink with a trailing "/./". The label keeps the alias, cleaned of
// that suffix, while RealRoot resolves to the link's target.
TEST(WorkspaceBindTest, LabelsKeepTheGivenPathThroughALink) {
  testing::TempDir tmp;
  WriteFile(tmp.Join("real/a.txt"), "hello");
  ASSERT_EQ(::symlink(tmp.Join("real").c_str(), tmp.Join("alias").c_str()), 0);
  Result<std::shared_ptr<FileWorkspace>> w =
      NewFileWorkspace(tmp.Join("alias") + "/./", {tmp.Join("real/secret")});
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ((*w)->LabelRoot(), tmp.Join("alias"));
  EXPECT_EQ((*w)->RealRoot(), tmp.Join("real"));
  core::ToolResult r =
      (*w)->Tools()["files_read"]->Execute(Background(), Op("files_read", R"({"path":"./a.txt"})"));
  EXPECT_EQ(r.Status, core::TaskStatus::Done) << testfix::Describe(r);
  EXPECT_EQ(r.Text, "hello");
  // Sources shown to the agent are built from the label, not from the real path.
  EXPECT_EQ(r.Source, "file:" + tmp.Join("alias/a.txt"));

  // The sensitive check sees the real path as well as the given one.
  WriteFile(tmp.Join("real/secret/x"), "no");
  r = (*w)->Tools()["files_read"]->Execute(Background(),
                                           Op("files_read", R"({"path":"secret/x"})"));
  // The refusal names the label path alias/secret, even though the sensitive entry was given under
  // real/.
  EXPECT_EQ(r.Err.Text(), "files: " + tmp.Join("alias/secret") + " is marked sensitive");
}

// After binding, the folder is moved and a link to another folder takes its old name. ReadFile
// still returns "bound", so reads go through what was bound and do not resolve the root path
// again.
TEST(WorkspaceBindTest, StaysOnTheBoundFolderWhenThePathIsReplaced) {
  testing::TempDir tmp;
  WriteFile(tmp.Join("ws/mine.txt"), "bound");
  WriteFile(tmp.Join("outside/mine.txt"), "SECRET");
  Result<std::shared_ptr<FileWorkspace>> w = NewFileWorkspace(tmp.Join("ws"), {});
  ASSERT_TRUE(w);
  ASSERT_EQ(::rename(tmp.Join("ws").c_str(), tmp.Join("moved").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.Join("outside").c_str(), tmp.Join("ws").c_str()), 0);
  Result<std::string> got = (*w)->ReadFile("mine.txt", 0);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "bound");
}

TEST(WorkspaceTest, ReadFileLimitsAndRefusals) {
  testing::TempDir tmp;
  const std::string ws = tmp.Join("ws");
  WriteFile(ws + "/small", "0123456789");
  // 16385 bytes is one more than the 16384-byte limit that the cases below expect for limits 0 and
  // -1.
  WriteFile(ws + "/big", std::string(16385, 'x'));
  WriteFile(ws + "/sub/.env.local", "KEY=1");
  // The name is neither exactly id_rsa nor a listed key extension (.pub), so it can be read.
  WriteFile(ws + "/keys/id_rsa.pub", "ssh-rsa AAA");
  // The folder's name ends in .P12, which matches case-insensitively, so the refusal names the
  // folder rather than the file inside it.
  WriteFile(ws + "/certs.P12/inner", "x");
  ASSERT_EQ(::mkdir((ws + "/dir").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((ws + "/fifo").c_str(), 0600), 0);
  // After this, small and second share a link count of 2, so neither can be read. That is why the
  // content cases use plain instead.
  ASSERT_EQ(::link((ws + "/small").c_str(), (ws + "/second").c_str()), 0);
  ASSERT_EQ(::symlink("small", (ws + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (ws + "/sublink").c_str()), 0);
  WriteFile(ws + "/plain", "plain");
  Result<std::shared_ptr<FileWorkspace>> w = NewFileWorkspace(ws, {});
  ASSERT_TRUE(w);
  struct Case {
    std::string path;
    int64_t limit;
    std::string want;  // content, or "error: <text>"
  };
  const std::vector<Case> cases = {
      {"plain", 0, "plain"},
      {"./plain", 0, "plain"},
      {"plain", 5, "plain"},
      {"plain", 4, "error: files: " + ws + "/plain exceeds the 4 byte read limit"},
      {"big", 0, "error: files: " + ws + "/big exceeds the 16384 byte read limit"},
      {"big", 16385, std::string(16385, 'x')},
      {"big", -1, "error: files: " + ws + "/big exceeds the 16384 byte read limit"},
      {".", 0, "error: files: path must name a file"},
      {"", 0, "error: path is required"},
      {"/etc/passwd", 0, "error: path \"/etc/passwd\" must be relative to the workspace"},
      {"a/../plain", 0, "error: path \"a/../plain\" escapes the workspace"},
      {"sub/.env.local", 0, "error: files: refusing to touch " + ws + "/sub/.env.local"},
      {"certs.P12/inner", 0, "error: files: refusing to touch " + ws + "/certs.P12"},
      {"keys/id_rsa.pub", 0, "ssh-rsa AAA"},
      {"dir", 0, "error: files: " + ws + "/dir is not a regular file"},
      {"fifo", 0, "error: files: " + ws + "/fifo is not a regular file"},
      {"second", 0,
       "error: files: " + ws + "/second has multiple hard links and cannot be read safely"},
      {"link", 0, "error: files: open " + ws + "/link: refusing to follow a symlink"},
      {"sublink/x", 0,
       "error: files: open directory " + ws + "/sublink: refusing to follow a symlink"},
      {"plain/x", 0,
       "error: files: open directory " + ws + "/plain: a path component is not a directory"},
      {"nothing", 0, "error: files: open " + ws + "/nothing: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::string> got = (*w)->ReadFile(c.path, c.limit);
    EXPECT_EQ(got ? *got : "error: " + got.error().Text(), c.want);
  }
  // Is must match the sentinel through the wrapping that gives the texts above.
  Result<std::string> link = (*w)->ReadFile("link", 0);
  ASSERT_FALSE(link);
  EXPECT_TRUE(Is(link.error(), errLink));
  EXPECT_TRUE(Is((*w)->ReadFile("fifo", 0).error(), errNotRegular));
}

// A sensitive entry matches case-insensitively and covers everything below it. The refusal names
// the first matching prefix with its spelling on disk, e.g. ws/Private for the entry ws/private.
TEST(WorkspaceTest, SensitivePathsIgnoreCaseAndCoverTheirInside) {
  testing::TempDir tmp;
  const std::string ws = tmp.Join("ws");
  WriteFile(ws + "/Private/notes.txt", "x");
  WriteFile(ws + "/public.txt", "x");
  struct Case {
    std::vector<std::string> sensitive;
    std::string path;
    std::string want;  // the refusal, or "" for allowed
  };
  const std::vector<Case> cases = {
      {{ws + "/private"}, "Private/notes.txt", "files: " + ws + "/Private is marked sensitive"},
      {{ws + "/PRIVATE/NOTES.TXT"},
       "Private/notes.txt",
       "files: " + ws + "/Private/notes.txt is marked sensitive"},
      {{ws}, "public.txt", "files: " + ws + "/public.txt is marked sensitive"},
      {{"/"}, "public.txt", "files: " + ws + "/public.txt is marked sensitive"},
      {{ws + "/pub"}, "public.txt", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::shared_ptr<FileWorkspace>> w = NewFileWorkspace(ws, c.sensitive);
    ASSERT_TRUE(w);
    Result<std::string> got = (*w)->ReadFile(c.path, 0);
    EXPECT_EQ(got ? "" : got.error().Text(), c.want);
  }
  // The workspace folder itself passes even when it is sensitive: it has no prefix to test.
  Result<std::shared_ptr<FileWorkspace>> w = NewFileWorkspace(ws, {ws});
  ASSERT_TRUE(w);
  core::ToolResult r =
      (*w)->Tools()["files_list"]->Execute(Background(), Op("files_list", R"({"path":"."})"));
  EXPECT_EQ(r.Status, core::TaskStatus::Done) << testfix::Describe(r);
  EXPECT_EQ(r.Text, "");  // every entry lies within the sensitive path
}

TEST(WorkspaceTest, CloseActsOnceAndEndsEveryOperation) {
  testing::TempDir tmp;
  WriteFile(tmp.Join("ws/a"), "x");
  Result<std::shared_ptr<FileWorkspace>> w = NewFileWorkspace(tmp.Join("ws"), {});
  ASSERT_TRUE(w);
  // The tools are taken before Close so that they show closing ends calls made through tools
  // handed out earlier.
  auto tools = (*w)->Tools();
  EXPECT_FALSE((*w)->Close());
  EXPECT_FALSE((*w)->Close());
  Result<std::string> got = (*w)->ReadFile("a", 0);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrWorkspaceClosed));
  for (const auto& [name, tool] : tools) {
    SCOPED_TRACE(name);
    // files_write needs content in addition to a path.
    std::string args = name == "files_write" ? R"({"path":"b","content":"x"})" : R"({"path":"a"})";
    core::ToolResult r = tool->Execute(Background(), Op(name, args));
    EXPECT_EQ(r.Status, core::TaskStatus::Failed);
    EXPECT_EQ(r.Err.Text(), "files: workspace is closed");
  }
  // The refused write must not have created its target.
  EXPECT_FALSE(testfix::Exists(tmp.Join("ws/b")));
}

// No descriptor the workspace holds or opens may survive an exec.
TEST(WorkspaceTest, DescriptorsAreCloseOnExec) {
  testing::TempDir tmp;
  WriteFile(tmp.Join("ws/a"), "x");
  Result<std::shared_ptr<FileWorkspace>> w = NewFileWorkspace(tmp.Join("ws"), {});
  ASSERT_TRUE(w);
  int seen = 0;
  DIR* d = ::opendir("/proc/self/fd");
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d)) {
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    // Entries such as "." and ".." are not links, so readlink fails on them and they are skipped.
    if (n <= 0) continue;
    // readlink does not end its output with a NUL, so the string is built from the returned
    // length.
    if (std::string(target, static_cast<size_t>(n)) != (*w)->RealRoot()) continue;
    ++seen;
    int flags = ::fcntl(std::atoi(e->d_name), F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC) << link;
  }
  ::closedir(d);
  EXPECT_EQ(seen, 1);
}

// Four threads list d and write new files into w while the main thread closes the workspace. Each
// listing must either show all 20 files or fail as closed, and no write may leave a temporary
// behind.
TEST(WorkspaceTest, ConcurrentWalksAndClose) {
  testing::TempDir tmp;
  for (int i = 0; i < 20; ++i) WriteFile(tmp.Join("ws/d/f" + std::to_string(i)), "data");
  ASSERT_EQ(::mkdir(tmp.Join("ws/w").c_str(), 0700), 0);
  Result<std::shared_ptr<FileWorkspace>> w = NewFileWorkspace(tmp.Join("ws"), {});
  ASSERT_TRUE(w);
  auto tools = (*w)->Tools();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        core::ToolResult l =
            tools["files_list"]->Execute(Background(), Op("files_list", R"({"path":"d"})"));
        if (l.Status == core::TaskStatus::Done) {
          // Twenty names joined by newlines give 19 newline characters.
          EXPECT_EQ(std::count(l.Text.begin(), l.Text.end(), '\n'), 19) << l.Text;
        } else {
          EXPECT_TRUE(Is(l.Err, ErrWorkspaceClosed)) << l.Err.Text();
        }
        std::string name = "w/" + std::to_string(t) + "-" + std::to_string(i);
        (void)tools["files_write"]->Execute(
            Background(), Op("files_write", R"({"path":")" + name + R"(","content":"x"})"));
      }
    });
  }
  // Gives the threads a chance to start before Close races them.
  std::this_thread::yield();
  EXPECT_FALSE((*w)->Close());
  // Clearing the jthreads joins them, so the check below runs after every write has returned.
  threads.clear();
  EXPECT_TRUE(testfix::WriterTemporaries(tmp.Join("ws/w")).empty());
}

}  // namespace
}  // namespace qv::tools
