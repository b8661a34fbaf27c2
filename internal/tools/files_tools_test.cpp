/*
 * Tests of the three file tools that a FileWorkspace hands out. Each test builds files under a
 * fresh temporary folder, binds a workspace over its "ws" subfolder, and runs tools by name with
 * JSON argument strings. It then checks the status, text, source and error text of each result.
 * Listing is checked for order, hidden sensitive names, quoting and the 500-entry cap; reading for
 * the 16384-byte cut on a UTF-8 boundary; writing for create-only behaviour, refusals,
 * cancellation, part-way failure and two racing writers. Several tests then check the folders for
 * leftover writer temporaries.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "internal/base/atomic_file.h"
#include "internal/base/utf8.h"
#include "internal/testing/temp_dir.h"
#include "internal/tools/errors.h"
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

// Holds one temporary folder per test; the workspace and its tools exist only after bind(), so
// run() finds no tool before it.
class FilesToolsTest : public ::testing::Test {
 protected:
  // The workspace root starts empty with mode 0700; the tests put their files in it before they
  // call bind.
  void SetUp() override {
    ws_ = tmp_.Join("ws");
    ASSERT_EQ(::mkdir(ws_.c_str(), 0700), 0);
  }
  // Builds the workspace over ws_ with the given paths marked sensitive and keeps its tool map; a
  // failed build stops the calling test through ASSERT_TRUE.
  void bind(const std::vector<std::string>& sensitive = {}) {
    Result<std::shared_ptr<FileWorkspace>> w = NewFileWorkspace(ws_, sensitive);
    ASSERT_TRUE(w) << w.error().Text();
    w_ = *w;
    tools_ = w_->Tools();
  }
  // Looks the tool up with at(), so an unknown name throws rather than inserting an empty entry,
  // and passes an operation whose name matches the tool.
  core::ToolResult run(const std::string& name, const std::string& args,
                       const Context& ctx = Background()) {
    return tools_.at(name)->Execute(ctx, Op(name, args));
  }
  // No temporary file of the writer is left anywhere in the workspace's top folders.
  void expectNoTemporaries(const std::string& dir) {
    EXPECT_TRUE(testfix::WriterTemporaries(dir).empty()) << dir;
  }

  testing::TempDir tmp_;
  std::string ws_;
  std::shared_ptr<FileWorkspace> w_;
  // Keyed by tool name; the first test checks that each key equals its tool's Name().
  std::map<std::string, std::shared_ptr<core::Tool>> tools_;
};

TEST_F(FilesToolsTest, ToolsAreNamedAndCheckTheirArguments) {
  bind();
  // The three tools are files_list, files_read and files_write.
  ASSERT_EQ(tools_.size(), 3u);
  for (const auto& [name, tool] : tools_) EXPECT_EQ(tool->Name(), name);
  struct Case {
    std::string tool;
    std::string args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"files_list", "", "files_list: arguments are required"},
      {"files_list", "null", "files_list: arguments must be a JSON object"},
      {"files_list", "[]", "files_list: arguments must be a JSON object"},
      {"files_list", R"({"path":""})", "files_list: path is required"},
      {"files_list", R"({"path":"."} x)", "files_list: arguments contain invalid JSON or Unicode"},
      {"files_list", R"({"Path":"."})", "files_list: unknown argument \"Path\""},
      {"files_read", R"({"path":"a","path":"b"})", "files_read: duplicate argument \"path\""},
      {"files_read", R"({"path":"a","offset":-1})", "files_read: offset must not be negative"},
      {"files_read", R"({"path":"a","offset":10})",
       "files_read: offset is only supported for skill files"},
      {"files_read", R"({"path":"/etc/hostname"})",
       "files_read: absolute paths are only read for skills"},
      {"files_write", R"({"path":"a"})", "files_write: content is required"},
      {"files_write", R"({"path":"a","content":null})",
       "files_write: argument \"content\" must not be null; omit optional fields instead"},
      {"files_write", R"({"path":".","content":""})", "files_write: path must name a file"},
      {"files_write", R"({"path":"a","content":1})",
       "files_write: json: cannot unmarshal number 1 into field \"content\" of type string"},
      {"files_read", R"({"path":" "})", "path is required"},
  };
  // Each malformed call fails with empty Text, the tool's name as Source, and the error text given
  // in the table.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    core::ToolResult r = run(c.tool, c.args);
    EXPECT_EQ(r.Status, core::TaskStatus::Failed);
    EXPECT_EQ(r.Text, "");
    EXPECT_EQ(r.Source, c.tool);
    EXPECT_EQ(r.Err.Text(), c.want);
  }
  // The operation is built for files_read but handed to files_list, so the tool rejects it by
  // comparing names.
  core::ToolResult wrong = tools_["files_list"]->Execute(Background(), Op("files_read", "{}"));
  EXPECT_EQ(wrong.Err.Text(), "files_list: operation name \"files_read\" does not match");
  expectNoTemporaries(ws_);
}

TEST_F(FilesToolsTest, ListShowsFoldersAndHidesSensitiveEntries) {
  WriteFile(ws_ + "/b.txt", "x");
  WriteFile(ws_ + "/a/inner", "x");
  WriteFile(ws_ + "/.env", "x");
  WriteFile(ws_ + "/server.KEY", "x");
  WriteFile(ws_ + "/id_ed25519", "x");
  WriteFile(ws_ + "/id_ed25519.pub", "x");
  WriteFile(ws_ + "/private/x", "x");
  // A relative link inside the workspace that points at folder "a"; it is listed by name but
  // refused as a path to list.
  ASSERT_EQ(::symlink("a", (ws_ + "/link-to-dir").c_str()), 0);
  ASSERT_EQ(::mkdir((ws_ + "/empty").c_str(), 0700), 0);
  // Only the private folder is marked sensitive by the caller; .env, server.KEY and id_ed25519 are
  // still hidden, while id_ed25519.pub stays visible.
  bind({ws_ + "/private"});
  core::ToolResult r = run("files_list", R"({"path":"."})");
  ASSERT_EQ(r.Status, core::TaskStatus::Done) << Describe(r);
  // Names come sorted by byte, one per line with no trailing line feed; folders get a "/" and the
  // link to a folder does not.
  EXPECT_EQ(r.Text, "a/\nb.txt\nempty/\nid_ed25519.pub\nlink-to-dir");
  // Source is the absolute path of the listed folder, prefixed with "file:".
  EXPECT_EQ(r.Source, "file:" + ws_);
  EXPECT_FALSE(r.Err);

  r = run("files_list", R"({"path":"empty"})");
  EXPECT_EQ(r.Status, core::TaskStatus::Done);
  EXPECT_EQ(r.Text, "");
  EXPECT_EQ(r.Source, "file:" + ws_ + "/empty");

  struct Case {
    std::string path;
    std::string want;
  };
  // Each path is refused with an error that names the full path under the workspace, unlike the
  // empty folder above, which lists as empty Text with Done.
  const std::vector<Case> refusals = {
      {"link-to-dir",
       "files: open directory " + ws_ + "/link-to-dir: refusing to follow a symlink"},
      {"b.txt", "files: open directory " + ws_ + "/b.txt: a path component is not a directory"},
      {"private", "files: " + ws_ + "/private is marked sensitive"},
      {"missing", "files: open directory " + ws_ + "/missing: no such file or directory"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.path);
    core::ToolResult f = run("files_list", R"({"path":)" + JSONString(c.path) + "}");
    EXPECT_EQ(f.Status, core::TaskStatus::Failed);
    EXPECT_EQ(f.Err.Text(), c.want);
  }
}

// One entry is one line: a name holding a line feed or another control character is quoted,
// and so is a name that itself begins with a quote.
TEST_F(FilesToolsTest, ListQuotesNamesThatWouldNotReadAsOneLine) {
  for (const char* name :
       {"a\nb.txt", "c\rd", "e\x1b[2J", "f\tg", "h\xc2\x85", "\"q\"", "plain é"}) {
    WriteFile(ws_ + "/names/" + name, "");
  }
  WriteFile(ws_ + "/names/dir\nx/inner", "");
  bind();
  core::ToolResult r = run("files_list", R"({"path":"names"})");
  ASSERT_EQ(r.Status, core::TaskStatus::Done) << Describe(r);
  EXPECT_EQ(r.Text,
            "\"\\\"q\\\"\"\n\"a\\nb.txt\"\n\"c\\rd\"\n\"dir\\nx/\"\n\"e\\x1b[2J\"\n\"f\\tg\"\n"
            "\"h\\u0085\"\nplain é");
}

TEST_F(FilesToolsTest, ListTruncatesAtFiveHundredNamesThatSurvivedTheFilter) {
  // 1000 names under "many" exceed the cap; the four-digit suffixes make byte order match number
  // order.
  for (int i = 0; i < 1000; ++i) WriteFile(ws_ + "/many/f" + std::to_string(1000 + i), "");
  for (int i = 0; i < 500; ++i) WriteFile(ws_ + "/exact/f" + std::to_string(1000 + i), "");
  // This gives 501 entries under "exact", of which .env is hidden.
  WriteFile(ws_ + "/exact/.env", "");
  bind();
  core::ToolResult r = run("files_list", R"({"path":"many"})");
  ASSERT_EQ(r.Status, core::TaskStatus::Done);
  std::string_view text = r.Text;
  const std::string_view line = "\n[files_list truncated at 500 entries]";
  ASSERT_TRUE(text.size() > line.size() && text.substr(text.size() - line.size()) == line);
  // 500 names joined by 499 line feeds, plus the one that opens the truncation line, give 500.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 500);  // 500 names, then the line

  // 501 entries yielded, one of them hidden: 500 names and no truncation line.
  r = run("files_list", R"({"path":"exact"})");
  ASSERT_EQ(r.Status, core::TaskStatus::Done);
  EXPECT_EQ(std::count(r.Text.begin(), r.Text.end(), '\n'), 499);
  EXPECT_EQ(r.Text.find("truncated"), std::string::npos);
}

TEST_F(FilesToolsTest, ReadCutsLongFilesOnACharacterBoundary) {
  // The cap is 16384 bytes of output including the 38-byte truncation line, so content alone keeps
  // 16384 - 38 = 16346 bytes.
  WriteFile(ws_ + "/exact", std::string(16384, 'a'));
  // This file is one byte past the cap: exactly 16384 bytes pass untruncated, while 16385 keep
  // 16346 bytes plus the suffix.
  WriteFile(ws_ + "/over", std::string(16385, 'a'));
  // "é" is two bytes; 16345 bytes of "a" put the character across the 16346-byte cut.
  WriteFile(ws_ + "/utf8", std::string(16345, 'a') + "\xC3\xA9" + std::string(100, 'b'));
  WriteFile(ws_ + "/binary", std::string(20000, '\xFF'));
  bind();
  const std::string suffix = "\n[files_read truncated at 16384 bytes]";
  ASSERT_EQ(suffix.size(), 38u);

  core::ToolResult r = run("files_read", R"({"path":"exact"})");
  EXPECT_EQ(r.Text, std::string(16384, 'a'));
  EXPECT_EQ(r.Source, "file:" + ws_ + "/exact");

  r = run("files_read", R"({"path":"over"})");
  EXPECT_EQ(r.Text, std::string(16346, 'a') + suffix);

  r = run("files_read", R"({"path":"utf8"})");
  // The cut backs off to 16345 bytes rather than keep the lone first byte of "é".
  EXPECT_EQ(r.Text, std::string(16345, 'a') + suffix);
  EXPECT_TRUE(ValidUTF8(r.Text));

  r = run("files_read", R"({"path":"binary"})");
  EXPECT_EQ(r.Status, core::TaskStatus::Done);
  EXPECT_LE(r.Text.size(), 16384u);
  // For invalid bytes only the length is bounded: between 16343 + 38 = 16381 and 16384, so the cut
  // may move back at most three bytes.
  EXPECT_GE(r.Text.size(), 16343u + suffix.size());
}

TEST_F(FilesToolsTest, WriteCreatesNewFilesOnly) {
  WriteFile(ws_ + "/existing", "keep me");
  WriteFile(tmp_.Join("outside/target"), "outside");
  // A dangling link whose target lies outside the workspace; a write through it must not create
  // that target.
  ASSERT_EQ(::symlink(tmp_.Join("outside/new").c_str(), (ws_ + "/dangling").c_str()), 0);
  ASSERT_EQ(::mkdir((ws_ + "/sub").c_str(), 0700), 0);
  bind();

  core::ToolResult r = run("files_write", R"({"path":"sub/new.txt","content":"héllo"})");
  ASSERT_EQ(r.Status, core::TaskStatus::Done) << Describe(r);
  // "héllo" counts 6 bytes, because é takes two in UTF-8.
  EXPECT_EQ(r.Text, "wrote 6 bytes to " + ws_ + "/sub/new.txt");
  EXPECT_EQ(r.Source, "file:" + ws_ + "/sub/new.txt");
  EXPECT_EQ(testfix::ReadAll(ws_ + "/sub/new.txt"), "héllo");
  struct stat st {};
  ASSERT_EQ(::stat((ws_ + "/sub/new.txt").c_str(), &st), 0);
  // New files are readable and writable by the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A link count of one shows that no second name, such as the writer's temporary, still points at
  // the written file.
  EXPECT_EQ(st.st_nlink, 1u);

  r = run("files_write", R"({"path":"empty","content":""})");
  EXPECT_EQ(r.Text, "wrote 0 bytes to " + ws_ + "/empty");
  EXPECT_TRUE(Exists(ws_ + "/empty"));

  struct Case {
    std::string args;
    core::TaskStatus status;
    std::string want;
  };
  // Existing files, dangling links and folders all count as existing. overwrite:true is turned
  // down with Stopped even when the target is absent, a missing parent folder is not created, and
  // .env is refused by name.
  const std::vector<Case> refusals = {
      {R"({"path":"existing","content":"new"})", core::TaskStatus::Failed,
       "files_write: " + ws_ + "/existing: file exists"},
      {R"({"path":"dangling","content":"new"})", core::TaskStatus::Failed,
       "files_write: " + ws_ + "/dangling: file exists"},
      {R"({"path":"existing","content":"new","overwrite":true})", core::TaskStatus::Stopped,
       "file overwrite and deletion are not supported in this version"},
      {R"({"path":"absent","content":"new","overwrite":true})", core::TaskStatus::Stopped,
       "file overwrite and deletion are not supported in this version"},
      {R"({"path":"nofolder/x","content":"new"})", core::TaskStatus::Failed,
       "files: open directory " + ws_ + "/nofolder: no such file or directory"},
      {R"({"path":"sub/.env","content":"K=V"})", core::TaskStatus::Failed,
       "files: refusing to touch " + ws_ + "/sub/.env"},
      {R"({"path":"sub","content":"x"})", core::TaskStatus::Failed,
       "files_write: " + ws_ + "/sub: file exists"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.args);
    core::ToolResult f = run("files_write", c.args);
    EXPECT_EQ(f.Status, c.status);
    EXPECT_EQ(f.Err.Text(), c.want);
    // A Stopped refusal also carries its message as Text and wraps ErrUnsupportedFileMutation.
    if (c.status == core::TaskStatus::Stopped) {
      EXPECT_EQ(f.Text, c.want);
      EXPECT_TRUE(Is(f.Err, ErrUnsupportedFileMutation));
    }
  }
  EXPECT_EQ(testfix::ReadAll(ws_ + "/existing"), "keep me");
  EXPECT_FALSE(Exists(tmp_.Join("outside/new")));
  EXPECT_FALSE(Exists(ws_ + "/absent"));
  EXPECT_FALSE(Exists(ws_ + "/nofolder"));
  expectNoTemporaries(ws_);
  expectNoTemporaries(ws_ + "/sub");

  // Content of 8388609 bytes, one past the 8388608-byte limit; the call fails and leaves no file.
  std::string big = R"({"path":"big","content":")" + std::string(8388609, 'x') + "\"}";
  r = run("files_write", big);
  EXPECT_EQ(r.Err.Text(), "files_write: content is larger than 8388608 bytes");
  EXPECT_FALSE(Exists(ws_ + "/big"));
}

TEST_F(FilesToolsTest, CancelledCallsTouchNothing) {
  WriteFile(ws_ + "/a", "x");
  bind();
  // The context is cancelled before any call, so each tool returns ErrCanceled and files_write
  // creates nothing.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  for (const char* name : {"files_list", "files_read", "files_write"}) {
    SCOPED_TRACE(name);
    std::string args =
        std::string(name) == "files_write" ? R"({"path":"b","content":"x"})" : R"({"path":"a"})";
    // files_list gets "." as its path, files_read reads "a", and files_write tries to create "b".
    core::ToolResult r =
        run(name, std::string(name) == "files_list" ? R"({"path":"."})" : args, ctx);
    EXPECT_EQ(r.Status, core::TaskStatus::Failed);
    EXPECT_TRUE(Is(r.Err, ErrCanceled)) << r.Err.Text();
  }
  EXPECT_FALSE(Exists(ws_ + "/b"));
}

// A write that fails half-way (here: the file-size limit, as a full disk would) leaves neither
// the target nor the temporary file behind.
TEST_F(FilesToolsTest, FailedWriteLeavesNothingBehind) {
  bind();
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Ignoring SIGXFSZ makes a write past the file-size limit fail with an error instead of ending
  // the test process.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit small = old;
  // 4096 bytes is well below the 10000-byte content, so the write fails part-way.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  core::ToolResult r =
      run("files_write", R"({"path":"large","content":")" + std::string(10000, 'x') + "\"}");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(r.Status, core::TaskStatus::Failed);
  EXPECT_EQ(r.Err.Text(), "files_write: " + ws_ + "/large: file too large");
  // The workspace was empty before the call, so an empty listing shows that neither the target nor
  // a temporary survived.
  EXPECT_TRUE(ListDir(ws_).empty());
}

TEST_F(FilesToolsTest, TwoWritesOfOneNameRaceAtTheLink) {
  bind();
  for (int round = 0; round < 20; ++round) {
    std::string name = "race" + std::to_string(round);
    core::ToolResult a, b;
    {
      // Both jthreads join when the block ends, so a and b are set before they are read.
      std::jthread t1(
          [&] { a = run("files_write", R"({"path":")" + name + R"(","content":"a"})"); });
      std::jthread t2(
          [&] { b = run("files_write", R"({"path":")" + name + R"(","content":"b"})"); });
    }
    // Exactly one of the two writes succeeds.
    EXPECT_NE(a.Status == core::TaskStatus::Done, b.Status == core::TaskStatus::Done);
    const core::ToolResult& lost = a.Status == core::TaskStatus::Done ? b : a;
    // The other fails with ErrExist rather than replacing the winner's file.
    EXPECT_TRUE(Is(lost.Err, ErrExist)) << lost.Err.Text();
    std::string content = testfix::ReadAll(ws_ + "/" + name);
    // The file holds one writer's whole content, never a mix or nothing.
    EXPECT_TRUE(content == "a" || content == "b");
  }
  expectNoTemporaries(ws_);
}

}  // namespace
}  // namespace qv::tools
