/*
 * Checks Quote, QuoteRune, FormatDuration, Sprintf, Errorf and Cat against fixed expected texts.
 * Each table test builds an array of cases and compares them in a loop. The loop sets a
 * SCOPED_TRACE with the expected text, so a failure names its case. The two sentinels are the
 * error arguments: their texts appear in the Sprintf output, and the Errorf test checks whether Is
 * still finds them through the returned error.
 */
#include "internal/base/gofmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv {
namespace {

// Both are constinit, so their texts "test: a" and "test: b" exist before any test runs; they show
// up verbatim in the expected Sprintf and Errorf texts.
inline constinit const Sentinel errFmtA{"test: a"};
inline constinit const Sentinel errFmtB{"test: b"};

// Expected texts are what Go's strconv.Quote prints.
TEST(GoFormat, Quote) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\"\\'", R"("\"\\'")"},
      {"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x98\x80",
       "\"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x98\x80\""},
      {"\xff", R"("\xff")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},
      {"\xc2\xa0", R"("\u00a0")"},      // no-break space
      {"\xc2\x85", R"("\u0085")"},      // next line
      {"\xc2\xad", R"("\u00ad")"},      // soft hyphen
      {"\xe2\x80\x8b", R"("\u200b")"},  // zero width space
      {"\xe2\x80\xa8", R"("\u2028")"},  // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},  // byte order mark
      {"\xee\x80\x80", R"("\ue000")"},  // private use
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
  };
  for (const Case& c : cases) {
    // Tracing the expected text rather than an index makes a failing row identifiable.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  EXPECT_EQ(QuoteRune('"'), R"('"')");
  EXPECT_EQ(QuoteRune('\n'), R"('\n')");
  // Surrogate code points are replaced with RuneError before quoting, so the expected text holds
  // the replacement character's bytes.
  EXPECT_EQ(QuoteRune(0xD800), "'\xef\xbf\xbd'");
}

// Expected texts are what Go's time.Duration.String prints.
TEST(GoFormat, FormatDuration) {
  struct Case {
    Duration in;
    const char* want;
  };
  // The int64 extremes check that the magnitude is taken in unsigned arithmetic: the minimum's
  // magnitude does not fit in int64, yet it must print ending in ...808.
  const Case cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {microseconds(1), "1\xc2\xb5s"},
      {nanoseconds(1500), "1.5\xc2\xb5s"},
      {microseconds(1200), "1.2ms"},
      {milliseconds(300), "300ms"},
      {seconds(2), "2s"},
      {milliseconds(1500), "1.5s"},
      {nanoseconds(1'000'000'001), "1.000000001s"},
      {seconds(90), "1m30s"},
      {minutes(1), "1m0s"},
      {hours(1), "1h0m0s"},
      {hours(1) + minutes(1) + milliseconds(1500), "1h1m1.5s"},
      {hours(100), "100h0m0s"},
      {seconds(-2), "-2s"},
      {milliseconds(-1), "-1ms"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.in), c.want);
  }
}

