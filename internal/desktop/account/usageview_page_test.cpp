// The Usage tab drawn through the recording backend from seeded ledgers, and a picture of it
// rendered by Qt (offscreen) kept as a test artifact.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "internal/base/timefmt.h"
#include "internal/desktop/account/usageview.h"
#include "internal/desktop/ui/desktop_picture_test.h"
#include "internal/desktop/ui/platform.h"
#include "internal/desktop/ui/recorder.h"
#include "internal/desktop/ui/render.h"
#include "internal/testing/services.h"

namespace qv::desktop {
namespace {

// Pins the clock to one instant so the seeded day keys and the page's periods do not depend on
// when the tests run. If parsing fails, it falls back to a default Time.
Time Now() {
  Result<Time> t = ParseRFC3339("2026-03-11T15:00:00Z");
  return t ? *t : Time{};
}

// Builds a model row whose fifth field (cache reads) is a quarter of the input and whose calls are
// 2, in the same positional order the other tests use.
usage::ModelRow Model(std::string name, int64_t in, int64_t out, double usd,
                      bool unpriced = false) {
  return {"openai", std::move(name), in, out, in / 4, 0, 2, usd, unpriced};
}

// A ledger with eight models over today and a quiet earlier day, and two speech services.
usageSnapshot Seeded() {
  usageSnapshot s;
  std::string today = usage::DayKey(Now());
  usage::Day d{today, {}, {}, {}};
  for (int i = 0; i < 8; ++i) {
    // Model i has input 1000 × (i + 1) and costs 0.01 × (i + 1) dollars. Model-7 is therefore the
    // dearest and the only unpriced one, the eight inputs total 36,000 ("36K") and the costs total
    // 0.36 dollars.
    d.Models.push_back(
        Model("model-" + std::to_string(i), 1000 * (i + 1), 100 * (i + 1), 0.01 * (i + 1), i == 7));
  }
  d.Speech = {{"asr", "aliyun", "paraformer", 95, 3, 0.8, false},
              {"tts", "aliyun", "cosyvoice", 1200, 2, 0.6, false}};
  // Today's hour list runs to hour 15, which carries the largest value, so one hour cell takes the
  // top shade.
  d.Hours.assign(16, 0);
  d.Hours[15] = 3600;
  d.Hours[9] = 700;
  usage::Day earlier{
      usage::DayKey(Now() - hours(24 * 20)), {Model("model-0", 50000, 100, 0.5)}, {}, {}};
  s.days = {earlier, d};
  // A rate of 7.2 with the date string that the rate line prints.
  s.rate = {7.2, "2026-03-10", Now()};
  s.rateKnown = true;
  return s;
}

// View rebuilds the page inputs from these fields on every frame, so a test can change the ledger,
// messages or state between Frame calls. in.currencyIdx stays unset, so the page keeps the
// currency in st, and setCurrency records each reported currency.
struct PageHarness {
  usageSnapshot ledger;
  bool wired = true;
  usagePageState st;
  i18n::Messages m = i18n::En();
  instrumentPalette pal = palette(false, "blue");
  std::vector<std::string> currencies;
  void View(ui::Ctx& c) {
    usagePageInputs in;
    in.ledger = wired ? &ledger : nullptr;
    in.m = &m;
    in.pal = &pal;
    in.now = Now();
    in.setCurrency = [this](std::string cur) { currencies.push_back(std::move(cur)); };
    c.Root().Padding(16).Gap(10);
    usagePage(c, st, in);
  }
};

// Matches a whole recorded text, not a substring.
bool Shows(const ui::Recorder& r, std::string_view text) {
  std::vector<std::string> texts = r.Texts();
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Counts fill operations drawn in exactly this colour.
int Fills(ui::Recorder& r, ui::Color colour) {
  int n = 0;
  for (const ui::PaintOp& op : r.Paint()) n += op.kind == "fill" && op.color == colour;
  return n;
}

TEST(UsagePage, NotWiredShowsOnlyTheLine) {
  PageHarness h;
  h.wired = false;
  ui::Recorder r([&](ui::Ctx& c) { h.View(c); }, 760, 1600);
  r.Frame();
  // Expects the single not-wired line and no other text at all.
  EXPECT_EQ(r.Texts(), (std::vector<std::string>{"Settings cannot be saved yet."}));
}

TEST(UsagePage, EmptyLedgerReadsZeroEverywhere) {
  PageHarness h;
  h.ledger = {};
  ui::Recorder r([&](ui::Ctx& c) { h.View(c); }, 760, 1600);
  r.Frame();
  EXPECT_TRUE(Shows(r, "¥0.00"));
  EXPECT_TRUE(Shows(r, "No exchange rate; amounts stay in their own currency"));
  EXPECT_TRUE(Shows(r, "—")) << "the speech note";
  EXPECT_TRUE(Shows(r, "Total"));
  EXPECT_FALSE(Shows(r, "Recognition"));
  // 273 calendar cells and 168 hour cells, all in the divider colour; nothing in a heat colour.
  EXPECT_GE(Fills(r, h.pal.divider), 273 + 168);
  // No heat colour may be used, so every cell sits at shade 0.
  for (ui::Color heat : h.pal.heat) EXPECT_EQ(Fills(r, heat), 0);
}

TEST(UsagePage, SeededLedgerDrawsEachPart) {
  PageHarness h;
  h.ledger = Seeded();
  // The "locked" code maps to its message, which must appear above the title.
  h.ledger.problem = "locked";
  ui::Recorder r([&](ui::Ctx& c) { h.View(c); }, 760, 1800);
  r.Frame();
  std::vector<std::string> texts = r.Texts();
  auto at = [&](std::string_view t) {
    return std::find(texts.begin(), texts.end(), t) - texts.begin();
  };
  EXPECT_LT(at("Another window is writing usage; this run will not be saved"), at("Usage"))
      << "the problem line comes above the title";
  EXPECT_TRUE(Shows(r, "1 USD = 7.2000 CNY · 2026-03-10"));
  // Eight models: six rows, the "more" line for two, then the total over all eight.
  EXPECT_TRUE(Shows(r, "openai / model-6"));
  EXPECT_TRUE(Shows(r, "openai / model-2"));
  // Model-1 and model-0 are the two cheapest, so they fall past the six-row cap.
  EXPECT_FALSE(Shows(r, "openai / model-1"));
  EXPECT_FALSE(Shows(r, "openai / model-0"));
  EXPECT_TRUE(Shows(r, "openai / model-7")) << "the dearest row comes first, unpriced or not";
  EXPECT_LT(at("openai / model-7"), at("openai / model-6"));
  EXPECT_TRUE(Shows(r, "2 more models"));
  // Model-7 is unpriced, so the models header carries the unpriced count.
  EXPECT_TRUE(Shows(r, "1 more models are unpriced"));
  EXPECT_LT(at("2 more models"), at("Total"));
  EXPECT_TRUE(Shows(r, "36K")) << "the total's input covers all eight models";
  EXPECT_TRUE(Shows(r, "Recognition · aliyun / paraformer"));
  EXPECT_TRUE(Shows(r, "Synthesis · aliyun / cosyvoice"));
  EXPECT_TRUE(Shows(r, "¥0.800"));
  // Today is the busiest day of the calendar and 15:00 the busiest hour: one cell each in the
  // fifth heat colour.
  EXPECT_EQ(Fills(r, h.pal.heat[4]), 2);

  // Another period brings the earlier day in.
  ASSERT_TRUE(r.Click("All time"));
  r.Frame();
  EXPECT_TRUE(Shows(r, "openai / model-0"));
  EXPECT_EQ(h.st.usageRange, usage::RangeAll);
}

TEST(UsagePage, CurrencyWritesTheDraftAndConvertsAtOnce) {
  PageHarness h;
  h.ledger = Seeded();
  ui::Recorder r([&](ui::Ctx& c) { h.View(c); }, 760, 1800);
  r.Frame();
  // 0.36 × 7.2 = 2.592, shown as ¥2.59.
  EXPECT_TRUE(Shows(r, "¥2.59")) << "model cost 0.36 dollars at 7.2";
  ASSERT_TRUE(r.Click("$"));
  r.Frame();
  EXPECT_EQ(h.currencies, (std::vector<std::string>{"usd"}));
  EXPECT_TRUE(Shows(r, "$0.360"));
  // 0.8 ÷ 7.2 = 0.111.
  EXPECT_TRUE(Shows(r, "$0.111")) << "0.8 yuan of recognition";

  // Without a rate, dollars stay dollars and yuan stay yuan whatever is chosen.
  h.ledger.rateKnown = false;
  r.Frame();
  EXPECT_TRUE(Shows(r, "$0.360"));
  EXPECT_TRUE(Shows(r, "¥0.800"));
  ASSERT_TRUE(r.Click("¥"));
  r.Frame();
  // The draft still records each choice, even though with no rate the amounts do not change.
  EXPECT_EQ(h.currencies, (std::vector<std::string>{"usd", "cny"}));
  EXPECT_TRUE(Shows(r, "$0.360"));
}

// Today's cache reads equal its input (fraction 1), yesterday's are half (0.5) and the day before
// has none. On the absolute scale they take shades 5, 3 and 0, the last drawn in the divider
// colour.
TEST(UsagePage, HitRateCalendarUsesTheAbsoluteScale) {
  PageHarness h;
  usage::Day d{usage::DayKey(Now()), {{"p", "m", 100, 0, 100, 0, 1, 0, false}}, {}, {}};
  usage::Day half{
      usage::DayKey(Now() - hours(24)), {{"p", "m", 100, 0, 50, 0, 1, 0, false}}, {}, {}};
  usage::Day none{
      usage::DayKey(Now() - hours(48)), {{"p", "m", 100, 0, 0, 0, 1, 0, false}}, {}, {}};
  h.ledger.days = {none, half, d};
  h.st.usageMetric = metricHitRate;
  ui::Recorder r([&](ui::Ctx& c) { h.View(c); }, 760, 1800);
  r.Frame();
  EXPECT_EQ(Fills(r, h.pal.heat[4]), 1) << "cache reads equal to input";
  EXPECT_EQ(Fills(r, h.pal.heat[2]), 1) << "half of the input from cache";
}

TEST(UsagePage, WeekdayLabelsMayRunShort) {
  PageHarness h;
  h.m.Settings.UsageWeekdays = "Mo,Tu";
  ui::Recorder r([&](ui::Ctx& c) { h.View(c); }, 760, 1800);
  r.Frame();
  // Only the first two labels are filled, so "Mo" shows once in each heat map and the other five
  // labels are empty.
  EXPECT_EQ(r.FindAll("Mo").size(), 2u);  // the calendar and the hour grid
  EXPECT_FALSE(Shows(r, "Wed"));
}

TEST(UsagePage, PictureOfASeededLedger) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "Qt is not built for the race detector";
#endif
  // The environment is set before the Qt platform is created so the settings apply to it.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("QV_DESKTOP_DARK", "0", 1);
  Result<std::unique_ptr<ui::Platform>> platform = ui::NewQtPlatform({});
  ASSERT_TRUE(platform) << platform.error().Text();
  PageHarness h;
  h.ledger = Seeded();
  ui::Theme theme = mainWindowTheme(1, false, h.pal);
  Result<std::string> png = DrawPicture(
      [&](ui::Ctx& c) {
        c.SetTheme(theme);
        c.Root().Background(h.pal.bg);
        h.View(c);
      },
      760, 1180, qv::testing::ArtifactPath("usage-page.png"));
  ASSERT_TRUE(png) << png.error().Text();
  // Only the byte count of the written picture is checked here.
  EXPECT_GT(png->size(), 10000u);
}

}  // namespace
}  // namespace qv::desktop
