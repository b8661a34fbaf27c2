/*
 * Tests atomic writes, the sweeps of their leftover temporaries, EnsureDir, the bounded reads and
 * the error texts, each test in a fresh temporary folder. The fault seam either fails a write at a
 * named step or pauses it there. Death tests end a writer with _exit between its write and its
 * rename, so its temporary stays behind as a killed process would leave it. Sorted listings of the
 * folder, taken before and after each step, show that no temporary survives a failure and that
 * only the intended files are swept.
 */
#include "internal/base/atomic_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/base/atomic_file_sweep.h"
#include "internal/testing/temp_dir.h"

namespace qv {
namespace {

// Entry names of `dir` without "." and "..", sorted so they compare against fixed vectors; empty
// when the folder cannot be opened.
std::vector<std::string> list(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Only the permission, setuid, setgid and sticky bits (07777), so the file-type bits do not
// disturb the comparison with modes such as 0600.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class AtomicWrite : public ::testing::Test {
 protected:
  // Clears the fault hook so that a hook capturing this test's locals cannot fire in a later test.
  void TearDown() override { detail::SetAtomicWriteFault(nullptr); }
  testing::TempDir dir;
};

TEST_F(AtomicWrite, CreatesAndReplaces) {
  const std::string path = dir.Join("config.json");
  // The first write creates the file, so it gets the default 0600. The second write requests 0644
  // and the mode changes on replace, because the temporary is created with the final mode and
  // renamed over the target.
  ASSERT_FALSE(WriteFileAtomic(path, "first"));
  EXPECT_EQ(slurp(path), "first");
  EXPECT_EQ(modeOf(path), 0600u);
  const std::string big(1 << 20, 'x');
  ASSERT_FALSE(WriteFileAtomic(path, big, 0644));
  EXPECT_EQ(slurp(path), big);
  EXPECT_EQ(modeOf(path), 0644u);
  // Empty data still replaces the file. The final listing shows that none of the three writes left
  // a temporary behind.
  ASSERT_FALSE(WriteFileAtomic(path, ""));
  EXPECT_EQ(slurp(path), "");
  EXPECT_EQ(list(dir.path()), std::vector<std::string>{"config.json"});
}

TEST_F(AtomicWrite, FailureKeepsOldFileAndLeavesNoTemporary) {
  const std::string path = dir.Join("state.json");
  // The explicit length 12 keeps the embedded NUL and the 0xff byte, so the comparison proves the
  // old bytes survive exactly, binary content included.
  const std::string old = std::string("old bytes\n\0\xff", 12);
  ASSERT_FALSE(WriteFileAtomic(path, old));
  // "syncdir" is left out because it runs after the rename, when the new file is already in place;
  // FolderSyncFailureIsReportedAfterTheRename covers it.
  for (const char* step : {"create", "write", "sync", "rename"}) {
    SCOPED_TRACE(step);
    std::string seen;
    detail::SetAtomicWriteFault([&](std::string_view s) -> Error {
      if (s != step) return nullptr;
      seen = s;
      // The temporary file exists (and holds part of the data) when a later step fails.
      if (s != "create") {
        // Two entries means the target plus the temporary. At "write" the hook runs after half the
        // data has been written.
        EXPECT_EQ(list(dir.path()).size(), 2u);
      }
      return PathErr(std::string(s), path, ENOSPC);
    });
    Error err = WriteFileAtomic(path, "new and much longer contents that never land");
    ASSERT_TRUE(err);
    EXPECT_EQ(seen, step);
    // ENOSPC's text in the result shows that the injected error is returned as it is, not replaced
    // by another failure.
    EXPECT_NE(err.Text().find("no space left on device"), std::string::npos) << err.Text();
    EXPECT_EQ(slurp(path), old);
    EXPECT_EQ(list(dir.path()), std::vector<std::string>{"state.json"});
  }
}

TEST_F(AtomicWrite, NamedTemporaryFollowsThePattern) {
  const std::string path = dir.Join("history.jsonl");
  std::vector<std::string> during;
  detail::SetAtomicWriteFault([&](std::string_view s) -> Error {
    // Captured just before the rename. The target does not exist yet on this first write, so the
    // single entry must be the temporary.
    if (s == "rename") during = list(dir.path());
    return nullptr;
  });
  ASSERT_FALSE(WriteFileAtomicTemp(path, "line\n", "history-*.tmp"));
  ASSERT_EQ(during.size(), 1u);
  const std::string& tmp = during[0];
  EXPECT_EQ(tmp.rfind("history-", 0), 0u) << tmp;
  EXPECT_GT(tmp.size(), std::string("history-.tmp").size()) << tmp;
  EXPECT_EQ(tmp.substr(tmp.size() - 4), ".tmp") << tmp;
  EXPECT_EQ(slurp(path), "line\n");
  EXPECT_EQ(list(dir.path()), std::vector<std::string>{"history.jsonl"});

  // A failure removes the named temporary as well.
  detail::SetAtomicWriteFault(
      [](std::string_view s) -> Error { return s == "sync" ? New("sync failed") : nullptr; });
  // This time the target exists from the first write, so the failure must leave its old content
  // and remove the named temporary.
  EXPECT_EQ(WriteFileAtomicTemp(path, "other\n", "history-*.tmp").Text(), "sync failed");
  EXPECT_EQ(slurp(path), "line\n");
  EXPECT_EQ(list(dir.path()), std::vector<std::string>{"history.jsonl"});
}

TEST_F(AtomicWrite, FolderSyncFailureIsReportedAfterTheRename) {
  const std::string path = dir.Join("a");
  detail::SetAtomicWriteFault(
      [](std::string_view s) -> Error { return s == "syncdir" ? New("sync failed") : nullptr; });
  // The error is returned although the rename has already happened, so the caller sees a failure
  // while the new content is in place.
  EXPECT_EQ(WriteFileAtomic(path, "new").Text(), "sync failed");
  EXPECT_EQ(slurp(path), "new");
  EXPECT_EQ(list(dir.path()), std::vector<std::string>{"a"});
}

TEST_F(AtomicWrite, RealFailures) {
  // The target is a folder: the rename fails and the folder stays as it was.
  ASSERT_FALSE(EnsureDir(dir.Join("taken/inner")));
  // The temporary is created beside "taken" and then fails to rename over a non-empty folder. The
  // listings show both the temporary and the folder's content are as before.
  Error err = WriteFileAtomic(dir.Join("taken"), "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(list(dir.path()), std::vector<std::string>{"taken"});
  EXPECT_EQ(list(dir.Join("taken")), std::vector<std::string>{"inner"});
  // The folder is missing.
  err = WriteFileAtomic(dir.Join("missing/file"), "x");
  // The parent folder is missing, so the failure comes from creating the temporary, with ENOENT
  // matched as ErrNotExist.
  EXPECT_TRUE(Is(err, ErrNotExist)) << err.Text();
  EXPECT_NE(err.Text().find("no such file or directory"), std::string::npos) << err.Text();
}

TEST_F(AtomicWrite, StaleTemporariesOfKilledWritesAreSwept) {
  const std::string path = dir.Join("state.json");
  ASSERT_FALSE(WriteFileAtomic(path, "committed"));
  // A process killed between writing its temporary file and renaming it.
  EXPECT_EXIT(
      {
        detail::SetAtomicWriteFault([](std::string_view step) -> Error {
          if (step == "write") ::_exit(7);
          return nullptr;
        });
        (void)WriteFileAtomic(path, "never committed");
      },
      ::testing::ExitedWithCode(7), "");
  std::vector<std::string> names = list(dir.path());
  ASSERT_EQ(names.size(), 2u);
  // The sorted listing puts the leftover first: its name starts with '.', which sorts before
  // "state.json".
  const std::string leftover = names[0];
  EXPECT_TRUE(IsAtomicTemporary(leftover)) << leftover;
  // Look-alikes that are not ours, or not files, stay.
  ASSERT_EQ(::symlink(path.c_str(), dir.Join(".link.tmp-0123456789ab").c_str()), 0);
  ASSERT_FALSE(EnsureDir(dir.Join(".folder.tmp-0123456789ab")));
  std::ofstream(dir.Join(".short.tmp-0123")) << "x";
  std::ofstream(dir.Join("plain.tmp-0123456789ab")) << "x";
  std::ofstream(dir.Join(".upper.tmp-0123456789AB")) << "x";

  const auto now = std::chrono::system_clock::now();
  // A temporary changed after the cutoff may belong to a write still under way elsewhere.
  Result<int> n = SweepTemporaries(dir.path(), IsAtomicTemporary, now - std::chrono::minutes(10));
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 0);
  // A cutoff in the future makes the leftover old enough. It is unlocked because its process died,
  // so exactly one file goes.
  n = SweepTemporaries(dir.path(), IsAtomicTemporary, now + std::chrono::minutes(1));
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(list(dir.path()),
            (std::vector<std::string>{".folder.tmp-0123456789ab", ".link.tmp-0123456789ab",
                                      ".short.tmp-0123", ".upper.tmp-0123456789AB",
                                      "plain.tmp-0123456789ab", "state.json"}));
  EXPECT_EQ(slurp(path), "committed");
  // A folder that does not exist holds nothing to sweep.
  n = SweepTemporaries(dir.Join("missing"), IsAtomicTemporary, now);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

TEST_F(AtomicWrite, SweepRemovesDeadWritesAtOnceAndNeverALiveOne) {
  const std::string path = dir.Join("history.jsonl");
  const std::string pattern = "history-*.tmp";
  ASSERT_FALSE(WriteFileAtomicTemp(path, "committed", pattern));
  // A process killed a moment ago between writing its temporary file and renaming it.
  EXPECT_EXIT(
      {
        detail::SetAtomicWriteFault([](std::string_view step) -> Error {
          // _exit ends the child without unwinding, so WriteFileAtomicTemp never removes its
          // temporary. The lock it held is dropped with the process.
          if (step == "write") ::_exit(7);
          return nullptr;
        });
        (void)WriteFileAtomicTemp(path, "never committed", pattern);
      },
      ::testing::ExitedWithCode(7), "");
  ASSERT_EQ(list(dir.path()).size(), 2u);
  // Look-alikes of other writers and other shapes stay.
  for (const char* other : {"history-0123456789ab.json", "history-0123456789a.tmp",
                            "history-0123456789AB.tmp", "xhistory-0123456789ab.tmp"}) {
    std::ofstream(dir.Join(other)) << "x";
  }

  // A write under way in another thread, stopped between its two halves.
  std::promise<void> reached, resume;
  detail::SetAtomicWriteFault([&](std::string_view step) -> Error {
    if (step == "write") {
      reached.set_value();
      resume.get_future().wait();
    }
    return nullptr;
  });
  std::thread live([&] { EXPECT_FALSE(WriteFileAtomicTemp(path, "live write", pattern)); });
  reached.get_future().wait();
  // SweepAbandoned ignores age, using seconds::max as cutoff, so the dead write's fresh temporary
  // goes at once. The live one stays because its writer still holds the lock on its temporary.
  Result<int> n = SweepAbandoned(dir.path(), pattern);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1) << "only the dead write's temporary goes";
  // The age-bounded start-up sweep leaves the live one too, however old it looks.
  n = SweepTemporaries(
      dir.path(), [&](std::string_view name) { return MatchesTemporary(name, pattern); },
      std::chrono::system_clock::now() + std::chrono::hours(1));
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 0);
  resume.set_value();
  live.join();
  EXPECT_EQ(slurp(path), "live write");
  // The live write completed after both sweeps, and the four look-alikes, which fail on extension,
  // suffix length, case or prefix, remain untouched.
  EXPECT_EQ(list(dir.path()),
            (std::vector<std::string>{"history-0123456789AB.tmp", "history-0123456789a.tmp",
                                      "history-0123456789ab.json", "history.jsonl",
                                      "xhistory-0123456789ab.tmp"}));
  n = SweepAbandoned(dir.Join("missing"), pattern);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

TEST(MatchesTemporary, PatternsOfTheWriters) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // Patterns without a '*', as "a.tmp-", take the 12 characters at their end, so an 11-character
  // suffix does not match.
  const Case cases[] = {
      {".memory-*", ".memory-0123456789az", true},
      {".memory-*", ".memory-0123456789az.md", false},
      {"thread-*.tmp", "thread-abcdefghijkl.tmp", true},
      {"thread-*.tmp", "thread-context.json", false},
      {".usage-*.json", ".usage-000000000000.json", true},
      {"a.tmp-", "a.tmp-000000000000", true},
      {"a.tmp-", "a.tmp-00000000000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.name);
    EXPECT_EQ(MatchesTemporary(c.name, c.pattern), c.match);
  }
}

TEST(EnsureDir, CreatesWithModeAndRefusesFiles) {
  testing::TempDir dir;
  // A trailing slash is accepted, and every level created gets the default 0700.
  ASSERT_FALSE(EnsureDir(dir.Join("a/b/c/")));
  for (const char* p : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(modeOf(dir.Join(p)), 0700u);
  }
  ASSERT_EQ(::chmod(dir.Join("a").c_str(), 0755), 0);
  ASSERT_FALSE(EnsureDir(dir.Join("a/b2"), 0750));
  EXPECT_EQ(modeOf(dir.Join("a")), 0755u) << "an existing folder keeps its mode";
  EXPECT_EQ(modeOf(dir.Join("a/b2")), 0750u);
  // An existing folder is not an error.
  EXPECT_FALSE(EnsureDir(dir.path()));

  ASSERT_FALSE(WriteFileAtomic(dir.Join("file"), "x"));
  // Both a file in place of the folder and a file in place of a parent are refused with ENOTDIR,
  // and the file's content stays.
  for (const char* p : {"file", "file/sub"}) {
    SCOPED_TRACE(p);
    Error err = EnsureDir(dir.Join(p));
    ASSERT_TRUE(err);
    const PathError* pe = As<PathError>(err);
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->errnum, ENOTDIR);
  }
  EXPECT_EQ(slurp(dir.Join("file")), "x");
}

TEST(ReadFile, Limits) {
  testing::TempDir dir;
  const std::string path = dir.Join("f");
  const std::string data(100000, 'z');
  ASSERT_FALSE(WriteFileAtomic(path, data));
  struct Case {
    size_t limit;
    bool ok;
  };
  // A limit equal to the size, 100000, reads the file, because only more than `limit` bytes is
  // refused. Limits at and next to SIZE_MAX must also read it. Limits of 99999 and 0 are refused.
  for (const Case& c : {Case{100000, true}, Case{1 << 20, true}, Case{SIZE_MAX, true},
                        Case{SIZE_MAX - 1, true}, Case{99999, false}, Case{0, false}}) {
    SCOPED_TRACE(c.limit);
    Result<std::string> r = ReadFile(path, c.limit);
    EXPECT_EQ(r.has_value(), c.ok);
    if (r) {
      EXPECT_EQ(*r, data);
    } else {
      EXPECT_TRUE(Is(r.error(), ErrFileTooLarge)) << r.error().Text();
      // Size refusals name the operation "read", while the missing file below fails at "open".
      EXPECT_EQ(r.error().Text(), "read " + path + ": file too large");
    }
    // The head never fails for size: it is the first `limit` bytes.
    Result<std::string> head = ReadFileHead(path, c.limit);
    ASSERT_TRUE(head) << head.error().Text();
    EXPECT_EQ(*head, data.substr(0, std::min(c.limit, data.size())));
  }
  ASSERT_FALSE(WriteFileAtomic(path, ""));
  EXPECT_EQ(*ReadFile(path, 0), "");
  Result<std::string> missing = ReadFile(dir.Join("nope"), 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().Text(), "open " + dir.Join("nope") + ": no such file or directory");
}

TEST(PathError, TextsAreLowerCase) {
  struct Case {
    const char* name;
    int errnum;
    std::string errnoText;
    std::string pathText;
  };
  const Case cases[] = {
      {"missing", ENOENT, "no such file or directory", "open /p: no such file or directory"},
      {"refused", EACCES, "permission denied", "open /p: permission denied"},
      {"too large", EFBIG, "file too large", "open /p: file too large"},
      {"unknown number", 99999, "unknown error 99999", "open /p: failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrnoText(c.errnum), c.errnoText);
    EXPECT_EQ(PathErr("open", "/p", c.errnum).Text(), c.pathText);
  }
}

}  // namespace
}  // namespace qv
