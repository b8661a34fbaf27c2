/*
 * Tests EnsureSpace by swapping the free-space query for FreeSpaceScope, which gives every
 * question one fixed answer and records how often it was asked and for which directory. A table
 * checks the margin, the skipped query for needs of zero or less, and the largest need. A second
 * test passes a failing query through. A third runs against a real temporary directory through
 * StatfsFreeSpace.
 */
#include "internal/download/space.h"

#include <gtest/gtest.h>

#include "internal/base/atomic_file.h"
#include "internal/download/errors.h"
#include "internal/testing/temp_dir.h"

namespace qv::download {
namespace {

constexpr int64_t MB = 1000 * 1000;

// Plays a file system with a fixed amount of free space and counts the questions.
class FreeSpaceScope {
 public:
  // SetFreeSpaceFunc hands back the function it replaced; keeping it in old_ lets the destructor
  // put it back, so each loop iteration starts from the previous query.
  explicit FreeSpaceScope(Result<uint64_t> answer) {
    old_ = detail::SetFreeSpaceFunc([this, answer](const std::string& dir) -> Result<uint64_t> {
      ++calls;
      lastDir = dir;
      return answer;
    });
  }
  ~FreeSpaceScope() { detail::SetFreeSpaceFunc(old_); }
  int calls = 0;
  std::string lastDir;

 private:
  FreeSpaceFunc old_;
};

// The cases expect a margin of the need divided by 20 in whole numbers: 100 MB needs 105 MB free,
// and one byte less fails. For a 19-byte need the margin is 0, so 19 bytes free suffice.
TEST(EnsureSpace, RequiresTheNeedPlusATwentieth) {
  struct Case {
    const char* name;
    uint64_t free;
    int64_t need;
    bool ok;
    int calls;
  };
  const Case cases[] = {
      {"104 MB free for 100 MB", 104 * MB, 100 * MB, false, 1},
      {"105 MB free for 100 MB", 105 * MB, 100 * MB, true, 1},
      {"one byte short of the margin", 105 * MB - 1, 100 * MB, false, 1},
      {"less than the need itself", 50 * MB, 100 * MB, false, 1},
      {"a need below 20 bytes has no margin", 19, 19, true, 1},
      {"zero need never asks", 0, 0, true, 0},
      {"negative need never asks", 0, -5, true, 0},
      {"largest need does not overflow", UINT64_MAX, INT64_MAX, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreeSpaceScope fs(c.free);
    Error err = EnsureSpace("/some/dir", c.need);
    EXPECT_EQ(!err, c.ok) << err.Text();
    if (err) {
      EXPECT_TRUE(Is(err, ErrNoSpace));
    }
    // A count of 0 shows that needs of zero or less succeed without asking the file system at all.
    EXPECT_EQ(fs.calls, c.calls);
    if (c.calls > 0) {
      EXPECT_EQ(fs.lastDir, "/some/dir");
    }
  }
}

// The query's own error comes back unchanged and is not reported as a lack of space.
TEST(EnsureSpace, QueryErrorIsReturned) {
  FreeSpaceScope fs(Result<uint64_t>(New("statfs broke")));
  Error err = EnsureSpace("/x", 10);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "statfs broke");
  EXPECT_FALSE(Is(err, ErrNoSpace));
}

// INT64_MAX bytes must exceed what the real file system reports, and an absent directory yields
// ErrNotExist instead of ErrNoSpace.
TEST(EnsureSpace, RealFileSystem) {
  qv::testing::TempDir dir;
  Result<uint64_t> free = StatfsFreeSpace(dir.path());
  ASSERT_TRUE(free.has_value()) << free.error().Text();
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(EnsureSpace(dir.path(), 1));
  EXPECT_TRUE(Is(EnsureSpace(dir.path(), INT64_MAX), ErrNoSpace));
  EXPECT_TRUE(Is(EnsureSpace(dir.Join("absent"), 1), ErrNotExist));
}

}  // namespace
}  // namespace qv::download
