/*
 * Checks the spoken-span parser in both languages against tables of texts, with their expected
 * success and value. It also covers the overflow refusal for long sums, the accepted and refused
 * forms of Chinese numerals, and how englishNumber joins tens and ones words. spokenDuration is
 * checked with both the English and the Chinese catalogs on the same durations, including
 * rounding, singular words and negative spans.
 */
#include "internal/runtimehost/utterances/durations.h"

#include <gtest/gtest.h>

#include "internal/i18n/messages.h"

namespace qv::runtimehost {
namespace {

// want is compared only when ok is true, so refused cases leave it empty.
struct spanCase {
  std::string text;
  bool ok;
  Duration want;
};

void expectSpans(const std::vector<spanCase>& cases) {
  for (const spanCase& c : cases) {
    // Labels any failure with the input text, so a failing case in the table can be found.
    SCOPED_TRACE(c.text);
    parsedDuration d = parseDuration(c.text);
    EXPECT_EQ(d.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(d.value, c.want);
    }
  }
}

TEST(ParseDuration, Chinese) {
  expectSpans({
      {"五分钟", true, minutes(5)},
      {"一个半小时", true, minutes(90)},
      {"半小时", true, minutes(30)},
      {"半个小时", true, minutes(30)},
      {"3小时20分", true, hours(3) + minutes(20)},
      {"１０分钟", true, minutes(10)},
      {"二十五秒", true, seconds(25)},
      {"十分钟", true, minutes(10)},
      {"五个分钟", true, minutes(5)},
      {"两个钟头", true, hours(2)},
      {"九十九秒钟", true, seconds(99)},
      {" 1 分 30 秒 ", true, seconds(90)},
      {"100000秒", true, seconds(100000)},
      {"100001秒", false, {}},
      {"一小时半", false, {}},
      {"两分半", false, {}},
      {"五", false, {}},
      {"一百分钟", false, {}},
      {"0分钟", false, {}},
      {"零分钟", false, {}},
      {"半半小时", false, {}},
      {"半3分钟", false, {}},
      {"3半分钟", true, minutes(3) + seconds(30)},
      {"三五分钟", false, {}},
      {"分钟", false, {}},
      {"5分钟后", false, {}},
      {"", false, {}},
  });
}

TEST(ParseDuration, English) {
  expectSpans({
      {"five minutes", true, minutes(5)},
      {"5 mins", true, minutes(5)},
      {"twenty-five minutes", true, minutes(25)},
      {"twenty five minutes", true, minutes(25)},
      {"an hour and a half", true, minutes(90)},
      {"one and a half hours", true, minutes(90)},
      {"two hours and a half", true, minutes(150)},
      {"half an hour", true, minutes(30)},
      {"1 hour 30 minutes", true, minutes(90)},
      {"2 minutes and 30 seconds", true, seconds(150)},
      {"A Minute", true, minutes(1)},
      {"+5 secs", true, seconds(5)},
      {"100000 seconds", true, seconds(100000)},
      {"100001 seconds", false, {}},
      {"99999999999999999999999 seconds", false, {}},
      {"-5 seconds", true, seconds(5)},  // a hyphen is a space
      {"5 minutes from now", false, {}},
      {"a hundred minutes", false, {}},
      {"zero minutes", false, {}},
      {"0 seconds", false, {}},
      {"5", false, {}},
      {"an hour and a half and a half", false, {}},
      {"1 hour and", false, {}},
      {"half a", false, {}},
      {"twenty eleven minutes", false, {}},
      {"minutes", false, {}},
  });
}

// Many large parts must not wrap around: a span that does not fit is no span.
TEST(ParseDuration, SumsThatDoNotFitAreNoSpan) {
  // Each part alone, 100000 hours, is within the number limit. 40 of them make 4,000,000 hours,
  // beyond the roughly 2.56 million hours an int64 nanosecond count holds, so only addTo can
  // refuse them.
  std::string zh, en;
  for (int i = 0; i < 40; ++i) {
    zh += "100000小时";
    en += "100000 hours ";
  }
  EXPECT_FALSE(parseDuration(zh).ok);
  EXPECT_FALSE(parseDuration(en).ok);
}

TEST(ChineseNumber, Forms) {
  struct Case {
    std::u32string text;
    bool ok;
    int64_t want;
  };
  const Case cases[] = {
      {U"十", true, 10},     {U"十二", true, 12},   {U"二十", true, 20},     {U"两十", true, 20},
      {U"二十五", true, 25}, {U"九十九", true, 99}, {U"零", true, 0},        {U"两", true, 2},
      {U"零十", false, 0},   {U"十零", false, 0},   {U"三十三十", false, 0}, {U"二五", false, 0},
      {U"一二十", false, 0}, {U"十二三", false, 0},
  };
  for (const Case& c : cases) {
    parsedNumber n = chineseNumber(c.text);
    // The expected value is streamed into the message to tell failing cases apart.
    EXPECT_EQ(n.ok, c.ok) << c.want;
    if (c.ok) {
      EXPECT_EQ(n.value, c.want);
    }
  }
}

TEST(EnglishNumber, ReadsTensWithOnes) {
  // At index 0, "zero" must not join "twenty". At index 2, "five" joins "twenty". At index 4,
  // "eleven" must not join, and index 6 is past the end.
  std::vector<std::string> w = {"twenty", "zero", "twenty", "five", "twenty", "eleven"};
  parsedNumber a = englishNumber(w, 0);
  EXPECT_EQ(a.value, 20);
  EXPECT_EQ(a.next, 1u);
  parsedNumber b = englishNumber(w, 2);
  EXPECT_EQ(b.value, 25);
  EXPECT_EQ(b.next, 4u);
  parsedNumber c = englishNumber(w, 4);
  EXPECT_EQ(c.value, 20);
  EXPECT_EQ(c.next, 5u);
  EXPECT_FALSE(englishNumber(w, 6).ok);
}

TEST(SpokenDuration, BothLanguages) {
  struct Case {
    Duration d;
    std::string en, zh;
  };
  // 59.6 s rounds up to one whole minute and takes the singular word. 499 ms rounds to zero, and
  // −30 s stays negative, so both give "".
  const Case cases[] = {
      {seconds(5400), "1 hour 30 minutes", "1 小时 30 分钟"},
      {seconds(7205), "2 hours 5 seconds", "2 小时 5 秒"},
      {milliseconds(59600), "1 minute", "1 分钟"},
      {milliseconds(1500), "2 seconds", "2 秒"},
      {milliseconds(499), "", ""},
      {hours(24), "24 hours", "24 小时"},
      {seconds(-30), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.en);
    EXPECT_EQ(spokenDuration(c.d, i18n::En().Local), c.en);
    EXPECT_EQ(spokenDuration(c.d, i18n::Zh().Local), c.zh);
  }
}

}  // namespace
}  // namespace qv::runtimehost
