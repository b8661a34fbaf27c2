/*
 * Converts between Time instants, counted in int64 nanoseconds since the Unix epoch, and calendar
 * fields or RFC 3339 text in a fixed-offset zone. Formatting floors the nanoseconds into seconds,
 * shifts them by the offset and turns the day count into a date. Parsing reads fields through the
 * digits and expect cursor helpers, checks their ranges, then turns the date back into a day count
 * and subtracts the offset.
 */
#include "internal/base/timefmt.h"

#include <time.h>

#include <limits>

#include "internal/base/gofmt.h"

namespace qv {
namespace {

constexpr int64_t secondsPerDay = 86400;
constexpr int64_t nanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // January and February count as months of the year before, so a leap day falls at the end of the
  // computed year and needs no special case.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int* year, int* month, int* day) {
  z += 719468;
  // Inverse of daysFromCivil; the division floors for negative day counts so doe stays in [0,
  // 146097).
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = static_cast<int>(yoe + era * 400 + (*month <= 2 ? 1 : 0));
}

int daysIn(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A year divisible by 100 but not by 400 keeps 28 days in February.
  if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
  return days[month - 1];
}

// Floor division of nanoseconds into seconds and the remainder in [0, 1e9).
void splitNanos(int64_t ns, int64_t* secs, int64_t* rest) {
  *secs = ns / nanosPerSecond;
  *rest = ns % nanosPerSecond;
  // For ns = -1, C++ truncation gives secs 0 and rest -1, which this turns into secs -1 and rest
  // 999999999.
  if (*rest < 0) {
    *rest += nanosPerSecond;
    --*secs;
  }
}

// Reads exactly n decimal digits at *pos.
bool digits(std::string_view s, size_t* pos, size_t n, int* out) {
  // No sign is accepted and pos moves only on success, so a four-digit year spans 0 to 9999.
  if (*pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[*pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *pos += n;
  *out = v;
  return true;
}

bool expect(std::string_view s, size_t* pos, char c) {
  if (*pos >= s.size() || s[*pos] != c) return false;
  ++*pos;
  return true;
}

}  // namespace

int LocalOffset(Time t) {
  int64_t secs = 0;
  int64_t rest = 0;
  splitNanos(UnixNano(t), &secs, &rest);
  const time_t tt = static_cast<time_t>(secs);
  struct tm local {};
  // tm_gmtoff is a POSIX extension field; a time that localtime_r cannot convert is read as UTC.
  if (::localtime_r(&tt, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

CivilTime InZone(Time t, int offsetSeconds) {
  int64_t secs = 0;
  int64_t rest = 0;
  splitNanos(UnixNano(t), &secs, &rest);
  secs += offsetSeconds;
  int64_t days = secs / secondsPerDay;
  int64_t inDay = secs % secondsPerDay;
  // Floors like splitNanos: secs -1 gives days -1 and inDay 86399, the last second of the day
  // before.
  if (inDay < 0) {
    inDay += secondsPerDay;
    --days;
  }
  CivilTime c;
  civilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(inDay / 3600);
  c.minute = static_cast<int>(inDay / 60 % 60);
  c.second = static_cast<int>(inDay % 60);
  c.nanosecond = static_cast<int>(rest);
  c.offset = offsetSeconds;
  return c;
}

std::string FormatRFC3339Nano(Time t, int offsetSeconds) {
  const CivilTime c = InZone(t, offsetSeconds);
  std::string out =
      Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (c.nanosecond != 0) {
    std::string frac = Sprintf("%09d", c.nanosecond);
    // 12300000 prints as 012300000 and loses its trailing zeros to become 0123; a nonzero value
    // always keeps at least one digit.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  if (offsetSeconds == 0) {
    out += "Z";
  } else {
    // Only whole minutes are written: -19800 gives -05:30, and any leftover seconds of the offset
    // are dropped.
    const int abs = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    out += Sprintf("%c%02d:%02d", offsetSeconds < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
  }
  return out;
}

Result<Time> ParseRFC3339(std::string_view text, int* offsetSeconds) {
  const Error bad = Errorf("time: cannot parse %q as RFC 3339", text);
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(text, &pos, 4, &year) || !expect(text, &pos, '-') || !digits(text, &pos, 2, &month) ||
      !expect(text, &pos, '-') || !digits(text, &pos, 2, &day) || !expect(text, &pos, 'T') ||
      !digits(text, &pos, 2, &hour) || !expect(text, &pos, ':') ||
      !digits(text, &pos, 2, &minute) || !expect(text, &pos, ':') ||
      !digits(text, &pos, 2, &second)) {
    return bad;
  }
  // Second 60 is refused, so leap seconds cannot be read.
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return Errorf("time: %q has a field out of range", text);
  }
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are consumed but not added.
      if (n < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return bad;
    // Scales up to nanoseconds: a single fraction digit 5 becomes 500000000.
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  int offset = 0;
  if (expect(text, &pos, 'Z')) {
    offset = 0;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool negative = text[pos] == '-';
    ++pos;
    int oh = 0, om = 0;
    if (!digits(text, &pos, 2, &oh) || !expect(text, &pos, ':') || !digits(text, &pos, 2, &om)) {
      return bad;
    }
    if (oh > 23 || om > 59) return Errorf("time: %q has a field out of range", text);
    offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
  } else {
    return bad;
  }
  if (pos != text.size()) return bad;

  // The offset is subtracted because the fields are local to it: 09:30 at +08:00 is 01:30 in UTC.
  const int64_t secs =
      daysFromCivil(year, month, day) * secondsPerDay + hour * 3600 + minute * 60 + second - offset;
  // Time counts nanoseconds in an int64: keep the product inside it.
  constexpr int64_t maxSecs = std::numeric_limits<int64_t>::max() / nanosPerSecond - 1;
  // maxSecs is 9223372035, so secs times 1e9 plus up to 999999999 nanoseconds still fits.
  if (secs > maxSecs || secs < -maxSecs) return Errorf("time: %q is out of range", text);
  // The offset is written only on success.
  if (offsetSeconds != nullptr) *offsetSeconds = offset;
  return FromUnixNano(secs * nanosPerSecond + nanos);
}

}  // namespace qv
