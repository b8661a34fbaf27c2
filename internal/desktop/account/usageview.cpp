// The usage page's figures: pure functions of a report, the cached rate and the currency.

#include "internal/desktop/account/usageview.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <unordered_map>

#include "internal/base/gofmt.h"

namespace qv::desktop {
namespace {

// Fixed point with `decimals` digits, the exact value rounded to the nearest, ties to even.
std::string fixed(int decimals, double v) { return Sprintf("%.*f", decimals, v); }

// Joins the parts with " · "; no parts give an empty string.
std::string joinDot(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += " · ";
    out += p;
  }
  return out;
}

// The quantity is truncated toward zero before grouping, so 12,345.9 characters show as 12,345.
std::string chars(double quantity, const i18n::Messages& m) {
  return Sprintf(m.Settings.UsageCharsFmt, formatExact(static_cast<int64_t>(std::trunc(quantity))));
}

// The local calendar date `days` after the local date of `t` (noon, so that a change of the
// clocks never moves it to another day).
std::string dayKeyAfter(Time t, int days) {
  // The time is converted to time_t so that localtime_r can give the local calendar date.
  time_t s = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  localtime_r(&s, &tm);
  std::tm at{};
  at.tm_year = tm.tm_year;
  at.tm_mon = tm.tm_mon;
  at.tm_mday = tm.tm_mday + days;  // mktime carries the day into the months after
  at.tm_hour = 12;
  // -1 lets mktime work out whether daylight saving applies on the target day.
  at.tm_isdst = -1;
  time_t moved = mktime(&at);
  return usage::DayKey(Time(std::chrono::seconds(moved)));
}

}  // namespace

// A zero, negative zero included, gives "0.00". Otherwise the decimals widen as the size shrinks:
// 12.3456 shows as 12.35, 0.1234 as 0.123 and 0.00421 as 0.0042. A negative value puts its minus
// sign after the symbol, as in "$-1.50".
std::string formatMoney(std::string_view symbol, double v) {
  std::string sym(symbol);
  if (v == 0) return sym + "0.00";
  double a = std::fabs(v);
  int decimals = a >= 1 ? 2 : a >= 0.01 ? 3 : 4;
  return sym + fixed(decimals, v);
}

// `v` is a ratio. Zero or below shows a dash, and values from 0.9995 up show "100%" because one
// decimal would round them to 100.0 anyway. For example, 0.1234 shows as "12.3%".
std::string formatPercent(double v) {
  if (v <= 0) return "—";
  if (v >= 0.9995) return "100%";
  return fixed(1, v * 100) + "%";
}

