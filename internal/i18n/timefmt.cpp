/*
 * Formats a std::tm by scanning a reference-time layout from left to right. Each recognised token
 * is replaced with the matching field, and every other byte is copied. Fixed English month and day
 * tables serve the layout tokens, while MonthName and WeekdayName read a language's LocalText.
 * Each table lookup is range-checked and gives an empty name when out of range.
 */
#include "internal/i18n/timefmt.h"

#include <array>

#include "internal/base/strings.h"

namespace qv::i18n {
namespace {

constexpr std::array<std::string_view, 12> longMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> longDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                      "Thursday", "Friday", "Saturday"};

// Pads the digits of the magnitude to width and puts any minus sign ahead of the padding:
// number(7, 2, ' ') gives " 7" and number(-5, 3, '0') gives "-005". A width of 0 adds no padding.
std::string number(int v, int width, char pad) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  std::string out = v < 0 ? "-" : "";
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out += pad;
  return out + digits;
}

// tm_mon counts from 0, so 0 is January; values outside 0..11 return an empty view instead of
// indexing past the array.
std::string_view monthName(int mon) {
  return mon >= 0 && mon < 12 ? longMonths[static_cast<size_t>(mon)] : std::string_view();
}

std::string_view dayName(int wday) {
  return wday >= 0 && wday < 7 ? longDays[static_cast<size_t>(wday)] : std::string_view();
}

// Maps 0 and 12 to 12 and 13..23 to 1..11, so hour 0 prints as 12 and hour 21 as 9.
int hour12(int h) {
  int v = h % 12;
  return v == 0 ? 12 : v;
}

}  // namespace

std::string FormatTime(std::string_view layout, const std::tm &t) {
  std::string out;
  const int year = t.tm_year + 1900;
  size_t i = 0;
  // Matches only at the current position. Longer tokens are tested before their prefixes (January
  // before Jan, Monday before Mon, 2006 and 01..06 and 15 before 1..5), so the first branch that
  // matches wins.
  auto at = [&](std::string_view token) { return layout.substr(i).starts_with(token); };
  while (i < layout.size()) {
    if (at("January")) {
      out += monthName(t.tm_mon);
      i += 7;
    } else if (at("Jan")) {
      // Cuts the English name to three letters; an out-of-range month gives an empty name, and
      // cutting that stays empty.
      out += monthName(t.tm_mon).substr(0, 3);
      i += 3;
    } else if (at("Monday")) {
      out += dayName(t.tm_wday);
      i += 6;
    } else if (at("Mon")) {
      out += dayName(t.tm_wday).substr(0, 3);
      i += 3;
    } else if (at("2006")) {
      out += number(year, 4, '0');
      i += 4;
    } else if (at("01")) {
      out += number(t.tm_mon + 1, 2, '0');
      i += 2;
    } else if (at("02")) {
      out += number(t.tm_mday, 2, '0');
      i += 2;
    } else if (at("03")) {
      out += number(hour12(t.tm_hour), 2, '0');
      i += 2;
    } else if (at("04")) {
      out += number(t.tm_min, 2, '0');
      i += 2;
    } else if (at("05")) {
      out += number(t.tm_sec, 2, '0');
      i += 2;
    } else if (at("06")) {
      // The double modulo keeps the two-digit year non-negative: 2025 gives 25, and year -5 gives
      // ((-5 % 100) + 100) % 100 = 95.
      out += number(((year % 100) + 100) % 100, 2, '0');
      i += 2;
    } else if (at("_2")) {
      out += number(t.tm_mday, 2, ' ');
      i += 2;
    } else if (at("15")) {
      out += number(t.tm_hour, 2, '0');
      i += 2;
    } else if (at("PM")) {
      // Only tm_hour decides the period: 0..11 is AM, 12 and above PM, so 12:30 prints with PM.
      out += t.tm_hour >= 12 ? "PM" : "AM";
      i += 2;
    } else if (at("pm")) {
      out += t.tm_hour >= 12 ? "pm" : "am";
      i += 2;
    } else if (at("1")) {
      out += number(t.tm_mon + 1, 0, '0');
      i += 1;
    } else if (at("2")) {
      out += number(t.tm_mday, 0, '0');
      i += 1;
    } else if (at("3")) {
      out += number(hour12(t.tm_hour), 0, '0');
      i += 1;
    } else if (at("4")) {
      out += number(t.tm_min, 0, '0');
      i += 1;
    } else if (at("5")) {
      out += number(t.tm_sec, 0, '0');
      i += 1;
    } else {
      // Any other byte is copied one at a time, including a lone '0' or '_' and the bytes of
      // multibyte UTF-8 such as 月.
      out += layout[i];
      i += 1;
    }
  }
  return out;
}

std::string_view MonthName(const LocalText &l, int month) {
  const std::array<std::string_view, 12> names = {l.January,   l.February, l.March,    l.April,
                                                  l.May,       l.June,     l.July,     l.August,
                                                  l.September, l.October,  l.November, l.December};
  // Here the month counts from 1, unlike tm_mon: 1 picks January, and 0 or 13 give an empty view.
  return month >= 1 && month <= 12 ? names[static_cast<size_t>(month - 1)] : std::string_view();
}

std::string_view WeekdayName(const LocalText &l, int weekday) {
  const std::array<std::string_view, 7> names = {l.Sunday,   l.Monday, l.Tuesday, l.Wednesday,
                                                 l.Thursday, l.Friday, l.Saturday};
  return weekday >= 0 && weekday <= 6 ? names[static_cast<size_t>(weekday)] : std::string_view();
}

// Empty items are kept: "a,,b" splits into three items, the middle one empty.
std::vector<std::string_view> SplitList(std::string_view list) { return Split(list, ","); }

}  // namespace qv::i18n
