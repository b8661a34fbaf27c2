/*
 * Checks Base64Encode and Base64Decode together: round trips over short and full byte ranges,
 * fixed encodings for each padding length, line breaks skipped on decode, and refusals whose error
 * text carries the offending byte offset.
 */
#include "internal/base/base64.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Base64Test, RoundTripsEveryLengthAndByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t n = 0; n <= 7; ++n) {
    // Takes the n bytes just before byte 250 (n=2 gives 248 and 249), so lengths 0 to 7 cover the
    // empty input and every remainder mod 3 at least twice.
    std::string bytes = all.substr(250 - n, n);
    auto back = Base64Decode(Base64Encode(bytes));
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, bytes);
  }
  auto back = Base64Decode(Base64Encode(all));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, all);
}

TEST(Base64Test, KnownTextsAndRefusals) {
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  auto wrapped = Base64Decode("Zm9v\r\nYmFy");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(*wrapped, "foobar");

  struct Case {
    const char* text;
    const char* err;
  };
  const Case cases[] = {
      {"Zm9", "base64: illegal data at input byte 0"},
      {"Zm9v!mFy", "base64: illegal data at input byte 4"},
      {"Zg=a", "base64: illegal data at input byte 3"},
      {"Z===", "base64: illegal data at input byte 1"},
      {"Zg==Zg==", "base64: illegal data at input byte 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Base64Decode(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

}  // namespace
}  // namespace qv
