#pragma once
// Calendar days of the memory files in a zone the caller chooses: "2026-03-14" texts, whole-day
// steps on the calendar (so a daylight-saving change never skips or repeats a day) and the
// hour and minute of an instant. Private to the package. Pure; any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"

namespace qv::memory {

// The zone's offset from UTC at an instant, in seconds east.
using ZoneFunc = std::function<int(Time)>;

struct Day {
  int year = 1970, month = 1, day = 1;
  bool operator==(const Day&) const = default;
};

Day DayOf(Time t, const ZoneFunc& zone);
// "YYYY-MM-DD".
std::string DayText(Day d);
// A well-formed "YYYY-MM-DD" that names a real date.
std::optional<Day> ParseDay(std::string_view text);
// `n` calendar days later (earlier when negative).
Day AddDays(Day d, int n);
// Whole days from `from` to `to` on the calendar.
int DaysBetween(Day from, Day to);
// "HH:MM" of `t` in the zone.
std::string ClockText(Time t, const ZoneFunc& zone);
// Midnight UTC of the day, as the zero-offset instant that stands for a calendar date.
Time DayStart(Day d);

}  // namespace qv::memory
