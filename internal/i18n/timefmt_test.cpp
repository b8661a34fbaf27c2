/*
 * Tests FormatTime against each language's History layouts at afternoon, evening, midnight and
 * noon. It also covers the remaining layout tokens, out-of-range fields, the Local month and
 * weekday names and the usage-page comma lists. A last test runs Sprintf over the spoken date,
 * time and memory-status formats. The at helper builds a std::tm from calendar numbers, so the
 * cases read as dates.
 */
#include "internal/i18n/timefmt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/gofmt.h"

namespace qv::i18n {
namespace {

// Takes a full year and a 1-based month and stores them as tm_year and tm_mon offsets; tm_sec
// stays 0 and tm_wday defaults to 0 (Sunday).
std::tm at(int year, int month, int day, int hour, int minute, int wday = 0) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_wday = wday;
  return t;
}

TEST(FormatTimeTest, HistoryLayoutsPrintTheirExamples) {
  struct Case {
    const char *name;
    const Messages &m;
    std::tm t;
    std::string day, dayYear, clock;
  };
  // Midnight and noon exercise hour12: hour 0 prints "12:05 AM", hour 12 prints "12:30 PM", and
  // the Chinese 24-hour layout pads hour 0 to "00".
  const Case cases[] = {
      {"en afternoon", En(), at(2025, 3, 7, 15, 4), "Mar 7", "Mar 7, 2025", "3:04 PM"},
      {"zh afternoon", Zh(), at(2025, 3, 7, 15, 4), "3月7日", "2025年3月7日", "15:04"},
      {"en evening", En(), at(2024, 12, 25, 21, 5), "Dec 25", "Dec 25, 2024", "9:05 PM"},
      {"zh evening", Zh(), at(2024, 12, 25, 21, 5), "12月25日", "2024年12月25日", "21:05"},
      {"en just after midnight", En(), at(2025, 1, 1, 0, 5), "Jan 1", "Jan 1, 2025", "12:05 AM"},
      {"zh just after midnight", Zh(), at(2025, 1, 1, 0, 5), "1月1日", "2025年1月1日", "00:05"},
      {"en noon", En(), at(2025, 10, 31, 12, 30), "Oct 31", "Oct 31, 2025", "12:30 PM"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatTime(c.m.History.DayFormat, c.t), c.day);
    EXPECT_EQ(FormatTime(c.m.History.DayFormatYear, c.t), c.dayYear);
    EXPECT_EQ(FormatTime(c.m.History.ClockFormat, c.t), c.clock);
  }
}

TEST(FormatTimeTest, OtherLayoutElementsAndOutOfRangeFields) {
  // With tm_wday 1 and tm_sec 5 this is the reference time itself, so each layout element prints
  // its own sample back; "_2" pads day 2 with a space.
  std::tm t = at(2006, 1, 2, 15, 4, 1);
  t.tm_sec = 5;
  EXPECT_EQ(FormatTime("Monday, January 02 2006 03:04:05 pm (Mon _2 06)", t),
            "Monday, January 02 2006 03:04:05 pm (Mon  2 06)");
  // Month 13 becomes tm_mon 12 and weekday 9, both outside the tables, so those names print empty
  // while the numeric fields print as given: 13/40 25:61.
  std::tm bad = at(2025, 13, 40, 25, 61, 9);
  EXPECT_EQ(FormatTime("Jan|Monday|1/2 15:04", bad), "||13/40 25:61");
}

TEST(NamesTest, MonthAndWeekdayNames) {
  EXPECT_EQ(MonthName(En().Local, 3), "March");
  EXPECT_EQ(MonthName(Zh().Local, 3), "3 月");
  EXPECT_EQ(MonthName(Zh().Local, 12), "12 月");
  EXPECT_EQ(WeekdayName(En().Local, 0), "Sunday");
  EXPECT_EQ(WeekdayName(Zh().Local, 1), "星期一");
  EXPECT_EQ(WeekdayName(Zh().Local, 6), "星期六");
  // 0 is out of range here although tm_mon 0 is January, because MonthName counts from 1.
  for (int bad : {-1, 0, 13}) EXPECT_EQ(MonthName(En().Local, bad), "") << bad;
  for (int bad : {-1, 7}) EXPECT_EQ(WeekdayName(En().Local, bad), "") << bad;
}

TEST(SplitListTest, UsageListsSplitIntoWeekdaysAndMonths) {
  for (const Messages *m : {&En(), &Zh()}) {
    auto days = SplitList(m->Settings.UsageWeekdays);
    auto months = SplitList(m->Settings.UsageMonths);
    ASSERT_EQ(days.size(), 7u);
    ASSERT_EQ(months.size(), 12u);
    for (auto d : days) EXPECT_FALSE(d.empty());
    for (auto mo : months) EXPECT_FALSE(mo.empty());
  }
  EXPECT_EQ(SplitList(En().Settings.UsageWeekdays).front(), "Mon");
  EXPECT_EQ(SplitList(Zh().Settings.UsageWeekdays).back(), "日");
  EXPECT_EQ(SplitList(Zh().Settings.UsageMonths)[9], "10月");
  // Empty items are kept, so the non-empty checks above catch a doubled comma in a catalog list.
  EXPECT_EQ(SplitList("a,,b"), (std::vector<std::string_view>{"a", "", "b"}));
}

TEST(SpokenFormatsTest, DateTimeAndMemoryStatusReadAsExamples) {
  struct Case {
    const char *name;
    const Messages &m;
    std::string date, time, memory;
  };
  const Case cases[] = {
      {"en", En(), "Today is Monday, March 4", "It's 3:04 p.m.",
       "Remembered 12 preferences and facts; 30 records in the last 7 days."},
      {"zh", Zh(), "今天是3 月 4 日，星期一", "现在是下午 3 点 4 分",
       "记住 12 条偏好与事实；近 7 天 30 条记录。"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const LocalText &l = c.m.Local;
    // Month name, day and weekday go in the same order for both languages; each DateFmt arranges
    // them itself.
    EXPECT_EQ(Sprintf(l.DateFmt, MonthName(l, 3), 4, WeekdayName(l, 1)), c.date);
    EXPECT_EQ(Sprintf(l.TimeFmt, l.Afternoon, 3, 4), c.time);
    EXPECT_EQ(Sprintf(c.m.Settings.MemoryStatusCountFmt, 12, 7, 30), c.memory);
  }
}

}  // namespace
}  // namespace qv::i18n
