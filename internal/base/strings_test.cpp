/*
 * Table-driven tests of the string helpers, with each case named through SCOPED_TRACE so a failure
 * shows which input broke. Inputs are UTF-8 byte strings: multi-byte spaces, near misses that are
 * not space, and invalid or truncated bytes that must survive as ordinary text.
 */
#include "internal/base/strings.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Strings, IsSpace) {
  // Every white-space character Unicode lists, and the near misses around them.
  const char32_t spaces[] = {'\t',   '\n',   '\v',   '\f',   '\r',   ' ',    0x85,   0xA0,  0x1680,
                             0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Printing the value in hex names the failing code point.
  for (char32_t r : spaces) EXPECT_TRUE(IsSpace(r)) << std::hex << static_cast<uint32_t>(r);
  // Control characters, neighbours of the listed spaces and invisible characters that IsSpace must
  // reject.
  const char32_t others[] = {0,      'a',    0x1C,   0x7F,   0x84,   0x9F,  0x180E,
                             0x200B, 0x200C, 0x2060, 0xFEFF, 0xFFFD, 0x3001};
  for (char32_t r : others) EXPECT_FALSE(IsSpace(r)) << std::hex << static_cast<uint32_t>(r);
}

TEST(Strings, TrimSpace) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // An invalid byte at an end decodes as a non-space and stops trimming from that side, so blanks
  // beyond it stay. A space cut short is likewise invalid and is kept.
  const Case cases[] = {
      {"empty", "", ""},
      {"only blanks", " \t\r\n\v\f ", ""},
      {"ascii", "  a b  ", "a b"},
      {"inner space kept", "a \xC2\xA0 b", "a \xC2\xA0 b"},
      {"no-break space", "\xC2\xA0x\xC2\xA0", "x"},
      {"next line", "\xC2\x85x\xC2\x85", "x"},
      {"ideographic space", "\xE3\x80\x80\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x80",
       "\xE4\xBD\xA0\xE5\xA5\xBD"},
      {"typographic spaces",
       "\xE2\x80\x80\xE2\x80\x8A"
       "x"
       "\xE2\x80\xAF\xE2\x81\x9F",
       "x"},
      {"line and paragraph separators", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
      {"ogham space mark", "\xE1\x9A\x80x", "x"},
      {"zero width space is not space", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
      {"byte-order mark is not space", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
      {"invalid bytes stop the trim", " \xff x \xC2 ", "\xff x \xC2"},
      {"truncated space is not space", "x\xE3\x80", "x\xE3\x80"},
      {"continuation byte after space", "x \x80", "x \x80"},
      {"only wide spaces", "\xE3\x80\x80\xC2\xA0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // TrimSpace returns a view into the case's own string, and the comparison is by content.
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(Strings, CollapseSpace) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Any run of white space, ASCII or multi-byte, becomes one ASCII blank, and runs at either end
  // vanish. A zero-width space is not space, so it stays glued to its word.
  const Case cases[] = {
      {"empty", "", ""},
      {"only blanks", " \n\xE3\x80\x80 ", ""},
      {"single word", "word", "word"},
      {"runs become one blank",
       "  a \t\n b\xC2\xA0\xC2\xA0"
       "c  ",
       "a b c"},
      {"ideographic space", "\xE4\xBD\xA0\xE3\x80\x80\xE5\xA5\xBD", "\xE4\xBD\xA0 \xE5\xA5\xBD"},
      {"multibyte words kept whole", " \xC3\xA9t\xC3\xA9 ", "\xC3\xA9t\xC3\xA9"},
      {"invalid bytes are word bytes", "\xff \xC2 a", "\xff \xC2 a"},
      {"zero width space joins", "a\xE2\x80\x8B b", "a\xE2\x80\x8B b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CollapseSpace(c.in), c.want);
  }
}

TEST(Strings, CaseASCII) {
  // Only ASCII letters change; UTF-8 letters and invalid bytes are kept byte for byte.
  const std::string mixed = "Ctrl+Alt+F5 \xC3\x89t\xC3\xA9 \xff[`{@";
  // Only A to Z and a to z change. The bytes of multi-byte letters and the punctuation next to the
  // letter ranges stay as they are.
  EXPECT_EQ(LowerASCII(mixed), "ctrl+alt+f5 \xC3\x89t\xC3\xA9 \xff[`{@");
  EXPECT_EQ(UpperASCII(mixed), "CTRL+ALT+F5 \xC3\x89T\xC3\xA9 \xff[`{@");
  EXPECT_EQ(LowerASCII(""), "");
}

TEST(Strings, Repeat) {
  EXPECT_EQ(Repeat("ab", 3), "ababab");
  // Repeat copies bytes, so a multi-byte character is repeated whole.
  EXPECT_EQ(Repeat("字", 2), "字字");
  EXPECT_EQ(Repeat("x", 0), "");
  EXPECT_EQ(Repeat("", 5), "");
}

TEST(Strings, Split) {
  using Parts = std::vector<std::string_view>;
  struct Case {
    const char* name;
    std::string in;
    std::string sep;
    Parts want;
  };
  // An empty separator on empty text gives no pieces, while a non-empty separator on empty text
  // gives one empty piece.
  const Case cases[] = {
      {"empty text", "", ",", {""}},
      {"no separator", "abc", ",", {"abc"}},
      {"empty pieces kept", ",a,,b,", ",", {"", "a", "", "b", ""}},
      {"longer separator", "a::b:c", "::", {"a", "b:c"}},
      {"separator is the text", "+", "+", {"", ""}},
      {"empty separator splits characters", "a\xC3\xA9\xff", "", {"a", "\xC3\xA9", "\xff"}},
      {"empty separator on empty text", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pieces point into c.in, which lives through the comparison.
    EXPECT_EQ(Split(c.in, c.sep), c.want);
  }
}

TEST(Strings, ReplaceAll) {
  struct Case {
    const char* name;
    std::string in, from, to, want;
  };
  // The replacement is not scanned again, so a `to` that holds `from` turns "aa" into four a's
  // rather than looping.
  const Case cases[] = {
      {"every occurrence", "<a><a>", "<a", "< a", "< a>< a>"},
      {"replacement holds the pattern", "aa", "a", "aa", "aaaa"},
      {"non-overlapping, left to right", "aaa", "aa", "b", "ba"},
      {"no match", "abc", "x", "y", "abc"},
      {"empty pattern keeps the text", "abc", "", "y", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReplaceAll(c.in, c.from, c.to), c.want);
  }
}

}  // namespace
}  // namespace qv
