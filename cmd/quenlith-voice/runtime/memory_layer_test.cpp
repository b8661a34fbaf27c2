/*
 * Checks memoryFolder: a missing folder is created with owner-only permissions, an empty path
 * fails with one fixed text, and a path under a regular file fails with a fixed prefix followed by
 * the cause.
 */
#include "cmd/quenlith-voice/runtime/memory_layer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/atomic_file.h"
#include "internal/testing/temp_dir.h"

namespace qv::cmd {
namespace {

TEST(MemoryFolder, MadeWhenMissingAndItsFailuresAreFixedTexts) {
  qv::testing::TempDir dir;
  Result<std::string> made = memoryFolder(dir.Join("a/memory"));
  ASSERT_TRUE(made) << made.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Result<std::string> unset = memoryFolder("");
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().Text(), "记忆目录尚未配置");

  // A regular file where a directory is needed makes creating the folder beneath it fail.
  ASSERT_FALSE(WriteFileAtomic(dir.Join("file"), "x"));
  Result<std::string> blocked = memoryFolder(dir.Join("file/memory"));
  ASSERT_FALSE(blocked);
  const std::string text = blocked.error().Text();
  const std::string head = "无法创建记忆文件夹：";
  EXPECT_EQ(text.rfind(head, 0), 0u) << text;
  EXPECT_GT(text.size(), head.size()) << "the cause follows";
}

}  // namespace
}  // namespace qv::cmd
