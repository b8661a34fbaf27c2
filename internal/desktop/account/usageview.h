#pragma once
// The Usage tab of the main window: the figures and texts made from a usage report of the ledger
// (cards, model table, speech lines, the exchange-rate line, calendar values and the number
// formats), and the page that draws them with its heat maps.
//
// The figure functions are pure: they take the report, the ledger's cached rate, the display
// currency ("cny" or "usd") and the message table, and keep nothing. The page is rebuilt on
// every repaint of the main window from a `usageSnapshot` read from the ledger in that repaint;
// its only state is the three segment indices of `usagePageState`, kept by the shell. The one
// thing it writes is the display currency, through the `setCurrency` hook into the settings
// draft. UI thread only (the figures: any thread).

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/desktop/theme/theme.h"
#include "internal/i18n/messages.h"
#include "internal/usage/report.h"
#include "internal/usage/store.h"

namespace qv::desktop {

struct usageCard {
  std::string Label, Value, Note;
  bool Warn = false;  // the value shows in the warning colour
  bool operator==(const usageCard&) const = default;
};

struct usageModelLine {
  std::string Name, Input, Output, Cost, Calls;
  bool Unpriced = false;
  bool Total = false;
  bool operator==(const usageModelLine&) const = default;
};

struct usageSpeechLine {
  std::string Label, Note, Amount;
  bool operator==(const usageSpeechLine&) const = default;
};

// Positions of three cards of `usageCards` that the home page shows on its own.
inline constexpr int usageCardCalls = 3;
inline constexpr int usageCardCost = 4;
inline constexpr int usageCardSpeech = 5;

// The calendar's metrics.
inline constexpr int metricUsage = 0;
inline constexpr int metricHitRate = 1;
inline constexpr int metricCost = 2;
inline constexpr int calendarWeeks = 39;
inline constexpr int calendarDays = calendarWeeks * 7;

// How a heat cell's shade is chosen: from its share of the largest value, or from the value
// itself as a ratio from 0 to 1.
inline constexpr int heatRelative = 0;
inline constexpr int heatAbsolute = 1;
inline constexpr int heatRampSize = 5;

// --- Money, counts, percentages and durations.
std::string formatMoney(std::string_view symbol, double v);
std::string formatPercent(double v);
std::string formatCount(int64_t n);
std::string trimZero(int decimals, double v);
std::string formatExact(int64_t n);
std::string humanDuration(double seconds, const i18n::Messages& m);
// Model costs are kept in dollars and speech costs in yuan; each is converted only when a rate
// is known.
std::string modelMoney(const usage::Rate& r, bool known, std::string_view currency, double usd);
std::string speechMoney(const usage::Rate& r, bool known, std::string_view currency, double cny);

// --- The page's figures.
std::string speechNote(const std::vector<usage::SpeechRow>& rows, const i18n::Messages& m);
std::vector<usageCard> usageCards(const usage::Rate& r, bool known, std::string_view currency,
                                  const usage::Report& rep, const i18n::Messages& m);
// The model lines sorted by cost, then by input plus output (stable), and the total line last.
std::vector<usageModelLine> usageModelLines(const usage::Rate& r, bool known,
                                            std::string_view currency, const usage::Report& rep,
                                            const i18n::Messages& m);
std::vector<usageSpeechLine> usageSpeechLines(const usage::Rate& r, bool known,
                                              std::string_view currency, const usage::Report& rep,
                                              const i18n::Messages& m);
std::string rateLine(const usage::Rate& r, bool known, bool refreshFailed, const i18n::Messages& m);

// --- The calendar: 39 weeks of local calendar days ending with the current week.
// Local midnight of the Monday 38 weeks before the current week's.
Time calendarStart(Time now);
double dayValue(const usage::Day& day, int metric, bool known, std::string_view currency,
                const usage::Rate& r);
std::vector<double> calendarValues(const std::vector<usage::Day>& days, Time now, int metric,
                                   const usage::Rate& r, bool known, std::string_view currency);

// The shade of a heat cell: 0 (the divider colour) or 1 to 5 (the heat ramp, low to high).
int heatShade(double value, int scale, double largest);
ui::Color heatColour(int shade, const instrumentPalette& pal);

// The ledger problem line's text; empty without a problem.
std::string usageProblemText(std::string_view problem, const i18n::Messages& m);

// --- The page.
// What one build reads of the ledger.
struct usageSnapshot {
  std::vector<usage::Day> days;
  std::string problem;
  usage::Rate rate;
  bool rateKnown = false;
  bool rateProblem = false;
};
usageSnapshot readUsage(usage::Store& ledger);

// The page's segment indices, kept by the shell for the life of the process.
struct usagePageState {
  int currencyIdx = 0;  // 0 yuan, 1 dollar
  int usageRange = usage::RangeToday;
  int usageMetric = metricUsage;
};

// "usd" for the dollar segment, else "cny".
std::string usageCurrency(int currencyIdx);

struct usagePageInputs {
  const usageSnapshot* ledger = nullptr;  // null: no ledger is wired
  const i18n::Messages* m = nullptr;
  const instrumentPalette* pal = nullptr;
  Time now;
  // The currency segment's binding when it lives elsewhere (the shell's `currencyIdx`, which the
  // settings draft resets); null: `usagePageState::currencyIdx`.
  int* currencyIdx = nullptr;
  // Writes the display currency ("usd" or "cny") into the settings draft; absent: nothing.
  std::function<void(std::string)> setCurrency;
};

// Draws the whole tab into the current column.
void usagePage(ui::Ctx& c, usagePageState& st, const usagePageInputs& in);

}  // namespace qv::desktop
