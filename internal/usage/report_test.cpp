/*
 * Checks day keys, week starts, report building and day totals under a fixed zone installed by
 * ZoneGuard, so local-date results do not depend on the machine's time zone. Most cases use
 * modelDay, a one-row day with one call costing 0.5 USD, or 0 when unpriced. Expected counts
 * follow from which dates each period admits.
 */
#include "internal/usage/report.h"

#include <gtest/gtest.h>

#include "internal/testing/local_zone.h"

namespace qv::usage {
namespace {

using qv::testing::berlinZone;
using qv::testing::LocalTime;
using qv::testing::ZoneGuard;

// Each day built here adds exactly one call, so a report's Calls counts the admitted days.
Day modelDay(std::string date, std::string provider, std::string model, int64_t in, int64_t out,
             bool unpriced = false) {
  Day d;
  d.Date = std::move(date);
  ModelRow r;
  r.Provider = std::move(provider);
  r.Model = std::move(model);
  r.Input = in;
  r.Output = out;
  r.Calls = 1;
  r.CostUSD = unpriced ? 0 : 0.5;
  r.Unpriced = unpriced;
  d.Models.push_back(r);
  return d;
}

// 23:30 UTC on the 14th is the 15th locally. The 1969 case depends on toTimeT flooring negative
// times.
TEST(DayKeyTest, LocalCalendarDate) {
  ZoneGuard zone(berlinZone);
  struct Case {
    const char* name;
    Time t;
    std::string want;
  };
  const Case cases[] = {
      {"just before local midnight", LocalTime(2026, 3, 14, 23, 59, 59), "2026-03-14"},
      {"local midnight", LocalTime(2026, 3, 15, 0, 0, 0), "2026-03-15"},
      // 23:30 UTC on the 14th is already the 15th in Berlin.
      {"utc evening",
       Time(std::chrono::sys_days(std::chrono::year(2026) / 3 / 14)) + hours(23) + minutes(30),
       "2026-03-15"},
      {"before 1970", LocalTime(1969, 12, 31, 10), "1969-12-31"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DayKey(c.t), c.want);
  }
}

// Compares both the instant and its day key, so an offset error on the Monday shows up either way.
TEST(WeekStartTest, MondayMidnightOfTheWeek) {
  ZoneGuard zone(berlinZone);
  struct Case {
    const char* name;
    Time now;
    Time want;
  };
  const Case cases[] = {
      {"wednesday", LocalTime(2026, 3, 11, 15), LocalTime(2026, 3, 9, 0)},
      {"monday itself", LocalTime(2026, 3, 9, 0, 0, 1), LocalTime(2026, 3, 9, 0)},
      {"sunday steps back six days", LocalTime(2026, 3, 15, 23, 59), LocalTime(2026, 3, 9, 0)},
      // Summer time starts on Sunday 29 March: the Monday before is still in winter time.
      {"across the summer-time change", LocalTime(2026, 3, 29, 12), LocalTime(2026, 3, 23, 0)},
      {"across a month boundary", LocalTime(2026, 4, 2, 8), LocalTime(2026, 3, 30, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WeekStart(c.now), c.want);
    EXPECT_EQ(DayKey(WeekStart(c.now)), DayKey(c.want));
  }
}

// Seven days at one call each. On Wednesday 2026-03-11 the week admits 09..11 (3). The month
// admits 01, 09, 10 and 11 (4), leaving out 02-28 and the future 12th. RangeAll and the unknown
// period 42 admit all seven, "not-a-date" included.
TEST(BuildReportTest, PeriodBounds) {
  ZoneGuard zone(berlinZone);
  const std::vector<std::string> all = {"2026-02-28", "2026-03-01", "2026-03-09", "2026-03-10",
                                        "2026-03-11", "2026-03-12", "not-a-date"};
  std::vector<Day> days;
  for (const std::string& d : all) days.push_back(modelDay(d, "openai", "gpt", 10, 1));
  struct Case {
    const char* name;
    Time now;
    Range period;
    int64_t wantCalls;
  };
  const Case cases[] = {
      {"today", LocalTime(2026, 3, 11, 9), RangeToday, 1},
      {"week on a wednesday: monday to wednesday", LocalTime(2026, 3, 11, 9), RangeWeek, 3},
      {"week on a monday: only that monday", LocalTime(2026, 3, 9, 0, 0, 5), RangeWeek, 1},
      {"month on the first: only that day", LocalTime(2026, 3, 1, 23), RangeMonth, 1},
      {"month leaves out the future day", LocalTime(2026, 3, 11, 9), RangeMonth, 4},
      {"all includes future and odd keys", LocalTime(2026, 3, 11, 9), RangeAll, 7},
      {"unknown period acts as all", LocalTime(2026, 3, 11, 9), 42, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Report r = BuildReport(days, c.now, c.period);
    EXPECT_EQ(r.Sum.Calls, c.wantCalls);
    // Each day carries 10 input tokens, so input follows the call count.
    EXPECT_EQ(r.Sum.Input, 10 * c.wantCalls);
    // Calendar size stays seven for every period.
    EXPECT_EQ(r.Calendar.size(), all.size());  // the calendar shows every day whatever the period
  }
}

TEST(BuildReportTest, NoDays) {
  Report r = BuildReport({}, LocalTime(2026, 3, 11), RangeAll);
  EXPECT_EQ(r.Sum.Calls, 0);
  EXPECT_EQ(r.Sum.ModelUSD, 0);
  EXPECT_TRUE(r.Models.empty());
  EXPECT_TRUE(r.Speech.empty());
  EXPECT_TRUE(r.Calendar.empty());
  for (const auto& row : r.Hours) {
    for (int64_t v : row) EXPECT_EQ(v, 0);
  }
}

// "openai" and "openai:work" merge into one row: 100+50 input, 10+5 output, 2 calls, unpriced.
// Only the two priced rows (":odd" and "anthropic") add 0.5 USD each, giving 1.0.
TEST(BuildReportTest, MergesProviderSuffixesAndCountsUnpricedRowsOnce) {
  ZoneGuard zone(berlinZone);
  std::vector<Day> days = {
      modelDay("2026-03-09", "openai", "gpt", 100, 10, /*unpriced=*/true),
      modelDay("2026-03-10", "openai:work", "gpt", 50, 5, /*unpriced=*/true),
      modelDay("2026-03-10", ":odd", "gpt", 1, 1),
      modelDay("2026-03-11", "anthropic", "claude", 7, 3),
  };
  Report r = BuildReport(days, LocalTime(2026, 3, 11), RangeWeek);
  ASSERT_EQ(r.Models.size(), 3u);
  EXPECT_EQ(r.Models[0].Provider, "openai");
  EXPECT_EQ(r.Models[0].Input, 150);
  EXPECT_EQ(r.Models[0].Output, 15);
  EXPECT_EQ(r.Models[0].Calls, 2);
  EXPECT_TRUE(r.Models[0].Unpriced);
  EXPECT_EQ(r.Models[1].Provider, ":odd");  // a leading colon keeps the whole text
  EXPECT_EQ(r.Models[2].Provider, "anthropic");
  EXPECT_FALSE(r.Models[2].Unpriced);
  EXPECT_EQ(r.Sum.Unpriced, 1);  // two unpriced calls of one report row count once
  EXPECT_DOUBLE_EQ(r.Sum.ModelUSD, 1.0);
}

// The nameless asr row and the named doubao row share one key: 30+60 = 90 quantity and 1+2 = 3
// calls, unpriced from the second row. The nameless tts row becomes "seed-tts-2.0". SpeechCNY is
// 0.01+0.02+0.03+0.0026 = 0.0626.
TEST(BuildReportTest, LegacySpeechRowsTakeTheDoubaoNames) {
  ZoneGuard zone(berlinZone);
  Day d;
  d.Date = "2026-03-11";
  d.Speech = {
      {"asr", "", "", 30, 1, 0.01, false},
      {"asr", "doubao", "doubao-asr-2.0-hourly", 60, 2, 0.02, true},
      {"tts", "", "", 100, 1, 0.03, false},
      {"asr", "xfyun", "iat", 5, 1, 0.0026, false},
  };
  Report r = BuildReport({d}, LocalTime(2026, 3, 11), RangeToday);
  ASSERT_EQ(r.Speech.size(), 3u);
  EXPECT_EQ(r.Speech[0].Provider, "doubao");
  EXPECT_EQ(r.Speech[0].Model, "doubao-asr-2.0-hourly");
  EXPECT_DOUBLE_EQ(r.Speech[0].Quantity, 90);
  EXPECT_EQ(r.Speech[0].Calls, 3);
  EXPECT_TRUE(r.Speech[0].Unpriced);
  EXPECT_EQ(r.Speech[1].Model, "seed-tts-2.0");
  EXPECT_EQ(r.Speech[2].Provider, "xfyun");
  EXPECT_EQ(r.Sum.SpeechUnpriced, 1);
  EXPECT_EQ(r.Sum.Calls, 0);  // speech uses are not model calls
  EXPECT_NEAR(r.Sum.SpeechCNY, 0.0626, 1e-12);
}

// Monday 2026-03-09 lands in row 0 and Sunday 2026-03-15 in row 6. Sunday's 30 slots count only
// their first 24, which is 23 ones plus 5. The impossible date 2026-02-30 adds no hours but still
// adds its call, so the total is 3+23+5 and Calls is 3.
TEST(BuildReportTest, HoursByWeekdayAndLocalHour) {
  ZoneGuard zone(berlinZone);
  Day mon = modelDay("2026-03-09", "p", "m", 1, 1);
  mon.Hours = {1, 0, 2};
  Day sun = modelDay("2026-03-15", "p", "m", 1, 1);
  sun.Hours.assign(30, 1);  // longer than a day: only the first 24 count
  sun.Hours[23] = 5;
  Day odd = modelDay("2026-02-30", "p", "m", 1, 1);  // not a real date: no hours, rows count
  odd.Hours = {9};
  Report r = BuildReport({odd, mon, sun}, LocalTime(2026, 3, 15), RangeAll);
  EXPECT_EQ(r.Hours[0][0], 1);
  EXPECT_EQ(r.Hours[0][2], 2);
  EXPECT_EQ(r.Hours[6][0], 1);
  EXPECT_EQ(r.Hours[6][23], 5);
  int64_t total = 0;
  for (const auto& row : r.Hours) {
    for (int64_t v : row) total += v;
  }
  EXPECT_EQ(total, 3 + 23 + 5);
  EXPECT_EQ(r.Sum.Calls, 3);
}

// Tokens are 200+50+200+50 = 500, cache reads excluded, and costUSD is 0.5+0.5. The speech-only
// day has no input, so hitRate stays 0 while its CNY still counts.
TEST(DayTotalTest, Figures) {
  Day d = modelDay("2026-03-11", "p", "m", 200, 50);
  d.Models[0].CacheRead = 50;
  ModelRow second = d.Models[0];
  second.Input = 200;
  second.CacheRead = 0;
  d.Models.push_back(second);
  d.Speech = {{"tts", "x", "y", 10, 1, 0.25, false}};
  DayFigures f = DayTotal(d);
  EXPECT_EQ(f.tokens, 500);
  EXPECT_DOUBLE_EQ(f.costUSD, 1.0);
  EXPECT_DOUBLE_EQ(f.costCNY, 0.25);
  EXPECT_DOUBLE_EQ(f.hitRate, 50.0 / 400.0);

  Day speechOnly;
  speechOnly.Speech = d.Speech;
  DayFigures s = DayTotal(speechOnly);
  EXPECT_EQ(s.tokens, 0);
  EXPECT_EQ(s.costUSD, 0);
  EXPECT_EQ(s.hitRate, 0);
  EXPECT_DOUBLE_EQ(s.costCNY, 0.25);
}

}  // namespace
}  // namespace qv::usage
