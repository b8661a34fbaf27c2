#pragma once
// The clock answers of the local requests: the time and the date in the words of the catalog's
// `Local` section. Pure functions of a calendar reading, safe from any thread.

#include <string>

#include "internal/base/timefmt.h"
#include "internal/i18n/sections_spoken.h"

namespace qv::runtimehost {

// "It's 12:05 a.m." / "现在是下午 1 点 7 分": the morning word up to 11 o'clock, the afternoon word
// from 12, the hour on a twelve-hour dial where 0 reads 12.
std::string timeLine(const CivilTime& t, const i18n::LocalText& local);
// "Today is Monday, March 4" / "今天是3 月 4 日，星期一".
std::string dateLine(const CivilTime& t, const i18n::LocalText& local);

// 0 for Sunday to 6 for Saturday.
int weekday(int year, int month, int day);

}  // namespace qv::runtimehost
