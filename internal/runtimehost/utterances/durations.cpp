/*
 * Reads a spoken span of time into a Duration and turns a Duration back into words. parseDuration
 * trims the text and sends it to the Chinese parser if any Han character appears anywhere, and to
 * the English parser otherwise. Both parsers walk their tokens left to right. Each number, plus an
 * optional half, is paired with the unit after it and added to a running total through addTo,
 * which refuses a sum that would overflow. Any leftover number, leftover half or unknown token
 * makes the whole text no span. spokenDuration rounds to whole seconds and splits the span into
 * hours, minutes and seconds, using the strings of the given LocalText.
 */
#include "internal/runtimehost/utterances/durations.h"

#include <array>
#include <charconv>
#include <string_view>
#include <unordered_map>

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/runtimehost/utterances/text.h"

namespace qv::runtimehost {
namespace {

constexpr Duration unitSecond = seconds(1);
constexpr Duration unitMinute = minutes(1);
constexpr Duration unitHour = hours(1);

// The function-local static is built once, on the first call. Its keys point at string literals,
// so the lookups never outlive their text.
const std::unordered_map<std::string_view, Duration>& englishUnits() {
  static const std::unordered_map<std::string_view, Duration> m = {
      {"second", unitSecond}, {"seconds", unitSecond}, {"sec", unitSecond}, {"secs", unitSecond},
      {"minute", unitMinute}, {"minutes", unitMinute}, {"min", unitMinute}, {"mins", unitMinute},
      {"hour", unitHour},     {"hours", unitHour},     {"hr", unitHour},    {"hrs", unitHour},
  };
  return m;
}

// The teens are whole words here, so "fifteen" is one token and never a tens word followed by a
// ones word.
const std::unordered_map<std::string_view, int64_t>& englishOnes() {
  static const std::unordered_map<std::string_view, int64_t> m = {
      {"zero", 0},     {"one", 1},      {"two", 2},        {"three", 3},     {"four", 4},
      {"five", 5},     {"six", 6},      {"seven", 7},      {"eight", 8},     {"nine", 9},
      {"ten", 10},     {"eleven", 11},  {"twelve", 12},    {"thirteen", 13}, {"fourteen", 14},
      {"fifteen", 15}, {"sixteen", 16}, {"seventeen", 17}, {"eighteen", 18}, {"nineteen", 19},
  };
  return m;
}

const std::unordered_map<std::string_view, int64_t>& englishTens() {
  static const std::unordered_map<std::string_view, int64_t> m = {
      {"twenty", 20}, {"thirty", 30},  {"forty", 40},  {"fifty", 50},
      {"sixty", 60},  {"seventy", 70}, {"eighty", 80}, {"ninety", 90},
  };
  return m;
}

struct chineseUnit {
  std::u32string_view text;
  Duration unit;
};
// Tried in this order: the first that stands at the position wins (分钟 before 分).
constexpr std::array<chineseUnit, 6> chineseUnits = {{
    {U"秒钟", unitSecond},
    {U"分钟", unitMinute},
    {U"小时", unitHour},
    {U"钟头", unitHour},
    {U"秒", unitSecond},
    {U"分", unitMinute},
}};

constexpr std::u32string_view chineseNumerals = U"零一二两三四五六七八九十";

bool isChineseNumeral(char32_t r) { return chineseNumerals.find(r) != std::u32string_view::npos; }

// The value of 0-9 of a full-width or ASCII digit, -1 otherwise.
int digitValue(char32_t r) {
  // U+FF10 to U+FF19 are the full-width digits, so the full-width five (U+FF15) gives 5, the same
  // as ASCII '5'.
  if (r >= '0' && r <= '9') return static_cast<int>(r - '0');
  if (r >= 0xFF10 && r <= 0xFF19) return static_cast<int>(r - 0xFF10);
  return -1;
}

// 1 to 9 for the digit characters (两 counts as 2), -1 for anything else, 零 included.
int chineseDigit(char32_t r) {
  constexpr std::u32string_view digits = U"一二三四五六七八九";
  if (r == U'两') return 2;
  size_t at = digits.find(r);
  return at == std::u32string_view::npos ? -1 : static_cast<int>(at) + 1;
}

// total += part, refusing a sum that would not fit.
bool addTo(Duration* total, Duration part) {
  // The test is written as part > max − total, so the comparison itself cannot overflow. Every
  // part is built from non-negative numbers. Example: with total at max − 1, a part of 2 is
  // refused and total is left unchanged.
  if (part.count() > Duration::max().count() - total->count()) return false;
  *total += part;
  return true;
}

// n is at most maxDurationNumber. The count is in nanoseconds (spokenDuration divides by 1e9 to
// get seconds), so the largest product, 100000 hours, is about 3.6e17 and fits in int64.
Duration times(Duration unit, int64_t n) { return unit * n; }

}  // namespace

parsedDuration parseDuration(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return {};
  std::string_view scan = text;
  while (!scan.empty()) {
    DecodedRune d = DecodeRune(scan);
    // One Han character routes the whole text to the Chinese parser, so "1 分 30 秒" is read as
    // Chinese. The trimmed text is passed on, not the scanned remainder.
    if (IsHan(d.rune)) return parseChineseDuration(text);
    scan.remove_prefix(d.size);
  }
  return parseEnglishDuration(text);
}

parsedDuration parseChineseDuration(std::string_view text) {
  // Works on code points, so each CJK character is one index step.
  std::u32string r = runesOf(text);
  Duration total{0};
  int64_t number = 0;
  bool numberPending = false;
  bool halfPending = false;
  size_t i = 0;
  while (i < r.size()) {
    char32_t c = r[i];
    // 个 is skipped wherever it stands, so 一个半小时 reads as 一, 半, 小时.
    if (IsSpace(c) || c == U'个') {
      ++i;
      continue;
    }
    if (c == U'半') {
      if (halfPending) return {};
      halfPending = true;
      ++i;
      continue;
    }
    if (digitValue(c) >= 0) {
      // A digit run after a pending number or half is refused (半3分钟). A half after a number is
      // still allowed, so 3半分钟 gives 3 min 30 s.
      if (numberPending || halfPending) return {};
      int64_t v = 0;
      while (i < r.size() && digitValue(r[i]) >= 0) {
        v = v * 10 + digitValue(r[i]);
        // The limit is checked after each digit, so a long run stops early instead of overflowing.
        // For 100001秒, the sixth digit pushes v past 100000 and the text is refused.
        if (v > maxDurationNumber) return {};
        ++i;
      }
      number = v;
      numberPending = true;
      continue;
    }
    if (isChineseNumeral(c)) {
      // Adjacent numerals go to chineseNumber as one group, so 三五 fails there instead of being
      // read as two numbers.
      if (numberPending || halfPending) return {};
      size_t end = i;
      while (end < r.size() && isChineseNumeral(r[end])) ++end;
      parsedNumber n = chineseNumber(std::u32string_view(r).substr(i, end - i));
      if (!n.ok) return {};
      number = n.value;
      numberPending = true;
      i = end;
      continue;
    }
    const chineseUnit* unit = nullptr;
    for (const chineseUnit& u : chineseUnits) {
      if (std::u32string_view(r).substr(i).starts_with(u.text)) {
        unit = &u;
        break;
      }
    }
    // This also ends the parse on any character that is neither a number nor a unit, such as 后 in
    // 5分钟后, and on a unit with nothing before it, such as 分钟 alone.
    if (unit == nullptr || (!numberPending && !halfPending)) return {};
    Duration part = times(unit->unit, numberPending ? number : 0);
    // Example, 一个半小时: number 1 and a half are pending when 小时 arrives, so the part is 1 h + 30 min
    // = 90 min.
    if (halfPending) part += unit->unit / 2;
    if (!addTo(&total, part)) return {};
    number = 0;
    numberPending = false;
    halfPending = false;
    i += unit->text.size();
  }
  // A dangling number (五), a dangling half (一小时半) or a zero total (零分钟) is no span.
  if (numberPending || halfPending || total.count() == 0) return {};
  return {.value = total, .ok = true};
}

// At most one 十 is allowed. Without 十 the text must be exactly one character. With 十, it may have
// at most one digit before it and at most one after it. Example, 二十五: 十 at index 1, tens = 20,
// then 五 gives 25. 十二三 fails the length check, and 零十 fails because 零 is not a digit here.
parsedNumber chineseNumber(std::u32string_view s) {
  size_t ten = s.find(U'十');
  if (ten != std::u32string_view::npos && s.find(U'十', ten + 1) != std::u32string_view::npos) {
    return {};
  }
  if (ten == std::u32string_view::npos) {
    if (s.size() != 1) return {};
    if (s[0] == U'零') return {.value = 0, .next = 0, .ok = true};
    int d = chineseDigit(s[0]);
    if (d < 0) return {};
    return {.value = d, .next = 0, .ok = true};
  }
  if (ten > 1 || s.size() > ten + 2) return {};
  int64_t tens = 10;
  if (ten == 1) {
    int d = chineseDigit(s[0]);
    if (d < 0) return {};
    tens = d * 10;
  }
  if (s.size() == ten + 1) return {.value = tens, .next = 0, .ok = true};
  int d = chineseDigit(s[ten + 1]);
  if (d < 0) return {};
  return {.value = tens + d, .next = 0, .ok = true};
}

parsedDuration parseEnglishDuration(std::string_view text) {
  std::string lowered;
  lowered.reserve(text.size());
  std::string_view rest = text;
  while (!rest.empty()) {
    DecodedRune d = DecodeRune(rest);
    rest.remove_prefix(d.size);
    char32_t r = lowerRune(d.rune);
    // A hyphen becomes a space, so "twenty-five" splits into two words.
    AppendRune(&lowered, r == '-' ? U' ' : r);
  }
  std::vector<std::string> w;
  const std::string collapsed = CollapseSpace(lowered);
  for (std::string_view piece : Split(collapsed, " ")) {
    if (!piece.empty()) w.emplace_back(piece);
  }

  const auto& units = englishUnits();
  auto isHalfTail = [&](size_t at) {
    return at + 2 < w.size() && w[at] == "and" && w[at + 1] == "a" && w[at + 2] == "half";
  };

  Duration total{0};
  Duration lastUnit{0};
  size_t i = 0;
  while (i < w.size()) {
    // A trailing "and a half" only follows a unit with no half already taken. lastUnit is then
    // cleared, so a second "and a half" is read as the number "a" followed by "half", which is not
    // a unit, and the text fails.
    if (lastUnit.count() != 0 && isHalfTail(i)) {
      if (!addTo(&total, lastUnit / 2)) return {};
      lastUnit = Duration(0);
      i += 3;
      continue;
    }
    // An "and" between parts is skipped only after something has been added. A final "and" with
    // nothing after it is refused ("1 hour and").
    if (total.count() != 0 && w[i] == "and") {
      if (i + 1 == w.size()) return {};
      ++i;
    }
    // The form "half a/an <unit>": "half an hour" adds 30 min. "half a" with no unit after it is
    // refused.
    if (w[i] == "half") {
      if (i + 2 >= w.size() || (w[i + 1] != "a" && w[i + 1] != "an")) return {};
      auto u = units.find(w[i + 2]);
      if (u == units.end()) return {};
      if (!addTo(&total, u->second / 2)) return {};
      lastUnit = Duration(0);
      i += 3;
      continue;
    }
    parsedNumber n = englishNumber(w, i);
    if (!n.ok) return {};
    size_t at = n.next;
    bool half = false;
    // The form "<number> and a half <unit>": "one and a half hours" gives 1 h + 30 min.
    if (isHalfTail(at)) {
      half = true;
      at += 3;
    }
    // A number with no word after it, such as "5", is no span.
    if (at >= w.size()) return {};
    auto u = units.find(w[at]);
    if (u == units.end()) return {};
    Duration part = times(u->second, n.value);
    if (half) part += u->second / 2;
    if (!addTo(&total, part)) return {};
    // lastUnit is kept only when no half was taken, so "one and a half hours and a half" has no
    // unit for the tail to halve.
    lastUnit = half ? Duration(0) : u->second;
    i = at + 1;
  }
  if (total.count() == 0) return {};
  return {.value = total, .ok = true};
}

parsedNumber englishNumber(const std::vector<std::string>& words, size_t index) {
  if (index >= words.size()) return {};
  std::string_view w = words[index];
  if (w == "a" || w == "an") return {.value = 1, .next = index + 1, .ok = true};

  std::string_view digits = w;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    // Too long to read is out of range as well.
    if (digits.size() > 18) return {};
    int64_t v = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (negative) v = -v;
    if (v < 0 || v > maxDurationNumber) return {};
    return {.value = v, .next = index + 1, .ok = true};
  }

