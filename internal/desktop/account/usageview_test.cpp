// The usage page's figures: the formats' worked examples, cards, model and speech lines, the rate
// line, the calendar in a pinned time zone and the heat shades.

#include "internal/desktop/account/usageview.h"

#include <gtest/gtest.h>

#include "internal/base/timefmt.h"
#include "internal/testing/local_zone.h"

namespace qv::desktop {
namespace {

using i18n::En;

using qv::testing::ZoneGuard;

// Fails the current test when the string does not parse, then returns a default Time so the test
// can go on.
Time At(std::string_view rfc3339) {
  Result<Time> t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : Time{};
}

TEST(UsageFigures, WorkedExamples) {
  struct Case {
    std::string got, want;
  };
  usage::Rate rate{7.2, "2026-03-13", {}};
  // Counts switch to K at 10,000 and drop a trailing ".0", and rounding can reach 1000K or 1000M
  // before the next unit; billions keep two decimals. Exact counts are grouped only when
  // non-negative. Money shows two decimals from 1 up, three below 1 and four below 0.01, keeping
  // three when 0.9995 rounds to 1.000. Percent reads a dash at zero or below. Durations step from
  // seconds to rounded minutes to hours.
  const Case cases[] = {
      {formatCount(7), "7"},
      {formatCount(9999), "9,999"},
      {formatCount(10000), "10K"},
      {formatCount(10050), "10.1K"},
      {formatCount(12345), "12.3K"},
      {formatCount(999949), "999.9K"},
      {formatCount(999950), "1000K"},
      {formatCount(1000000), "1M"},
      {formatCount(1250000), "1.2M"},
      {formatCount(1350000), "1.4M"},
      {formatCount(999999999), "1000M"},
      {formatCount(1000000000), "1B"},
      {formatCount(1234567890), "1.23B"},
      {formatCount(1005000000), "1B"},
      {formatExact(0), "0"},
      {formatExact(1234), "1,234"},
      {formatExact(1234567), "1,234,567"},
      {formatExact(-1234), "-1234"},
      {formatExact(123), "123"},
      {formatExact(123456), "123,456"},
      {formatMoney("$", 0), "$0.00"},
      {formatMoney("$", 1), "$1.00"},
      {formatMoney("$", 12.345), "$12.35"},
      {formatMoney("$", 1234.5678), "$1234.57"},
      {formatMoney("$", 0.999), "$0.999"},
      {formatMoney("$", 0.9995), "$1.000"},
      {formatMoney("$", 0.0123), "$0.012"},
      {formatMoney("$", 0.0099), "$0.0099"},
      {formatMoney("$", 0.00004), "$0.0000"},
      {formatMoney("$", -2.5), "$-2.50"},
      {formatMoney("¥", -0.5), "¥-0.500"},
      {formatPercent(0), "—"},
      {formatPercent(-1), "—"},
      {formatPercent(0.0004), "0.0%"},
      {formatPercent(0.0005), "0.1%"},
      {formatPercent(0.25), "25.0%"},
      {formatPercent(0.4567), "45.7%"},
      {formatPercent(0.99949), "99.9%"},
      {formatPercent(0.9995), "100%"},
      {humanDuration(45, En()), "45 s"},
      {humanDuration(59.5, En()), "60 s"},
      {humanDuration(60, En()), "1 min"},
      {humanDuration(90, En()), "2 min"},
      {humanDuration(150, En()), "2 min"},
      {humanDuration(3599, En()), "60 min"},
      {humanDuration(3600, En()), "1.00 h"},
      {humanDuration(5400, En()), "1.50 h"},
      {trimZero(2, 1.5), "1.5"},
      {trimZero(1, 3.0), "3"},
      {speechNote({{"asr", "", "", 90}, {"tts", "", "", 1234.7}}, En()), "2 min · 1,234 chars"},
      {speechNote({{"other", "p", "m", 90}}, En()), "—"},
      {speechNote({}, En()), "—"},
      {modelMoney(rate, true, "cny", 0.5), "¥3.60"},
      {speechMoney(rate, true, "usd", 1.44), "$0.200"},
      {modelMoney(rate, true, "usd", 0.5), "$0.500"},
      {speechMoney(rate, true, "cny", 1.44), "¥1.44"},
      {modelMoney(rate, false, "cny", 0.5), "$0.500"},
      {speechMoney(rate, false, "usd", 1.44), "¥1.44"},
  };
  // Model money is dollars times the rate and speech money is yuan divided by it (1.44 ÷ 7.2 =
  // $0.200). Without a rate, each stays in its own currency whatever is asked for. The index in
  // the message names a failing case.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

// Each case expects the same six cards in a fixed order. In the busy case the hit rate is 5,000 ÷
// 20,000 = 25.0%, the average output is 1,001 ÷ 2 = 500.5, shown as 501, and speech is 1.44 yuan ÷
// 7.2 = $0.200.
TEST(UsageFigures, CardsNotesAndWarnings) {
  usage::Rate rate{7.2, "2026-03-13", {}};
  struct Case {
    const char* name;
    usage::Sum sum;
    std::vector<usage::SpeechRow> speech;
    bool known;
    std::string currency;
    std::vector<usageCard> want;
  };
  // For unpriced models only the cost card sets its warning flag, and its note gives the unpriced
  // count. Unpriced speech reads Unpriced when its cost is zero; with a cost it shows the money,
  // in yuan when the rate is unknown.
  const Case cases[] = {
      {"empty",
       {},
       {},
       true,
       "cny",
       {{"Input", "0", "0", false},
        {"Output", "0", "0", false},
        {"Cache read", "0", "", false},
        {"Calls", "0", "", false},
        {"Estimated cost", "¥0.00", "from the built-in price list", false},
        {"Speech", "¥0.00", "—", false}}},
      {"busy, rounded average and hit rate",
       {.Input = 20000,
        .Output = 1001,
        .CacheRead = 5000,
        .Calls = 2,
        .ModelUSD = 0.5,
        .SpeechCNY = 1.44},
       {{"asr", "x", "y", 90, 1, 1.44, false}},
       true,
       "usd",
       {{"Input", "20K", "20,000", false},
        {"Output", "1,001", "1,001", false},
        {"Cache read", "5,000", "25.0% hit", false},
        {"Calls", "2", "avg 501 out", false},
        {"Estimated cost", "$0.500", "from the built-in price list", false},
        {"Speech", "$0.200", "2 min", false}}},
      {"unpriced models warn; unpriced speech without cost reads unpriced",
       {.Output = 1000, .Calls = 3, .Unpriced = 2, .SpeechUnpriced = 1},
       {{"tts", "", "", 10, 1, 0, true}},
       false,
       "cny",
       {{"Input", "0", "0", false},
        {"Output", "1,000", "1,000", false},
        {"Cache read", "0", "", false},
        {"Calls", "3", "avg 333 out", false},
        {"Estimated cost", "$0.00", "2 more models are unpriced", true},
        {"Speech", "Unpriced", "10 chars", false}}},
      {"unpriced speech with a cost shows the money",
       {.SpeechCNY = 2, .SpeechUnpriced = 1},
       {},
       false,
       "usd",
       {{"Input", "0", "0", false},
        {"Output", "0", "0", false},
        {"Cache read", "0", "", false},
        {"Calls", "0", "", false},
        {"Estimated cost", "$0.00", "from the built-in price list", false},
        {"Speech", "¥2.00", "—", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    usage::Report rep;
    rep.Sum = c.sum;
    rep.Speech = c.speech;
    std::vector<usageCard> got = usageCards(rate, c.known, c.currency, rep, En());
    // The size is asserted first so the loop can index want by got's positions.
    ASSERT_EQ(got.size(), 6u);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], c.want[i])
          << "card " << i << ": " << got[i].Label << " " << got[i].Value << " / " << got[i].Note;
    }
  }
}

// Lines are ordered dearest first, unpriced or not. Among the three at 0.5 dollars the larger
// usage leads, and the two equal ones keep their report order. An unpriced line shows a dash for
// cost; the appended total takes its figures from rep.Sum and is the only line with its last flag
// set.
TEST(UsageFigures, ModelLinesSortStablyAndTotalEverything) {
  usage::Report rep;
  rep.Models = {
      {"a", "cheap", 100, 100, 0, 0, 1, 0.01, false},
      {"b", "tie-small", 10, 10, 0, 0, 1, 0.5, false},
      {"c", "tie-big", 1000, 1000, 0, 0, 1, 0.5, false},
      {"d", "tie-big-later", 1000, 1000, 0, 0, 1, 0.5, false},
      {"e", "unpriced", 50000, 0, 0, 0, 4, 2.0, true},
  };
  rep.Sum.Input = 52110;
  rep.Sum.Output = 2110;
  rep.Sum.Calls = 8;
  rep.Sum.ModelUSD = 3.51;
  // The rate is default-built and marked unknown, so the total's cost stays in dollars ($3.51)
  // although yuan is asked for.
  std::vector<usageModelLine> lines = usageModelLines({}, false, "cny", rep, En());
  std::vector<std::string> names;
  for (const auto& l : lines) names.push_back(l.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"e / unpriced", "c / tie-big", "d / tie-big-later",
                                             "b / tie-small", "a / cheap", "Total"}));
  EXPECT_EQ(lines[0], (usageModelLine{"e / unpriced", "50K", "0", "—", "4", true, false}));
  EXPECT_EQ(lines.back(), (usageModelLine{"Total", "52.1K", "2,110", "$3.51", "8", false, true}));
  EXPECT_EQ(rep.Models[0].Model, "cheap") << "the report itself is never reordered";
}

// A provider with no model leaves the label bare ("Synthesis"), and an unknown kind reads as
// Recognition. 1,234.9 characters show as 1,234, and one yuan at 7.2 is $0.139.
TEST(UsageFigures, SpeechLinesAndRateLine) {
  usage::Rate rate{7.2, "2026-03-13", {}};
  usage::Report rep;
  rep.Speech = {
      {"asr", "aliyun", "paraformer", 150, 1, 0.72, false},
      {"tts", "aliyun", "", 1234.9, 1, 0, true},
      {"odd", "", "", 3600, 1, 1, true},
  };
  std::vector<usageSpeechLine> got = usageSpeechLines(rate, true, "usd", rep, En());
  std::vector<usageSpeechLine> want = {
      {"Recognition · aliyun / paraformer", "2 min", "$0.100"},
      {"Synthesis", "1,234 chars", "Unpriced"},
      {"Recognition", "1.00 h", "$0.139"},
  };
  EXPECT_EQ(got, want);

  // The third argument marks a failed refresh. Without a known rate the line reads as no rate at
  // all; with one, it names the rate and date still in use.
  EXPECT_EQ(rateLine(rate, false, true, En()),
            "No exchange rate; amounts stay in their own currency");
  EXPECT_EQ(rateLine(rate, true, false, En()), "1 USD = 7.2000 CNY · 2026-03-13");
  EXPECT_EQ(rateLine(rate, true, true, En()),
            "The exchange rate could not be refreshed; using 7.2000 from 2026-03-13");
}

// In Shanghai the current week starts Monday 2026-03-09, and the first cell is 38 weeks (266 days)
// earlier, giving 39 weeks of 273 cells.
TEST(UsageFigures, CalendarValuesInAPinnedZone) {
  ZoneGuard zone("Asia/Shanghai");
  // Wednesday 2026-03-11, 01:30 in Shanghai (still Tuesday in UTC).
  Time now = At("2026-03-11T01:30:00+08:00");
  EXPECT_EQ(calendarStart(now), At("2025-06-16T00:00:00+08:00"));
  usage::Rate rate{7.0, "d", {}};
  std::vector<usage::Day> days = {
      {"2025-06-16", {{"p", "m", 100, 50, 25, 0, 1, 1.0, false}}, {}, {}},  // first cell
      {"2026-03-10", {{"p", "m", 10, 0, 10, 0, 1, 0, false}}, {}, {}},      // yesterday
      {"2026-03-11", {}, {{"asr", "", "", 60, 1, 14, false}}, {}},          // today, speech only
      {"2025-06-15", {{"p", "m", 5, 5, 0, 0, 1, 0, false}}, {}, {}},        // before the start
      {"2026-03-10", {{"p", "m", 40, 0, 10, 0, 1, 0, false}}, {}, {}},      // later entry wins
  };
  struct Case {
    int metric;
    bool known;
    const char* currency;
    double first, yesterday, today;
  };
  // Usage is input plus output (100 + 50 = 150), and the hit rate is cache reads over input (25 ÷
  // 100, and 10 ÷ 40 from yesterday's later entry). At rate 7 the first day's dollar becomes 7
  // yuan and today's 14 yuan become 2 dollars. With no rate the dollar counts as 1 and speech
  // counts nothing. Speech adds nothing to usage or hit rate.
  const Case cases[] = {
      {metricUsage, true, "cny", 150, 40, 0}, {metricHitRate, true, "cny", 0.25, 0.25, 0},
      {metricCost, true, "cny", 7, 0, 14},    {metricCost, true, "usd", 1, 0, 2},
      {metricCost, false, "cny", 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "metric " << c.metric << " known " << c.known << " " << c.currency);
    std::vector<double> v = calendarValues(days, now, c.metric, rate, c.known, c.currency);
    ASSERT_EQ(v.size(), 273u);
    // Week 38 is the current one: Tuesday is index 38 × 7 + 1, Wednesday + 2.
    EXPECT_DOUBLE_EQ(v[0], c.first);
    EXPECT_DOUBLE_EQ(v[38 * 7 + 1], c.yesterday);
    EXPECT_DOUBLE_EQ(v[38 * 7 + 2], c.today);
    double rest = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      if (i != 0 && i != 38 * 7 + 1 && i != 38 * 7 + 2) rest += v[i];
    }
    EXPECT_EQ(rest, 0) << "days outside the calendar count nothing";
  }
}

