/*
 * Checks that formatting and parsing invert each other across offsets, fractions, negative
 * instants and a leap day, that malformed or out-of-range text is refused, and that the local-zone
 * helpers follow the TZ variable.
 */
#include "internal/base/timefmt.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace qv {
namespace {

// 2025-03-14T01:30:05Z.
const Time base = FromUnixNano(1741915805LL * 1'000'000'000);

TEST(TimeFormat, RFC3339NanoDropsTrailingZerosAndWritesTheZone) {
  struct Case {
    const char* name;
    Time t;
    int offset;
    std::string text;
  };
  const Case cases[] = {
      {"utc whole second", base, 0, "2025-03-14T01:30:05Z"},
      {"fraction trimmed", base + microseconds(12300), 0, "2025-03-14T01:30:05.0123Z"},
      {"nine digits", base + nanoseconds(1), 0, "2025-03-14T01:30:05.000000001Z"},
      {"east of utc", base + milliseconds(500), 8 * 3600, "2025-03-14T09:30:05.5+08:00"},
      {"west across midnight", base, -(5 * 3600 + 30 * 60), "2025-03-13T20:00:05-05:30"},
      {"before the epoch", FromUnixNano(-1), 0, "1969-12-31T23:59:59.999999999Z"},
      {"leap day", FromUnixNano(951782400LL * 1'000'000'000), 0, "2000-02-29T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatRFC3339Nano(c.t, c.offset), c.text);
    // A sentinel that no case uses, so the check below shows that ParseRFC3339 wrote the offset.
    int offset = 12345;
    Result<Time> back = ParseRFC3339(c.text, &offset);
    ASSERT_TRUE(back) << back.error().Text();
    // The text carries every nonzero nanosecond digit and the offset, so parsing gets back the
    // exact instant.
    EXPECT_EQ(*back, c.t);
    EXPECT_EQ(offset, c.offset);
  }
}

TEST(TimeFormat, ParseRefusesWhatIsNotRFC3339) {
  const char* bad[] = {
      "",
      "2025-03-14",
      "2025-03-14 01:30:05Z",
      "2025-03-14T01:30:05",
      "2025-03-14T01:30:05.Z",
      "2025-03-14T01:30:05+0800",
      "2025-03-14T01:30:05Zjunk",
      "2025-13-14T01:30:05Z",
      "2025-02-29T01:30:05Z",
      "2025-03-14T24:00:00Z",
      "2025-03-14T01:60:05Z",
      "2025-03-14T01:30:60Z",
      "2025-03-14T01:30:05+24:00",
      "9999-03-14T01:30:05Z",
      "+025-03-14T01:30:05Z",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseRFC3339(text));
  }
  // More than nine fractional digits are read and the rest dropped.
  Result<Time> long_ = ParseRFC3339("2025-03-14T01:30:05.1234567891Z");
  ASSERT_TRUE(long_);
  // Only the first nine fraction digits count, so the tenth digit is lost.
  EXPECT_EQ(*long_, base + nanoseconds(123456789));
}

TEST(TimeFormat, LocalZoneFollowsTheZoneRules) {
  // TZ is process-wide, so its old value is saved and restored at the end; EXPECT rather than
  // ASSERT keeps the restore reachable.
  const char* old = ::getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TZ", "CST-8", 1);
  ::tzset();
  // In a POSIX TZ string the offset is given west of UTC, so CST-8 means eight hours east, 28800
  // seconds.
  EXPECT_EQ(LocalOffset(base), 8 * 3600);
  CivilTime c = InLocalZone(base + microseconds(12300));
  EXPECT_EQ(c.year, 2025);
  EXPECT_EQ(c.month, 3);
  EXPECT_EQ(c.day, 14);
  EXPECT_EQ(c.hour, 9);
  EXPECT_EQ(c.minute, 30);
  EXPECT_EQ(c.second, 5);
  EXPECT_EQ(c.nanosecond, 12300000);
  EXPECT_EQ(FormatRFC3339NanoLocal(base), "2025-03-14T09:30:05+08:00");
  if (old != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace qv
