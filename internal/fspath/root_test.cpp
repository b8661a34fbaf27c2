/*
 * Tests IsLocal against a table of paths, and Root against real temporary folders. One test plants
 * symbolic links pointing out of the root and checks that lookups, opens, walks and removals never
 * pass through them. Another round-trips Create, Rename and Remove, checking the default modes. A
 * third runs walks of one Root on several threads at once.
 */
#include "internal/fspath/root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/atomic_file.h"
#include "internal/testing/temp_dir.h"

namespace qv::fspath {
namespace {

void writeFile(const std::string& path, const std::string& data) {
  // The temporary stream is flushed and closed at the end of the statement.
  std::ofstream(path, std::ios::binary) << data;
}

TEST(IsLocal, Table) {
  struct Case {
    std::string_view path;
    bool local;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      // The system reads a name only up to a NUL byte, so "..\0x" would open "..".
      {"..\0x/a"sv, false}, {"a\0"sv, false},
      {"a", true},        {"a/b", true},   {"a/../b", true},   {".", true},
      {"", false},        {"/a", false},   {"..", false},      {"../a", false},
      {"a/../../b", false}, {"a/./b/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsLocal(c.path), c.local);
  }
}

// A link planted inside the root, pointing out of it, is never followed: not when looking, not
// when opening, not when walking, and removing the tree removes the link, not its target.
TEST(Root, NeverFollowsLinks) {
  qv::testing::TempDir tmp;
  const std::string outside = tmp.Join("outside");
  const std::string root = tmp.Join("root");
  ASSERT_FALSE(EnsureDir(outside));
  ASSERT_FALSE(EnsureDir(root + "/pack/sub"));
  writeFile(outside + "/precious", "keep me");
  writeFile(root + "/pack/sub/file", "x");
  // One link points at a folder outside the root and one at a file outside it.
  ASSERT_EQ(symlink(outside.c_str(), (root + "/pack/link").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/precious").c_str(), (root + "/pack/filelink").c_str()), 0);

  auto r = Root::Open(root);
  ASSERT_TRUE(r) << r.error().Text();

  auto st = (*r)->Lstat("pack/link");
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISLNK(st->st_mode));
  // A lookup that passes through the folder link fails instead of reaching the outside file.
  EXPECT_FALSE((*r)->Lstat("pack/link/precious"));
  EXPECT_FALSE((*r)->OpenRead("pack/filelink"));
  EXPECT_FALSE((*r)->Create("pack/link/new"));
  EXPECT_FALSE((*r)->Lstat("../outside/precious"));
  EXPECT_FALSE((*r)->Lstat("/etc/passwd"));
  using namespace std::string_view_literals;
  // Without the NUL check, the system would read this name as "..".
  EXPECT_FALSE((*r)->OpenRead("..\0/outside/precious"sv));
  EXPECT_FALSE((*r)->Lstat("..\0/outside/precious"sv));

  std::vector<std::string> seen;
  ASSERT_FALSE((*r)->Walk("pack", [&](const std::string& p, const struct stat&) {
    seen.push_back(p);
    return Error();
  }));
  // Links are listed as entries but never entered, so nothing under "pack/link" appears.
  EXPECT_EQ(seen, (std::vector<std::string>{"pack/filelink", "pack/link", "pack/sub", "pack/sub/file"}));

  ASSERT_FALSE((*r)->RemoveAll("pack"));
  EXPECT_TRUE(Is((*r)->Lstat("pack").error(), ErrNotExist));
  // The outside file must still hold its contents after RemoveAll removed the link pointing to it.
  std::ifstream kept(outside + "/precious");
  std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "keep me");
}

TEST(Root, CreateRenameRemove) {
  qv::testing::TempDir tmp;
  auto r = Root::Open(tmp.path());
  ASSERT_TRUE(r);
  {
    auto f = (*r)->Create("a/b/c.txt");
    ASSERT_TRUE(f) << f.error().Text();
    ASSERT_EQ(write(f->fd(), "hello", 5), 5);
    ASSERT_FALSE(f->Close());
  }
  auto st = (*r)->Lstat("a/b/c.txt");
  ASSERT_TRUE(st);
  // Create defaults to 0600, and the parent folders it made are 0700.
  EXPECT_EQ(st->st_mode & 0777, 0600u);
  EXPECT_EQ(st->st_size, 5);
  EXPECT_EQ((*r)->Lstat("a").value().st_mode & 0777, 0700u);

  ASSERT_FALSE((*r)->Rename("a/b/c.txt", "d/e.txt"));
  EXPECT_TRUE(Is((*r)->Lstat("a/b/c.txt").error(), ErrNotExist));
  ASSERT_TRUE((*r)->Lstat("d/e.txt"));
  ASSERT_FALSE((*r)->Remove("d/e.txt"));
  // A second Remove of the same file reports ErrNotExist, unlike RemoveAll of a missing path just
  // below.
  EXPECT_TRUE(Is((*r)->Remove("d/e.txt"), ErrNotExist));
  EXPECT_FALSE((*r)->RemoveAll("nothing/here"));
  EXPECT_TRUE(Is(Root::Open(tmp.Join("missing")).error(), ErrNotExist));
}

// Each walk reads the folder through its own descriptor: walks of the root on several threads
// at once all see every entry.
TEST(Root, ConcurrentWalksSeeEveryEntry) {
  qv::testing::TempDir tmp;
  constexpr int files = 40;
  for (int i = 0; i < files; ++i) writeFile(tmp.Join("f" + std::to_string(i)), "x");
  auto r = Root::Open(tmp.path());
  ASSERT_TRUE(r);
  std::atomic<int> short_walks{0};
  std::vector<std::thread> threads;
  // Four threads run 200 walks each. Any walk that sees fewer than 40 entries, as would happen
  // with a shared read position, counts as short.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        int n = 0;
        Error err = (*r)->Walk(".", [&](const std::string&, const struct stat&) {
          ++n;
          return Error();
        });
        if (err || n != files) ++short_walks;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(short_walks.load(), 0);
}

}  // namespace
}  // namespace qv::fspath
