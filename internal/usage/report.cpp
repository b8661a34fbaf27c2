/*
 * Builds the usage pages' figures from ledger days. Local dates come from the C library's local
 * time as zero-padded "YYYY-MM-DD" keys, and BuildReport picks a period's days by comparing those
 * keys as strings against today, the week's Monday and the month's first. Inside the period it
 * sums totals, merges model rows per provider identifier and model and speech rows per kind,
 * provider and model, and fills the weekday-by-hour grid. Speech rows without a provider or model
 * take the names the price book's legacy lookup gives.
 */
#include "internal/usage/report.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <set>

#include "internal/usage/prices.h"

namespace qv::usage {

namespace {

// Floors toward negative infinity, so a time half a second before 1970 maps to -1, not 0, and
// keeps its own local date.
time_t toTimeT(Time t) {
  return static_cast<time_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

std::tm localTm(Time t) {
  time_t s = toTimeT(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  return tm;
}

// Zero padding makes string order match date order, which inPeriod's comparisons rely on.
std::string keyOf(int year, int month, int day) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
  return buf;
}

// Monday 0 … Sunday 6 of a "YYYY-MM-DD" key; nothing when the key is not a real date.
std::optional<int> weekdayOfKey(std::string_view key) {
  // Needs dashes at positions 4 and 7 and digits elsewhere. ymd.ok() then rejects impossible dates
  // such as "2026-02-30". ISO weekday 1..7 minus 1 gives Monday 0, so "2026-03-09" yields 0.
  if (key.size() != 10 || key[4] != '-' || key[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  const size_t starts[3] = {0, 5, 8};
  const size_t lens[3] = {4, 2, 2};
  for (int i = 0; i < 3; ++i) {
    for (size_t j = 0; j < lens[i]; ++j) {
      char c = key[starts[i] + j];
      if (c < '0' || c > '9') return std::nullopt;
      parts[i] = parts[i] * 10 + (c - '0');
    }
  }
  std::chrono::year_month_day ymd{std::chrono::year(parts[0]),
                                  std::chrono::month(static_cast<unsigned>(parts[1])),
                                  std::chrono::day(static_cast<unsigned>(parts[2]))};
  if (!ymd.ok()) return std::nullopt;
  return static_cast<int>(std::chrono::weekday(std::chrono::sys_days(ymd)).iso_encoding()) - 1;
}

}  // namespace

std::string providerID(std::string_view provider) {
  size_t colon = provider.find(':');
  // A leading colon (":odd") or no colon at all keeps the whole text.
  if (colon == std::string_view::npos || colon == 0) return std::string(provider);
  return std::string(provider.substr(0, colon));
}

std::string DayKey(Time t) {
  std::tm tm = localTm(t);
  return keyOf(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Sunday has tm_wday 0, giving (0+6)%7 = 6 days back. `mid` starts zeroed, so the time is
// 00:00:00. tm_isdst -1 lets mktime use the offset in force on that Monday rather than the one at
// `now`, which matters across a summer-time change.
Time WeekStart(Time now) {
  std::tm tm = localTm(now);
  int fromMonday = (tm.tm_wday + 6) % 7;
  std::tm mid{};
  mid.tm_year = tm.tm_year;
  mid.tm_mon = tm.tm_mon;
  mid.tm_mday = tm.tm_mday - fromMonday;  // mktime carries the day into earlier months
  mid.tm_isdst = -1;
  time_t s = mktime(&mid);
  return Time(std::chrono::seconds(s));
}

// Every day goes into Calendar before the period filter. Week and month end at today inclusive, so
// future days drop out. RangeAll keeps future days and keys that are not dates.
Report BuildReport(const std::vector<Day>& days, Time now, Range period) {
  Report rep;
  const std::string today = DayKey(now);
  const std::string weekStart = DayKey(WeekStart(now));
  std::tm tm = localTm(now);
  const std::string monthStart = keyOf(tm.tm_year + 1900, tm.tm_mon + 1, 1);

  auto inPeriod = [&](const std::string& date) {
    switch (period) {
      case RangeToday:
        return date == today;
      case RangeWeek:
        return date >= weekStart && date <= today;
      case RangeMonth:
        return date >= monthStart && date <= today;
      default:
        return true;
    }
  };

  std::map<std::string, size_t> modelIndex;
  std::map<std::string, size_t> speechIndex;
  std::set<std::string> unpricedModels;
  std::set<std::string> unpricedSpeech;

  for (const Day& d : days) {
    rep.Calendar.push_back(d);
    if (!inPeriod(d.Date)) continue;

    // Only real dates feed the grid, and only the first 24 hour slots of a day count.
    if (auto wd = weekdayOfKey(d.Date)) {
      for (size_t h = 0; h < d.Hours.size() && h < 24; ++h) rep.Hours[*wd][h] += d.Hours[h];
    }

    for (const ModelRow& r : d.Models) {
      rep.Sum.Input += r.Input;
      rep.Sum.Output += r.Output;
      rep.Sum.CacheRead += r.CacheRead;
      rep.Sum.CacheWrite += r.CacheWrite;
      rep.Sum.Calls += r.Calls;
      rep.Sum.ModelUSD += r.CostUSD;
      std::string id = providerID(r.Provider);
      std::string key = id + "/" + r.Model;
      // The key uses the provider identifier, so "openai" and "openai:work" share one report row.
      // A row is appended the first time its key appears, which keeps first-seen order.
      auto [it, fresh] = modelIndex.try_emplace(key, rep.Models.size());
      if (fresh) {
        ModelRow row;
        row.Provider = id;
        row.Model = r.Model;
        rep.Models.push_back(std::move(row));
      }
      ModelRow& out = rep.Models[it->second];
      out.Input += r.Input;
      out.Output += r.Output;
      out.CacheRead += r.CacheRead;
      out.CacheWrite += r.CacheWrite;
      out.Calls += r.Calls;
      out.CostUSD += r.CostUSD;
      out.Unpriced = out.Unpriced || r.Unpriced;
      // A set, so several unpriced calls of one report row count once in Sum.Unpriced.
      if (r.Unpriced) unpricedModels.insert(key);
    }

    for (const SpeechRow& r : d.Speech) {
      // Added before the legacy substitution. A legacy row whose kind has no doubao entry keeps
      // its blank names in the key.
      rep.Sum.SpeechCNY += r.CostCNY;
      std::string provider = r.Provider;
      std::string model = r.Model;
      if (provider.empty() || model.empty()) {
        // The lookup parses the shipped table again on each call, so this runs once per nameless
        // speech row.
        LegacySpeech legacy = legacySpeechProvider(r.Kind);
        if (legacy.found) {
          provider = legacy.provider;
          model = legacy.resource;
        }
      }
      std::string key = r.Kind + "|" + provider + "|" + model;
      if (r.Unpriced) unpricedSpeech.insert(key);
      auto [it, fresh] = speechIndex.try_emplace(key, rep.Speech.size());
      if (fresh) {
        SpeechRow row;
        row.Kind = r.Kind;
        row.Provider = provider;
        row.Model = model;
        rep.Speech.push_back(std::move(row));
      }
      SpeechRow& out = rep.Speech[it->second];
      out.Quantity += r.Quantity;
      out.Calls += r.Calls;
      out.CostCNY += r.CostCNY;
      out.Unpriced = out.Unpriced || r.Unpriced;
    }
  }
  rep.Sum.Unpriced = static_cast<int64_t>(unpricedModels.size());
  rep.Sum.SpeechUnpriced = static_cast<int64_t>(unpricedSpeech.size());
  return rep;
}

DayFigures DayTotal(const Day& day) {
  DayFigures f;
  int64_t input = 0;
  int64_t read = 0;
  for (const ModelRow& r : day.Models) {
    f.tokens += r.Input + r.Output;
    f.costUSD += r.CostUSD;
    input += r.Input;
    read += r.CacheRead;
  }
  for (const SpeechRow& r : day.Speech) f.costCNY += r.CostCNY;
  // hitRate is summed reads over summed input: 50 reads over 200+200 input gives 0.125. With no
  // input it stays 0.
  if (input > 0) f.hitRate = static_cast<double>(read) / static_cast<double>(input);
  return f;
}

}  // namespace qv::usage
