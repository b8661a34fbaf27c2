/*
 * Table-driven checks of Clean, Base, Dir, Within and WithinFold; each case runs under
 * SCOPED_TRACE so a failure names its input or case name.
 */
#include "internal/fspath/within.h"

#include <gtest/gtest.h>

namespace qv::fspath {
namespace {

TEST(CleanTest, ResolvesLexically) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Relative paths keep ".." elements that cannot be cancelled, rooted paths drop them at "/", and
  // "..." and "..b" count as ordinary elements.
  const Case cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/../../a", "/a"},
      {"a/../..", ".."},
      {"../a/../../b", "../../b"},
      {"a/b/../../..", ".."},
      {"./", "."},
      {"/a/b/..", "/a"},
      {"/a/...", "/a/..."},
      {"/a/..b", "/a/..b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clean(c.in), c.want);
  }
}

TEST(BaseDirTest, SplitAtTheLastSlash) {
  struct Case {
    const char* in;
    const char* base;
    const char* dir;
  };
  // A trailing slash makes Base empty and Dir everything before it; "/" gives an empty Base and
  // "/" as Dir.
  const Case cases[] = {
      {"/a/b/c", "c", "/a/b"}, {"/a", "a", "/"}, {"a", "a", "."},
      {"a/b", "b", "a"},       {"/", "", "/"},   {"a/b/", "", "a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Base(c.in), c.base);
    EXPECT_EQ(Dir(c.in), c.dir);
  }
}

TEST(WithinTest, DecidesOnWholeElements) {
  struct Case {
    const char* name;
    const char* base;
    const char* child;
    bool within;
    bool withinFold;
  };
  // Each case carries both expectations. Paths that differ only in letter case expect Within false
  // and WithinFold true, while siblings that share only a prefix and the differing invalid bytes
  // stay outside under both.
  const Case cases[] = {
      {"sibling sharing a prefix", "/a/b", "/a/bc", false, false},
      {"trailing separator", "/a/b", "/a/b/", true, true},
      {"dot-dot back inside", "/a/b", "/a/b/../b/c", true, true},
      {"dot-dot escaping", "/a/b", "/a/b/../c", false, false},
      {"equal", "/a/b", "/a/b", true, true},
      {"parent is not within child", "/a/b/c", "/a/b", false, false},
      {"root holds everything", "/", "/x/y", true, true},
      {"root holds root", "//", "/", true, true},
      {"unclean base", "/a//b/./", "/a/b/c", true, true},
      {"mixed case", "/Users/X/Secrets", "/users/x/secrets/key", false, true},
      {"mixed case sibling", "/Users/X/Secrets", "/users/x/secretsx", false, false},
      {"accented capitals", "/home/\xc3\x89LODIE/Secrets", "/home/\xc3\xa9lodie/secrets/a", false,
       true},
      {"greek and cyrillic", "/\xce\xa3\xce\x9f\xce\xa6/\xd0\x94",
       "/\xcf\x83\xce\xbf\xcf\x86/\xd0\xb4/x", false, true},
      {"distinct invalid bytes stay distinct", "/a/\xff", "/a/\xfe/x", false, false},
  };
  // Both functions run on every case, so one row checks the exact comparison and the case-folded
  // one together.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Within(c.base, c.child), c.within);
    EXPECT_EQ(WithinFold(c.base, c.child), c.withinFold);
  }
}

}  // namespace
}  // namespace qv::fspath