// Expected texts are what Go's fmt.Sprintf prints for the same arguments.
TEST(GoFormat, Sprintf) {
  struct Case {
    std::string got;
    std::string want;
  };
  // A vector of strings, so %v and %q are exercised on a list argument as well as on single
  // values.
  const std::vector<std::string> list = {"a", "b c"};
  const double inf = std::numeric_limits<double>::infinity();
  // Each got text is computed while the array is built, so every Sprintf call runs even if an
  // earlier comparison fails.
  const Case cases[] = {
      {Sprintf("%s has %d items", "box", 3), "box has 3 items"},
      {Sprintf("no verbs"), "no verbs"},
      {Sprintf("100%%"), "100%"},
      // explicit indexes
      {Sprintf("%[2]s %[1]s", "a", std::string("b")), "b a"},
      {Sprintf("%[2]d %d", 1, 2, 3), "2 3"},
      {Sprintf("%[1]d %[1]x %[1]q", 65), "65 41 'A'"},
      {Sprintf("%[3]d", 1, 2), "%!d(BADINDEX)"},
      {Sprintf("%[0]d", 1), "%!d(BADINDEX)"},
      {Sprintf("%[x]d", 1), "%!d(BADINDEX)"},
      // mistakes
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%d", true), "%!d(bool=true)"},
      {Sprintf("%t", 1.5), "%!t(float64=1.5)"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%s and %s", "a"), "a and %!s(MISSING)"},
      {Sprintf("%d", 1, 2), "1%!(EXTRA int=2)"},
      {Sprintf("%d %s", 1, "a", "b", 2.5), "1 a%!(EXTRA string=b, float64=2.5)"},
      {Sprintf("%"), "%!(NOVERB)"},
      {Sprintf("%!"), "%!!(MISSING)"},
      {Sprintf("%z", 3), "%!z(int=3)"},
      {Sprintf("%*d", "x", 1), "%!(BADWIDTH)1"},
      // integers
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%x %X %#x %o %#o %b %08b", 255, 255, 255, 8, 8, 5, 5),
       "ff FF 0xff 10 010 101 00000101"},
      {Sprintf("%+d % d %x", 5, 5, -255), "+5  5 -ff"},
      {Sprintf("%.3d|%.0d|", 7, 0), "007||"},
      {Sprintf("%d %d", std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max()),
       "-9223372036854775808 18446744073709551615"},
      {Sprintf("%*d|%-*d|", 5, 42, 4, 7), "   42|7   |"},
      {Sprintf("%c%c %U %#U", 65, U'\u4e16', 0x1F600, 0x4E16),
       "A\xe4\xb8\x96 U+1F600 U+4E16 '\xe4\xb8\x96'"},
      {Sprintf("%v %q %c", 'x', 'x', 'x'), "120 'x' x"},
      // floats
      {Sprintf("%.2f %.0f %.0f %f", 3.14159, 2.5, 3.5, 1.0), "3.14 2 4 1.000000"},
      {Sprintf("%v %v %v %v %v", 1.0, 0.1, 1e6, 1e-5, 123456.0), "1 0.1 1e+06 1e-05 123456"},
      {Sprintf("%v %v", 1234567.0, 0.0001), "1.234567e+06 0.0001"},
      {Sprintf("%e %E %.1e %+.1e", 1234.5678, 1234.5678, 0.0, 12345.0),
       "1.234568e+03 1.234568E+03 0.0e+00 +1.2e+04"},
      {Sprintf("%g %.3g %.3g %G", 100000.0, 1234.0, 1.0, 1e-7), "100000 1.23e+03 1 1E-07"},
      {Sprintf("%8.3f|%-8.3f|%08.3f|%+.1f", 3.14159, 3.14159, -3.14159, 2.0),
       "   3.142|3.142   |-003.142|+2.0"},
      {Sprintf("%v %v %v %5.1f|%05v", -0.0, std::nan(""), inf, -inf, inf),
       "-0 NaN +Inf  -Inf| +Inf"},
      {Sprintf("%v %v", 0.1f, 1e21), "0.1 1e+21"},
      {Sprintf("%.1f %.2f", 0.05, 12.5), "0.1 12.50"},
      // strings
      {Sprintf("%5s|%-5s|%.2s|%5.1s|", "ab", "ab", "h\xc3\xa9llo", "xyz"),
       "   ab|ab   |h\xc3\xa9|    x|"},
      {Sprintf("%q", "a\"b\n\xff"), R"("a\"b\n\xff")"},
      {Sprintf("%x %X % x %#x", "hi", "hi", "hi", "hi"), "6869 6869 68 69 0x6869"},
      {Sprintf("%v %s", std::string_view("sv"), std::string("str")), "sv str"},
      {Sprintf("%t %v", true, false), "true false"},
      // errors, durations, lists
      {Sprintf("%v|%s|%w|%q", Error(errFmtA), Error(errFmtA), Error(errFmtA), Error(errFmtA)),
       "test: a|test: a|test: a|\"test: a\""},
      {Sprintf("%v %d", Error(), Error()), "<nil> %!d(<nil>)"},
      {Sprintf("%v %s %d", milliseconds(1500), seconds(90), seconds(2)), "1.5s 1m30s 2000000000"},
      {Sprintf("%v %q %d", list, list, std::vector<int>{1, 2}), R"([a b c] ["a" "b c"] [1 2])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

// Only %w makes an argument a cause that Is can find; %v and %[n]v only copy its text.
TEST(GoFormat, ErrorfKeepsWrappedCauses) {
  Error one = Errorf("settings: read %s: %w", "/p", Error(errFmtA));
  EXPECT_EQ(one.Text(), "settings: read /p: test: a");
  EXPECT_TRUE(Is(one, errFmtA));
  // The %[1]v reuses the first argument for display only; errFmtA is still a cause through the
  // first %w, and errFmtB through the second %w.
  Error two = Errorf("%w; %[1]v and %w", Error(errFmtA), Error(errFmtB));
  EXPECT_TRUE(Is(two, errFmtA));
  EXPECT_TRUE(Is(two, errFmtB));
  Error shown = Errorf("only shown: %v", Error(errFmtA));
  EXPECT_EQ(shown.Text(), "only shown: test: a");
  EXPECT_FALSE(Is(shown, errFmtA)) << "%v shows a cause without wrapping it";
  // A null error passed to %w yields no cause that matches a sentinel.
  EXPECT_FALSE(Is(Errorf("%w", Error()), errFmtA));
}

TEST(GoFormat, Cat) {
  // The ',' char is appended as a character rather than as the number 44, and seconds(2) goes
  // through AppendValue, giving "2s".
  EXPECT_EQ(Cat("n=", 3, " ok=", true, " f=", 1.5, ',', std::string("s"), " d=", seconds(2)),
            "n=3 ok=true f=1.5,s d=2s");
  EXPECT_EQ(Cat(), "");
  // Values are joined with no separator: "-7", "8" and "1e+21" give "-781e+21".
  EXPECT_EQ(Cat(-7, uint64_t{8}, 1e21), "-781e+21");
}

}  // namespace
}  // namespace qv
