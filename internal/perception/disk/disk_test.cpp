/*
 * Runs Free against a real temporary directory: a readable path gives a positive total no smaller
 * than the free figure and equal to statvfs's count, and a missing one keeps both the wrapped
 * message and its not-exist cause.
 */
#include "internal/perception/disk/disk.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "internal/base/atomic_file.h"
#include "internal/testing/temp_dir.h"

namespace qv::perception::disk {
namespace {

TEST(Free, ReadsTheFileSystemOfAPath) {
  testing::TempDir dir;
  Result<Space> s = Free(dir.path());
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_GT(s->Total, 0u);
  EXPECT_LE(s->Free, s->Total);

  // The same figures statvfs gives for the same file system.
  struct statvfs v {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &v), 0);
  // Only the total is compared, because free space can change between the two calls.
  EXPECT_EQ(s->Total, static_cast<uint64_t>(v.f_blocks) * v.f_frsize);
}

TEST(Free, MissingPathKeepsItsCause) {
  testing::TempDir dir;
  std::string missing = dir.path() + "/nowhere";
  Result<Space> s = Free(missing);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "disk: statfs " + missing + ": no such file or directory");
  EXPECT_TRUE(Is(s.error(), ErrNotExist));
}

}  // namespace
}  // namespace qv::perception::disk