  if (auto it = englishOnes().find(w); it != englishOnes().end()) {
    return {.value = it->second, .next = index + 1, .ok = true};
  }
  // A tens word joins only a ones word from 1 to 9. For "twenty eleven", only 20 is read, and next
  // points at "eleven", which the caller then fails to find as a unit.
  if (auto it = englishTens().find(w); it != englishTens().end()) {
    if (index + 1 < words.size()) {
      auto one = englishOnes().find(words[index + 1]);
      if (one != englishOnes().end() && one->second >= 1 && one->second <= 9) {
        return {.value = it->second + one->second, .next = index + 2, .ok = true};
      }
    }
    return {.value = it->second, .next = index + 1, .ok = true};
  }
  return {};
}

std::string spokenDuration(Duration d, const i18n::LocalText& local) {
  // Nearest whole second, halves away from zero.
  int64_t ns = d.count();
  // Division truncates toward zero, so rem carries the sign of ns. Examples: 59.6 s becomes 60 s,
  // and 1.5 s becomes 2 s.
  int64_t secs = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  if (rem >= 500'000'000) ++secs;
  if (rem <= -500'000'000) --secs;

  const int64_t counts[3] = {secs / 3600, (secs % 3600) / 60, secs % 60};
  const std::string_view one[3] = {local.OneHour, local.OneMinute, local.OneSecond};
  const std::string_view many[3] = {local.HoursFmt, local.MinutesFmt, local.SecondsFmt};
  std::string out;
  for (int i = 0; i < 3; ++i) {
    // Zero and negative parts are skipped. So 7205 s says hours and seconds with no minutes, and
    // any span that rounds to zero or below gives "".
    if (counts[i] <= 0) continue;
    if (!out.empty()) out += ' ';
    // Exactly 1 uses the catalog's singular word. Any other count is formatted into the plural
    // pattern.
    out += counts[i] == 1 ? std::string(one[i]) : Sprintf(many[i], counts[i]);
  }
  return out;
}

}  // namespace qv::runtimehost
