/*
 * Checks TempDir and RemoveAll against the real file system. The folder must have mode 0700 and
 * must go away with nested, locked and linked contents, while whatever the links point at
 * survives. TMPDIR must choose the base, and RemoveAll must accept a missing path and remove a
 * plain file.
 */
#include "internal/testing/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace qv::testing {
namespace {

// lstat, so a link counts as existing by itself.
bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

void touch(const std::string& p) { std::ofstream(p) << "x"; }

TEST(TempDir, PrivateFolderRemovedWithEverythingInside) {
  std::string path;
  TempDir outside;
  touch(outside.Join("keep"));
  {
    TempDir d;
    path = d.path();
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(d.Join("a/b"), path + "/a/b");
    ASSERT_EQ(::mkdir(d.Join("sub").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(d.Join("sub/locked").c_str(), 0700), 0);
    touch(d.Join("sub/locked/file"));
    // Mode 0 makes the folder unreadable; removal has to give back permissions before it can empty
    // it.
    ASSERT_EQ(::chmod(d.Join("sub/locked").c_str(), 0), 0);
    // Links to things outside must be removed as links, never followed.
    ASSERT_EQ(::symlink(outside.path().c_str(), d.Join("dirlink").c_str()), 0);
    ASSERT_EQ(::symlink(outside.Join("keep").c_str(), d.Join("sub/filelink").c_str()), 0);
  }
  EXPECT_FALSE(exists(path));
  // The file both links lead to must survive, which shows neither link was followed.
  EXPECT_TRUE(exists(outside.Join("keep")));
}

TEST(TempDir, HonoursTMPDIR) {
  TempDir base;
  const char* old = std::getenv("TMPDIR");
  // The old value is copied now, because setenv may invalidate `old`, and restored at the end so
  // later tests see the same environment.
  std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", base.path().c_str(), 1);
  {
    TempDir d;
    // rfind from position 0 is a prefix test.
    EXPECT_EQ(d.path().rfind(base.path() + "/", 0), 0u) << d.path();
  }
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST(TempDir, RemoveAllOfMissingPathSucceeds) {
  TempDir d;
  EXPECT_TRUE(RemoveAll(d.Join("never-made")));
  touch(d.Join("f"));
  EXPECT_TRUE(RemoveAll(d.Join("f")));
  EXPECT_FALSE(exists(d.Join("f")));
}

}  // namespace
}  // namespace qv::testing
