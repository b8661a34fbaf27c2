#pragma once
// The figures of the usage pages, made from the ledger's days (`Store::Days`): totals, per-model
// and per-speech-service rows and a weekday-by-hour grid of output tokens for a period, the
// calendar's week start and day keys, and one day's figures for a calendar cell. Pure functions
// of their arguments and the process's local time zone (TZ, read through the C library); no
// state, no locks, no files. Any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/usage/ledger.h"

namespace qv::usage {

// The period a report covers; any value other than the first three acts as RangeAll.
using Range = int;
inline constexpr Range RangeToday = 0;
inline constexpr Range RangeWeek = 1;   // Monday of this week to today
inline constexpr Range RangeMonth = 2;  // the first of this month to today
inline constexpr Range RangeAll = 3;

struct Sum {
  int64_t Input = 0;
  int64_t Output = 0;
  int64_t CacheRead = 0;
  int64_t CacheWrite = 0;
  int64_t Calls = 0;  // model calls only
  double ModelUSD = 0;
  double SpeechCNY = 0;
  int64_t Unpriced = 0;        // distinct report model rows with an unpriced call
  int64_t SpeechUnpriced = 0;  // distinct report speech rows with an unpriced use
};

struct Report {
  ::qv::usage::Sum Sum;
  std::vector<ModelRow> Models;   // one per provider identifier and model, first seen first
  std::vector<SpeechRow> Speech;  // one per kind, provider and model, first seen first
  std::array<std::array<int64_t, 24>, 7> Hours{};  // [Monday..Sunday][local hour] output tokens
  std::vector<Day> Calendar;                       // every day given, in the given order
};

Report BuildReport(const std::vector<Day>& days, Time now, Range period);

// Local midnight starting the Monday of the week that holds `now`.
Time WeekStart(Time now);

// The local calendar date of `t`, "2026-03-14": the key of the ledger's days.
std::string DayKey(Time t);

struct DayFigures {
  int64_t tokens = 0;  // input + output of the model rows
  double costUSD = 0;
  double costCNY = 0;
  double hitRate = 0;  // cache reads over input, 0 without input
};
DayFigures DayTotal(const Day& day);

// The provider up to its first colon, unless the colon comes first: "openai:work" → "openai".
std::string providerID(std::string_view provider);

}  // namespace qv::usage