std::string trimZero(int decimals, double v) {
  std::string s = fixed(decimals, v);
  // Without a decimal point, as when `decimals` is 0, trailing zeros belong to the integer and
  // must stay: "100" is not cut to "1".
  if (s.find('.') == std::string::npos) return s;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Below 10,000 the count is exact with commas. Larger counts are scaled with trailing zeros
// dropped: 12,345 shows as 12.3K, 1,500,000 as 1.5M and 2,000,000,000 as 2B.
std::string formatCount(int64_t n) {
  if (n < 10'000) return formatExact(n);
  if (n < 1'000'000) return trimZero(1, static_cast<double>(n) / 1e3) + "K";
  if (n >= 1'000'000'000) return trimZero(2, static_cast<double>(n) / 1e9) + "B";
  return trimZero(1, static_cast<double>(n) / 1e6) + "M";
}

// Negative numbers come back without separators. Otherwise a comma goes before each digit with a
// multiple of three digits after it, so 1234567 becomes 1,234,567.
std::string formatExact(int64_t n) {
  std::string digits = std::to_string(n);
  if (n < 0) return digits;
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Under a minute shows seconds and under an hour shows minutes; anything longer shows hours, each
// as a fraction passed to the message format.
std::string humanDuration(double s, const i18n::Messages& m) {
  if (s < 60) return Sprintf(m.Settings.UsageSecondsFmt, s);
  if (s < 3600) return Sprintf(m.Settings.UsageMinutesFmt, s / 60);
  return Sprintf(m.Settings.UsageHoursFmt, s / 3600);
}

// Without a known rate the amount stays in dollars even when yuan are chosen.
std::string modelMoney(const usage::Rate& r, bool known, std::string_view currency, double usd) {
  if (known && currency == "cny") return formatMoney("¥", usd * r.USDCNY);
  return formatMoney("$", usd);
}

// Without a known rate the amount stays in yuan even when dollars are chosen.
std::string speechMoney(const usage::Rate& r, bool known, std::string_view currency, double cny) {
  if (known && currency == "usd") return formatMoney("$", cny / r.USDCNY);
  return formatMoney("¥", cny);
}

// Only "asr" rows add seconds and only "tts" rows add characters; rows of any other kind are
// ignored.
std::string speechNote(const std::vector<usage::SpeechRow>& rows, const i18n::Messages& m) {
  double seconds = 0, characters = 0;
  for (const usage::SpeechRow& row : rows) {
    if (row.Kind == "asr") seconds += row.Quantity;
    if (row.Kind == "tts") characters += row.Quantity;
  }
  std::vector<std::string> parts;
  if (seconds > 0) parts.push_back(humanDuration(seconds, m));
  if (characters > 0) parts.push_back(chars(characters, m));
  if (parts.empty()) return std::string(m.Settings.UsageNone);
  return joinDot(parts);
}

std::vector<usageCard> usageCards(const usage::Rate& r, bool known, std::string_view currency,
                                  const usage::Report& rep, const i18n::Messages& m) {
  const usage::Sum& s = rep.Sum;
  const i18n::SettingsText& t = m.Settings;
  // The cards come in a fixed order: input, output, cache read, calls, cost and speech. The last
  // three positions are the named constants used by the home page.
  std::vector<usageCard> cards(6);
  cards[0] = {std::string(t.UsageInput), formatCount(s.Input), formatExact(s.Input), false};
  cards[1] = {std::string(t.UsageOutput), formatCount(s.Output), formatExact(s.Output), false};
  // The hit-rate note needs a positive input count, so the division by Input never sees zero.
  cards[2] = {std::string(t.UsageCacheRead), formatCount(s.CacheRead),
              s.Input > 0 ? Sprintf(t.UsageHitRate, formatPercent(static_cast<double>(s.CacheRead) /
                                                                  static_cast<double>(s.Input)))
                          : std::string(),
              false};
  std::string perCall;
  if (s.Calls > 0)
    perCall = Sprintf(t.UsagePerCall, formatExact((s.Output + s.Calls / 2) / s.Calls));
  cards[usageCardCalls] = {std::string(t.UsageCalls), formatExact(s.Calls), perCall, false};
  // Unpriced calls turn the note into a count of them and set the card's warning flag.
  cards[usageCardCost] = {
      std::string(t.UsageCost), modelMoney(r, known, currency, s.ModelUSD),
      s.Unpriced > 0 ? Sprintf(t.UsageUnpricedMore, s.Unpriced) : std::string(t.UsageEstimated),
      s.Unpriced > 0};
  // The unpriced text replaces the amount only when nothing was priced at all, that is, unpriced
  // rows with a zero cost.
  cards[usageCardSpeech] = {std::string(t.UsageSpeechSection),
                            s.SpeechUnpriced > 0 && s.SpeechCNY == 0
                                ? std::string(t.UsageUnpriced)
                                : speechMoney(r, known, currency, s.SpeechCNY),
                            speechNote(rep.Speech, m), false};
  return cards;
}

std::vector<usageModelLine> usageModelLines(const usage::Rate& r, bool known,
                                            std::string_view currency, const usage::Report& rep,
                                            const i18n::Messages& m) {
  // The rows are copied so that sorting leaves the report untouched. Ties on both cost and tokens
  // keep the ledger's order.
  std::vector<usage::ModelRow> rows = rep.Models;
  std::stable_sort(rows.begin(), rows.end(),
                   [](const usage::ModelRow& a, const usage::ModelRow& b) {
                     if (a.CostUSD != b.CostUSD) return a.CostUSD > b.CostUSD;
                     return a.Input + a.Output > b.Input + b.Output;
                   });
  std::vector<usageModelLine> lines;
  lines.reserve(rows.size() + 1);
  for (const usage::ModelRow& row : rows) {
    lines.push_back({row.Provider + " / " + row.Model, formatCount(row.Input),
                     formatCount(row.Output),
                     row.Unpriced ? std::string(m.Settings.UsageNone)
                                  : modelMoney(r, known, currency, row.CostUSD),
                     formatExact(row.Calls), row.Unpriced, false});
  }
  // The total line always comes last with its Total flag set. Its cost uses the report's sum,
  // which may differ from the sum of the shown line costs.
  lines.push_back({std::string(m.Settings.UsageTotal), formatCount(rep.Sum.Input),
                   formatCount(rep.Sum.Output), modelMoney(r, known, currency, rep.Sum.ModelUSD),
                   formatExact(rep.Sum.Calls), false, true});
  return lines;
}

std::vector<usageSpeechLine> usageSpeechLines(const usage::Rate& r, bool known,
                                              std::string_view currency, const usage::Report& rep,
                                              const i18n::Messages& m) {
  std::vector<usageSpeechLine> lines;
  lines.reserve(rep.Speech.size());
  for (const usage::SpeechRow& row : rep.Speech) {
    usageSpeechLine l;
    // Any kind other than "tts" is shown as speech recognition with a duration.
    if (row.Kind == "tts") {
      l.Label = std::string(m.Settings.UsageTTSChars);
      l.Note = chars(row.Quantity, m);
    } else {
      l.Label = std::string(m.Settings.UsageASRHours);
      l.Note = humanDuration(row.Quantity, m);
    }
    // Provider and model are appended only when both are present.
    if (!row.Provider.empty() && !row.Model.empty()) {
      l.Label += " · " + row.Provider + " / " + row.Model;
    }
    l.Amount = row.Unpriced && row.CostCNY == 0 ? std::string(m.Settings.UsageUnpriced)
                                                : speechMoney(r, known, currency, row.CostCNY);
    lines.push_back(std::move(l));
  }
  return lines;
}

std::string rateLine(const usage::Rate& r, bool known, bool refreshFailed,
                     const i18n::Messages& m) {
  // An unknown rate takes precedence over a failed refresh. A failed refresh shows the cached rate
  // and date as stale.
  if (!known) return std::string(m.Settings.UsageRateNone);
  if (refreshFailed) return Sprintf(m.Settings.UsageRateStale, r.USDCNY, r.Date);
  return Sprintf(m.Settings.UsageRate, r.USDCNY, r.Date);
}

// Counts back 38 weeks from the current week's Monday. mktime normalises the negative day of the
// month, and the zeroed hour gives local midnight.
Time calendarStart(Time now) {
  Time monday = usage::WeekStart(now);
  time_t s = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(monday));
  std::tm tm{};
  localtime_r(&s, &tm);
  std::tm at{};
  at.tm_year = tm.tm_year;
  at.tm_mon = tm.tm_mon;
  at.tm_mday = tm.tm_mday - (calendarWeeks - 1) * 7;
  at.tm_isdst = -1;
  return Time(std::chrono::seconds(mktime(&at)));
}

// Hit rate is cache reads over inputs, 0 without inputs. Cost in dollars ignores speech yuan when
// no rate is known. Any other metric, metricUsage included, gives input plus output tokens.
double dayValue(const usage::Day& day, int metric, bool known, std::string_view currency,
                const usage::Rate& r) {
  double inputs = 0, tokens = 0, cache = 0, dollars = 0, yuan = 0;
  for (const usage::ModelRow& row : day.Models) {
    inputs += static_cast<double>(row.Input);
    tokens += static_cast<double>(row.Input + row.Output);
    cache += static_cast<double>(row.CacheRead);
    dollars += row.CostUSD;
  }
  for (const usage::SpeechRow& row : day.Speech) yuan += row.CostCNY;
  switch (metric) {
    case metricHitRate:
      return inputs > 0 ? cache / inputs : 0;
    case metricCost:
      if (!known) return dollars;
      if (currency == "cny") return dollars * r.USDCNY + yuan;
      return dollars + yuan / r.USDCNY;
    default:
      return tokens;
  }
}

std::vector<double> calendarValues(const std::vector<usage::Day>& days, Time now, int metric,
                                   const usage::Rate& r, bool known, std::string_view currency) {
  // The keys view the Date strings of `days`, which stay alive for the whole call. A duplicated
  // date keeps its last entry.
  std::unordered_map<std::string_view, const usage::Day*> byDate;
  byDate.reserve(days.size());
  for (const usage::Day& d : days) byDate[d.Date] = &d;
  std::vector<double> values(calendarDays, 0);
  Time start = calendarStart(now);
  for (int i = 0; i < calendarDays; ++i) {
    auto it = byDate.find(dayKeyAfter(start, i));
    // Days missing from the ledger keep the value 0.
    if (it != byDate.end()) values[i] = dayValue(*it->second, metric, known, currency, r);
  }
  return values;
}

// Writing the test as !(value > 0) also sends NaN to shade 0. Absolute scale: 0.41 × 5 = 2.05,
// which rounds up to shade 3. Relative scale divides by `largest` first. The clamp gives any tiny
// positive value shade 1 and caps anything above the top at 5.
int heatShade(double value, int scale, double largest) {
  if (!(value > 0)) return 0;
  double shade;
  if (scale == heatAbsolute) {
    shade = std::ceil(value * heatRampSize);
  } else {
    if (!(largest > 0)) return 0;
    shade = std::ceil(value / largest * heatRampSize);
  }
  return static_cast<int>(std::clamp(shade, 1.0, static_cast<double>(heatRampSize)));
}

ui::Color heatColour(int shade, const instrumentPalette& pal) {
  if (shade <= 0) return pal.divider;
  // Shades above the ramp use its last colour.
  return pal.heat[std::min(shade, heatRampSize) - 1];
}

std::string usageProblemText(std::string_view problem, const i18n::Messages& m) {
  const i18n::SettingsText& t = m.Settings;
  if (problem.empty()) return {};
  if (problem == usage::ProblemWrite) return std::string(t.UsageWriteFailed);
  if (problem == usage::ProblemLocked) return std::string(t.UsageLocked);
  if (problem == usage::ProblemTooLarge) return std::string(t.UsageTooLarge);
  if (problem == usage::ProblemUnreadable) return std::string(t.UsageUnreadable);
  // Any problem that is not recognised is shown as a corrupt ledger.
  return std::string(t.UsageCorrupt);
}

// Every index other than 1, out-of-range ones included, means yuan.
std::string usageCurrency(int currencyIdx) { return currencyIdx == 1 ? "usd" : "cny"; }

// Each field comes from its own ledger call, so the snapshot is not one atomic read of the ledger.
usageSnapshot readUsage(usage::Store& ledger) {
  usageSnapshot s;
  s.days = ledger.Days();
  s.problem = ledger.Problem();
  usage::Store::RateValue rv = ledger.Rate();
  s.rate = rv.rate;
  s.rateKnown = rv.known;
  s.rateProblem = ledger.RateProblem();
  return s;
}

}  // namespace qv::desktop
