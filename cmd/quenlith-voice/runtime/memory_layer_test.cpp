#include "cmd/quenlith-voice/runtime/memory_layer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/atomic_file.h"
#include "internal/testing/temp_dir.h"

namespace qv::cmd {
namespace {

TEST(MemoryFolder, MadeWhenMissingAndItsFailuresInTheWindowsLanguage) {
  qv::testing::TempDir dir;
  Result<std::string> made = memoryFolder(dir.Join("a/memory"), i18n::En());
  ASSERT_TRUE(made) << made.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_FALSE(WriteFileAtomic(dir.Join("file"), "x"));
  struct Case {
    const char* lang;
    std::string unset, blocked;  // the blocked folder's text begins so; the cause follows
  };
  const Case cases[] = {
      {"en", "The memory folder is not set up", "Could not create the memory folder: "},
      {"zh", "记忆目录尚未配置", "无法创建记忆文件夹："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    const i18n::Messages& m = i18n::For(c.lang);
    Result<std::string> unset = memoryFolder("", m);
    ASSERT_FALSE(unset);
    EXPECT_EQ(unset.error().Text(), c.unset);
    Result<std::string> blocked = memoryFolder(dir.Join("file/memory"), m);
    ASSERT_FALSE(blocked);
    const std::string text = blocked.error().Text();
    EXPECT_EQ(text.rfind(c.blocked, 0), 0u) << text;
    EXPECT_GT(text.size(), c.blocked.size()) << "the cause follows";
  }
}

}  // namespace
}  // namespace qv::cmd
