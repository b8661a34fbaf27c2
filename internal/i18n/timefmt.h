// Date, time and list helpers that go with the catalog's texts.
//
// FormatTime prints a broken-down time by a layout written against the
// reference time Mon Jan 2 15:04:05 2006, the form of the History section's
// DayFormat, DayFormatYear and ClockFormat ("Jan 2", "3:04 PM" in English;
// "1月2日", "15:04" in Chinese). MonthName and WeekdayName pick the Local
// section's spoken names; SplitList splits the comma lists of the usage page
// (UsageWeekdays, UsageMonths). All are pure functions, safe on any thread.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "internal/i18n/messages.h"

namespace qv::i18n {

// Layout elements: "January" "Jan" (month name), "1" "01" (month number), "2"
// "02" "_2" (day), "Monday" "Mon" (weekday), "2006" "06" (year), "15"
// (24-hour), "3" "03" (12-hour), "04" "4" (minute), "05" "5" (second), "PM"
// "pm". Everything else is copied as written. Reads tm_year, tm_mon, tm_mday,
// tm_wday, tm_hour, tm_min and tm_sec; fields out of range print as numbers or
// empty names, never read outside a table.
std::string FormatTime(std::string_view layout, const std::tm &t);

// The spoken month name for month 1..12 ("March", "3 月"); empty outside that
// range.
std::string_view MonthName(const LocalText &l, int month);

// The spoken weekday name for 0 (Sunday) .. 6 (Saturday); empty outside that
// range.
std::string_view WeekdayName(const LocalText &l, int weekday);

// Splits a comma-separated list with no blanks ("Mon,Tue,...") into its items.
std::vector<std::string_view> SplitList(std::string_view list);

}  // namespace qv::i18n
