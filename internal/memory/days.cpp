// Calendar days for the memory files.

#include "internal/memory/days.h"

#include <cstdio>

#include "internal/base/timefmt.h"

namespace qv::memory {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
int64_t daysFromCivil(int y, int m, int d) {
  // Counts years from March, so January and February belong to the year before and a leap day
  // falls last; e.g. 2024-02-29 gives doy = (153·11 + 2)/5 + 28 = 365, the last day of the
  // March-based year.
  y -= m <= 2;
  // Rounds toward minus infinity, so years before 0 still get a year-of-era in 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of daysFromCivil; the round trip gives back the same Day only for a date that exists,
// which ParseDay relies on.
Day civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Adds back the year that January and February were counted under.
  return Day{static_cast<int>(yoe + era * 400 + (m <= 2)), m, d};
}

// A null zone function falls back to LocalOffset.
int offsetAt(Time t, const ZoneFunc& zone) { return zone ? zone(t) : LocalOffset(t); }

}  // namespace

Day DayOf(Time t, const ZoneFunc& zone) {
  CivilTime c = InZone(t, offsetAt(t, zone));
  return Day{c.year, c.month, c.day};
}

std::string DayText(Day d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

std::optional<Day> ParseDay(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int v[3] = {0, 0, 0};
  const size_t starts[3] = {0, 5, 8}, lens[3] = {4, 2, 2};
  for (int i = 0; i < 3; ++i) {
    for (size_t j = starts[i]; j < starts[i] + lens[i]; ++j) {
      if (s[j] < '0' || s[j] > '9') return std::nullopt;
      v[i] = v[i] * 10 + (s[j] - '0');
    }
  }
  Day d{v[0], v[1], v[2]};
  if (d.month < 1 || d.month > 12 || d.day < 1) return std::nullopt;
  // Rejects dates such as 2026-02-30: it normalises to 2026-03-02, so the round trip differs from
  // the input.
  if (civilFromDays(daysFromCivil(d.year, d.month, d.day)) != d) return std::nullopt;
  return d;
}

Day AddDays(Day d, int n) { return civilFromDays(daysFromCivil(d.year, d.month, d.day) + n); }

int DaysBetween(Day from, Day to) {
  return static_cast<int>(daysFromCivil(to.year, to.month, to.day) -
                          daysFromCivil(from.year, from.month, from.day));
}

std::string ClockText(Time t, const ZoneFunc& zone) {
  CivilTime c = InZone(t, offsetAt(t, zone));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d", c.hour, c.minute);
  return buf;
}

// Takes the date as a UTC midnight whatever zone produced it; e.g. 1970-01-02 gives 86400 seconds,
// in nanoseconds.
Time DayStart(Day d) {
  return FromUnixNano(daysFromCivil(d.year, d.month, d.day) * 86400LL * 1000000000LL);
}

}  // namespace qv::memory
