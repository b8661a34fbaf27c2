/*
 * Table tests for the UTF-8 helpers: decoding and encoding at each length boundary, rejection of
 * overlong, surrogate, out-of-range and truncated forms, counts and both replacement styles on
 * mixed valid and invalid input, cutting by rune count, and the Unicode class predicates.
 */
#include "internal/base/utf8.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(UTF8, DecodeRune) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
  };
  // Every invalid input decodes with size 1, even where several bytes belong to a broken sequence,
  // while a real U+FFFD keeps its three bytes.
  const Case cases[] = {
      {"", RuneError, 0},
      {"a", 'a', 1},
      {"\xc3\xa9x", 0xE9, 2},
      {"\xe4\xb8\x96", 0x4E16, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xef\xbf\xbd", RuneError, 3},  // a real U+FFFD is three bytes
      {"\xff", RuneError, 1},
      {"\x80", RuneError, 1},              // stray continuation byte
      {"\xc0\xaf", RuneError, 1},          // overlong
      {"\xe0\x80\xaf", RuneError, 1},      // overlong
      {"\xed\xa0\x80", RuneError, 1},      // surrogate half
      {"\xf4\x90\x80\x80", RuneError, 1},  // above U+10FFFF
      {"\xe4\xb8", RuneError, 1},          // truncated
      {"\xe4"
       "a",
       RuneError, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.size, c.size);
  }
  DecodedRune last = DecodeLastRune("a\xf0\x9f\x98\x80");
  EXPECT_EQ(last.rune, 0x1F600u);
  EXPECT_EQ(last.size, 4u);
  // The two trailing bytes are continuations: the backward scan reaches 'a', which decodes with
  // size 1 and stops short of the end, so the result is one invalid byte.
  EXPECT_EQ(DecodeLastRune("a\x98\x80").size, 1u);
}

TEST(UTF8, EncodeRune) {
  struct Case {
    char32_t in;
    std::string want;
  };
  // Cases sit on each boundary where the encoded length changes, plus the two kinds of value that
  // encode as U+FFFD.
  const Case cases[] = {
      {'a', "a"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0xD800, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.in));
    EXPECT_EQ(EncodeRune(c.in), c.want);
    // Values replaced by U+FFFD would decode to U+FFFD rather than to the input, so they skip the
    // round trip.
    if (c.want != "\xef\xbf\xbd") {
      EXPECT_EQ(DecodeRune(c.want).rune, c.in);
    }
  }
}

TEST(UTF8, CountsAndReplacement) {
  struct Case {
    const char* name;
    std::string in;
    size_t runes;
    bool valid;
    std::string perRun;   // ToValidUTF8
    std::string perByte;  // ReplaceInvalidUTF8
  };
  const std::string R = "\xef\xbf\xbd";
  // In each row runes counts every invalid byte once, perRun collapses each run of invalid bytes
  // into one replacement and perByte replaces every byte: three bad bytes give three runes and one
  // or three replacements.
  const Case cases[] = {
      {"ascii", "abc", 3, true, "abc", "abc"},
      {"mixed", "h\xc3\xa9 \xe4\xb8\x96\xf0\x9f\x98\x80", 5, true,
       "h\xc3\xa9 \xe4\xb8\x96\xf0\x9f\x98\x80", "h\xc3\xa9 \xe4\xb8\x96\xf0\x9f\x98\x80"},
      {"one bad byte", "a\xffz", 3, false, "a" + R + "z", "a" + R + "z"},
      {"a run of bad bytes", "a\xff\xfe\x80z", 5, false, "a" + R + "z", "a" + R + R + R + "z"},
      {"truncated at the end", "ab\xe4\xb8", 4, false, "ab" + R, "ab" + R + R},
      {"two runs",
       "\xff"
       "a\xff",
       3, false, R + "a" + R, R + "a" + R},
      {"empty", "", 0, true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RuneCount(c.in), c.runes);
    EXPECT_EQ(ValidUTF8(c.in), c.valid);
    EXPECT_EQ(ToValidUTF8(c.in), c.perRun);
    EXPECT_EQ(ReplaceInvalidUTF8(c.in), c.perByte);
  }
  // A custom replacement also stands in once for the whole run.
  EXPECT_EQ(ToValidUTF8("a\xff\xfe"
                        "b",
                        "?"),
            "a?b");
}

TEST(UTF8, Cutting) {
  struct Case {
    std::string in;
    size_t n;
    std::string first;      // FirstRunes: bytes unchanged
    std::string truncated;  // TruncateRunes: valid UTF-8
  };
  const std::string R = "\xef\xbf\xbd";
  // The last row shows FirstRunes cutting inside a truncated sequence, since each of its bytes is
  // a rune, while TruncateRunes turns the kept byte into U+FFFD.
  const Case cases[] = {
      {"h\xc3\xa9llo", 2, "h\xc3\xa9", "h\xc3\xa9"},
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x81", 1, "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"abc", 10, "abc", "abc"},
      {"abc", 0, "", ""},
      {"\xff\xfe"
       "abc",
       3,
       "\xff\xfe"
       "a",
       R + R + "a"},
      {"a\xe4\xb8", 2, "a\xe4", "a" + R},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in) + " n=" + std::to_string(c.n));
    EXPECT_EQ(FirstRunes(c.in, c.n), c.first);
    EXPECT_EQ(TruncateRunes(c.in, c.n), c.truncated);
  }
}

TEST(UTF8, UnicodeClasses) {
  struct Case {
    char32_t r;
    bool letter, digit, han;
  };
  // Digits are only general category Nd, so superscripts and Roman numerals are not digits; Han
  // membership is separate from being a letter and also covers a number and a radical.
  const Case cases[] = {
      {U'a', true, false, false},
      {U'Z', true, false, false},
      {U'7', false, true, false},
      {U'_', false, false, false},
      {U' ', false, false, false},
      {U'é', true, false, false},
      {U'ß', true, false, false},
      {U'Ж', true, false, false},
      {U'中', true, false, true},
      {U'〇', false, false, true},  // a Han number, not a letter
      {U'々', true, false, true},
      {U'⺀', false, false, true},  // a radical: a symbol
      {U'あ', true, false, false},
      {U'한', true, false, false},
      {U'٣', false, true, false},
      {U'０', false, true, false},  // full-width zero
      {U'²', false, false, false},
      {U'Ⅻ', false, false, false},  // No and Nl are no digits
      {U'。', false, false, false},
      {U'，', false, false, false},
      {U'\U00020000', true, false, true},
      {U'\U0002F800', true, false, true},
      {0xFFFD, false, false, false},
      {0x10FFFF, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.r));
    EXPECT_EQ(IsLetter(c.r), c.letter);
    EXPECT_EQ(IsDigit(c.r), c.digit);
    EXPECT_EQ(IsHan(c.r), c.han);
  }
}

}  // namespace
}  // namespace qv
