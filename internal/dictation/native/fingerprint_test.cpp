#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/dictation/native/shims.h"
#include "internal/dictation/native/text_units.h"

namespace qv::dictation::native {
namespace {

TEST(FingerprintTest, Rule) {
  struct Case {
    const char* text;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"ab", 7 * 97 + 31 * 2 + 98},
      {"a", 7 * 97 + 31 + 97},
      // 世 is U+4E16, one unit; 界 is U+754C.
      {"世界", 7 * 0x4E16 + 31 * 2 + 0x754C},
      // 👋 is U+1F44B: the surrogates D83D DC4B; its first unit leads, its last one ends.
      {"👋", 7 * 0xD83D + 31 * 2 + 0xDC4B},
      {"a👋", 7 * 97 + 31 * 3 + 0xDC4B},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Fingerprint(c.text), c.want);
  }
  // Long texts wrap in 32 bits and stay non-negative.
  std::string big(200'000'000 / 31, 'x');
  int64_t f = Fingerprint(big);
  EXPECT_GE(f, 0);
  EXPECT_EQ(f, static_cast<int64_t>((7u * 'x' + 31u * static_cast<uint32_t>(big.size()) + 'x') &
                                    0x7fffffffu));
  // A paste changes the length, so the fingerprint moves.
  EXPECT_NE(Fingerprint("hello"), Fingerprint("hello world"));
}

TEST(FingerprintTest, UTF16Length) {
  EXPECT_EQ(UTF16Length(""), 0u);
  EXPECT_EQ(UTF16Length("abc"), 3u);
  EXPECT_EQ(UTF16Length("café"), 4u);
  EXPECT_EQ(UTF16Length("世界"), 2u);
  EXPECT_EQ(UTF16Length("👋🏽"), 4u);
  EXPECT_EQ(UTF16Length("\xff"), 1u) << "an invalid byte counts as one";
}

// An offset in a toolkit's units, as a byte offset: an emoji is one character or two UTF-16
// units, and an offset between its two units is no place in the text.
TEST(FingerprintTest, ByteOffsetInEitherUnits) {
  struct Case {
    int units;
    bool utf16;
    std::optional<size_t> want;
  };
  const std::string text = "a\U0001F600b";  // 1 + 4 + 1 bytes
  const Case cases[] = {
      {0, false, 0u},           {1, false, 1u},           {2, false, 5u}, {3, false, 6u},
      {4, false, std::nullopt}, {2, true, std::nullopt},  {3, true, 5u},  {4, true, 6u},
      {5, true, std::nullopt},  {-1, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.units) + (c.utf16 ? " UTF-16 units" : " characters"));
    EXPECT_EQ(ByteOffset(text, c.units, c.utf16), c.want);
  }
}

}  // namespace
}  // namespace qv::dictation::native