TEST(UsageFigures, CalendarAcrossAClockChange) {
  // 2026-03-29 is the start of summer time in Berlin: day keys still step one day at a time.
  ZoneGuard zone("Europe/Berlin");
  Time now = At("2026-03-30T00:30:00+02:00");  // Monday, just after midnight
  std::vector<usage::Day> days;
  for (const char* d : {"2026-03-28", "2026-03-29", "2026-03-30"}) {
    days.push_back({d, {{"p", "m", 1, 0, 0, 0, 1, 0, false}}, {}, {}});
  }
  std::vector<double> v = calendarValues(days, now, metricUsage, {}, false, "cny");
  EXPECT_EQ(v[37 * 7 + 5], 1);  // Saturday of last week
  EXPECT_EQ(v[37 * 7 + 6], 1);  // Sunday, the short day
  EXPECT_EQ(v[38 * 7 + 0], 1);  // today
}

TEST(UsageFigures, HeatShades) {
  struct Case {
    double value;
    int scale;
    double largest;
    int want;
  };
  // On the relative scale the cases fit ceil(5 × value ÷ largest), capped at 5, so 2 of 10 gives 1
  // and 2.001 gives 2. The absolute scale uses the value itself as the fraction: 0.5 gives 3, and
  // 3 is capped at 5. Non-positive values give 0, as does a relative largest of zero.
  const Case cases[] = {
      {0, heatRelative, 10, 0}, {-1, heatRelative, 10, 0},    {10, heatRelative, 10, 5},
      {2, heatRelative, 10, 1}, {2.001, heatRelative, 10, 2}, {0.0001, heatRelative, 10, 1},
      {5, heatRelative, 0, 0},  {0, heatAbsolute, 0, 0},      {0.5, heatAbsolute, 0, 3},
      {1, heatAbsolute, 0, 5},  {0.01, heatAbsolute, 0, 1},   {3, heatAbsolute, 0, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(heatShade(c.value, c.scale, c.largest), c.want)
        << c.value << " scale " << c.scale << " of " << c.largest;
  }
  // Shade 0 takes the divider colour and shade n takes the palette's heat[n − 1].
  instrumentPalette pal = palette(true, "blue");
  EXPECT_EQ(heatColour(0, pal), pal.divider);
  EXPECT_EQ(heatColour(1, pal), pal.heat[0]);
  EXPECT_EQ(heatColour(5, pal), pal.heat[4]);
}

// An empty code maps to empty text, and any unlisted code falls back to the corrupt-record
// message.
TEST(UsageFigures, ProblemTexts) {
  struct Case {
    const char* code;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"write", "Usage could not be written to disk"},
      {"locked", "Another window is writing usage; this run will not be saved"},
      {"too-large", "The usage record is too large to read; this run will not be saved"},
      {"unreadable", "The usage record could not be opened; this run will not be saved"},
      {"corrupt", "The usage record was corrupt; the old file was kept aside"},
      {"something-new", "The usage record was corrupt; the old file was kept aside"},
  };
  for (const Case& c : cases) EXPECT_EQ(usageProblemText(c.code, En()), c.want) << c.code;
}

}  // namespace
}  // namespace qv::desktop
