#pragma once
// Spoken spans of time: a span said in Chinese or English ("五分钟", "一个半小时", "twenty-five
// minutes", "an hour and a half") read into a duration, and a duration said back in the words of
// the catalog's `Local` section.
//
// The reminder recognisers call `parseDuration` on the words that name the span; the reminder
// book calls `spokenDuration` for its confirmations and announcements. Pure functions: no state,
// no lock, no failure other than a text that names no span. A span whose parts would not fit in
// a duration is no span.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/i18n/sections_spoken.h"

namespace qv::runtimehost {

// The largest number a span may give in digits; number words reach at most 99.
inline constexpr int64_t maxDurationNumber = 100000;

struct parsedDuration {
  Duration value{0};
  bool ok = false;
};

// The span the whole trimmed text names: Chinese when it holds a Han character, else English.
// No span (ok false) when the text is not entirely a span or the span is zero.
parsedDuration parseDuration(std::string_view text);
parsedDuration parseChineseDuration(std::string_view text);
parsedDuration parseEnglishDuration(std::string_view text);

struct parsedNumber {
  int64_t value = 0;
  size_t next = 0;  // englishNumber: the index after the last word read
  bool ok = false;
};

// A Chinese numeral from 0 to 99 (零, 两, 一 … 九, 十 in the tens forms).
parsedNumber chineseNumber(std::u32string_view characters);
// The number that begins at words[index]: "a"/"an", decimal digits up to maxDurationNumber, a
// word of the ones or the tens (a tens word may take a ones word of 1 to 9 after it).
parsedNumber englishNumber(const std::vector<std::string>& words, size_t index);

// The span rounded to whole seconds, as hours, minutes and seconds in the catalog's words,
// joined with one space; "" for a span under half a second.
std::string spokenDuration(Duration d, const i18n::LocalText& local);

}  // namespace qv::runtimehost
