/*
 * Checks JoinText's spacing rule, the character classes and that character cuts return exact
 * bytes, including invalid ones.
 */
#include "internal/dictation/text.h"

#include <gtest/gtest.h>

namespace qv::dictation {
namespace {

TEST(Text, JoinTextSpacesOnlyBetweenLatinWordsAndNumbers) {
  struct Case {
    const char* a;
    const char* b;
    const char* joined;
  };
  // "end." and "Next" join without a space because '.' is not an ASCII letter or digit; "9" and
  // "9" get one because both edges are digits.
  const Case cases[] = {
      {"A", "b", "A b"},
      {"好", "b", "好b"},
      {"hello ", " world", "hello world"},
      {"2", "你好", "2你好"},
      {"end.", "Next", "end.Next"},
      {"  ", "b", "b"},
      {"a", "\t\n", "a"},
      {"", "", ""},
      {"9", "9", "9 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + "|" + c.b);
    EXPECT_EQ(JoinText(c.a, c.b), c.joined);
  }
  EXPECT_FALSE(needsSpace("", "a"));
  EXPECT_FALSE(needsSpace("a", ""));
}

TEST(Text, CharacterClasses) {
  // 你好 (2) + world (5) + 3 (1) + € (1) = 9; the spaces, '，' and '!' are not counted.
  EXPECT_EQ(visibleRunes(" 你好，world! 3€ "), 9u);  // letters, the digit and the symbol
  EXPECT_EQ(visibleRunes("。，！？…「」 \t"), 0u);
  EXPECT_EQ(visibleRunes("\xff"), 1u) << "an invalid byte shows as a replacement symbol";
  EXPECT_TRUE(isLetter(U'好'));
  EXPECT_TRUE(isLetter(U'é'));
  EXPECT_FALSE(isLetter(U'3'));
  EXPECT_TRUE(isDigit(U'٣'));
  EXPECT_FALSE(isDigit(U'三'));
  for (char32_t r : {U'漢', U'ひ', U'カ', U'한'})
    EXPECT_TRUE(isHanKanaHangul(r)) << static_cast<uint32_t>(r);
  EXPECT_FALSE(isHanKanaHangul(U'a'));
  EXPECT_TRUE(isLatin(U'a'));
  EXPECT_TRUE(isLatin(U'ß'));
  EXPECT_FALSE(isLatin(U'3'));
  EXPECT_FALSE(isLatin(U'б'));
}

TEST(Text, CutsKeepEveryByte) {
  // Offsets run a=0, b=1, \xff=2, 你=3, so offsets[3] is 3, and the lone \xe4 still counts as one
  // character before 好.
  const std::string text = "ab\xff你\xe4好";  // invalid bytes count as one character each
  runeText rt = decodeRunes(text);
  ASSERT_EQ(rt.runes.size(), 6u);
  ASSERT_EQ(rt.offsets.size(), 7u);
  EXPECT_EQ(rt.offsets[3], 3u);
  EXPECT_EQ(rt.offsets[6], text.size());
  EXPECT_EQ(lastRunes(text, 2), "\xe4好");
  EXPECT_EQ(lastRunes(text, 100), text);
  EXPECT_EQ(lastRunes(text, 0), "");
}

}  // namespace
}  // namespace qv::dictation
