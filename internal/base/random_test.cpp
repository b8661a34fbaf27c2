/*
 * Generates 200 hex strings and UUIDs and checks their length, lower-case digits, dash places,
 * version and variant digits. One shared set makes sure no value repeats.
 */
#include "internal/base/random.h"

#include <gtest/gtest.h>

#include <set>

namespace qv {
namespace {

bool lowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(Random, HexAndUUIDShapesAndNoRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string h = RandomHex(16);
    ASSERT_EQ(h.size(), 32u);
    for (char c : h) ASSERT_TRUE(lowerHex(c)) << h;
    std::string u = NewUUID();
    ASSERT_EQ(u.size(), 36u);
    for (size_t k = 0; k < u.size(); ++k) {
      // Dashes before bytes 4, 6, 8 and 10 fall at characters 8, 13, 18 and 23 of the string.
      bool dash = k == 8 || k == 13 || k == 18 || k == 23;
      ASSERT_EQ(u[k] == '-', dash) << u;
      if (!dash) {
        ASSERT_TRUE(lowerHex(u[k])) << u;
      }
    }
    // Character 14 is the high nibble of byte 6, which NewUUID forces to 4.
    EXPECT_EQ(u[14], '4') << u;                                          // version 4
    // Character 19 is the high nibble of byte 8, whose top bits 10 allow only 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;  // RFC 4122 variant
    EXPECT_TRUE(seen.insert(h).second);
    EXPECT_TRUE(seen.insert(u).second);
  }
  EXPECT_EQ(RandomHex(0), "");
  unsigned char none[1];
  // An empty span skips the fill loop and succeeds.
  EXPECT_FALSE(RandomBytes(std::span<unsigned char>(none, 0)));
}

}  // namespace
}  // namespace qv
