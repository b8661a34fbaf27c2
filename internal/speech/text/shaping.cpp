// Text shaping for speech. The patterns are small hand-written matchers (what a regular
// expression would match, leftmost first), so shaping stays cheap on every streamed delta and
// works on code points where the pattern names CJK characters.

#include "internal/speech/text/shaping.h"

#include <array>
#include <cstdint>
#include <vector>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"

namespace qv::speech {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool asciiSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool asciiDigit(char c) { return c >= '0' && c <= '9'; }
bool asciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool asciiLower(char c) { return c >= 'a' && c <= 'z'; }
bool asciiLetter(char c) { return asciiUpper(c) || asciiLower(c); }
bool asciiAlnum(char c) { return asciiLetter(c) || asciiDigit(c); }

bool startsWith(std::string_view s, std::size_t at, std::string_view prefix) {
  return s.size() >= at + prefix.size() && s.compare(at, prefix.size(), prefix) == 0;
}

std::size_t skipSpaces(std::string_view s, std::size_t i) {
  while (i < s.size() && asciiSpace(s[i])) ++i;
  return i;
}

std::size_t skipDigits(std::string_view s, std::size_t i) {
  while (i < s.size() && asciiDigit(s[i])) ++i;
  return i;
}

// ---- line-start markers: the length of the match at the start, 0 for none ----

// "#{1,6}\s+"
std::size_t headingLen(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] == '#') ++n;
  if (n < 1 || n > 6) return 0;
  const std::size_t end = skipSpaces(s, n);
  return end > n ? end : 0;
}

// ">\s*"
std::size_t quoteLen(std::string_view s) {
  return !s.empty() && s[0] == '>' ? skipSpaces(s, 1) : 0;
}

// "（" (digits or the Chinese numerals one to ten)+ "）" "\s*"
std::size_t parenNumberLen(std::string_view s) {
  if (!startsWith(s, 0, "（")) return 0;
  std::size_t i = std::string_view("（").size();
  const std::size_t digits = skipDigits(s, i);
  if (digits > i) {
    i = digits;
  } else {
    const std::size_t from = i;
    for (;;) {
      DecodedRune r = DecodeRune(s.substr(i));
      if (std::u32string_view(U"一二三四五六七八九十").find(r.rune) == npos || r.size == 0) break;
      i += r.size;
    }
    if (i == from) return 0;
  }
  if (!startsWith(s, i, "）")) return 0;
  return skipSpaces(s, i + std::string_view("）").size());
}

// "[-*+•]\s+|\d+[、）]\s*|（\d+）\s*|（[一二三四五六七八九十]+）\s*"
std::size_t bulletLen(std::string_view s) {
  if (s.empty()) return 0;
  const DecodedRune first = DecodeRune(s);
  if (first.rune == '-' || first.rune == '*' || first.rune == '+' || first.rune == U'•') {
    const std::size_t end = skipSpaces(s, first.size);
    return end > first.size ? end : 0;
  }
  const std::size_t digits = skipDigits(s, 0);
  if (digits > 0) {
    for (std::string_view mark : {"、", "）"}) {
      if (startsWith(s, digits, mark)) return skipSpaces(s, digits + mark.size());
    }
    return 0;
  }
  return parenNumberLen(s);
}

// "^\d+[.)]$"
bool isNumberDot(std::string_view s) {
  const std::size_t digits = skipDigits(s, 0);
  return digits > 0 && digits + 1 == s.size() && (s[digits] == '.' || s[digits] == ')');
}

// ---- links and addresses ----

// Every "[text](target)" replaced by its text.
std::string replaceLinks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '[') {
      const std::size_t close = s.find(']', i + 1);
      if (close != npos && close + 1 < s.size() && s[close + 1] == '(') {
        const std::size_t paren = s.find(')', close + 2);
        if (paren != npos) {
          out.append(s.substr(i + 1, close - i - 1));
          i = paren + 1;
          continue;
        }
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

// A "[text](target" that runs to the end replaced by its text; false when there is none.
bool replaceOpenLink(std::string& s) {
  for (std::size_t i = s.find('['); i != npos; i = s.find('[', i + 1)) {
    const std::size_t close = s.find(']', i + 1);
    if (close == npos) return false;
    if (close + 1 < s.size() && s[close + 1] == '(' && s.find(')', close + 2) == npos) {
      s = s.substr(0, i) + s.substr(i + 1, close - i - 1);
      return true;
    }
  }
  return false;
}

bool urlRune(char32_t r) {
  if (r < 0x80) {
    const char c = static_cast<char>(r);
    return !asciiSpace(c) && c != '<' && c != '>' && c != '"' && c != '\'' && c != '(' && c != ')';
  }
  return std::u32string_view(U"，。、；：！？）】」』").find(r) == npos;
}

// The end of a web address ("<?https?://" and at least one address character) starting at i,
// or npos.
std::size_t urlEnd(std::string_view s, std::size_t i) {
  std::size_t j = i;
  if (j < s.size() && s[j] == '<') ++j;
  if (!startsWith(s, j, "http")) return npos;
  j += 4;
  if (j < s.size() && s[j] == 's') ++j;
  if (!startsWith(s, j, "://")) return npos;
  j += 3;
  const std::size_t from = j;
  while (j < s.size()) {
    const DecodedRune r = DecodeRune(s.substr(j));
    if (!urlRune(r.rune)) break;
    j += r.size;
  }
  return j > from ? j : npos;
}

// The text without its web addresses; `atEnd` tells whether the last one ended the text.
std::string removeURLs(std::string_view s, bool& atEnd) {
  std::string out;
  out.reserve(s.size());
  atEnd = false;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t end = (s[i] == '<' || s[i] == 'h') ? urlEnd(s, i) : npos;
    if (end != npos) {
      atEnd = end == s.size();
      i = end;
      continue;
    }
    out.push_back(s[i++]);
  }
  return out;
}

bool urlTailByte(char c) {
  return asciiAlnum(c) || std::string_view("._~:/?#@!$&+=%[]-").find(c) != npos;
}

// True when the trimmed piece is not empty and made only of address characters.
bool addressContinues(std::string_view piece) {
  std::string_view t = TrimSpace(piece);
  if (t.empty()) return false;
  for (char c : t) {
    if (!speechAddressRune(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// ---- technical terms ----

// The spoken form of one part of a term: camel case split into words, short acronyms spelled.
std::string speakPart(std::string_view part) {
  std::vector<std::string_view> words;
  std::size_t from = 0;
  for (std::size_t k = 1; k < part.size(); ++k) {
    const bool lowerUpper = asciiLower(part[k - 1]) && asciiUpper(part[k]);
    const bool acronymEnd = asciiUpper(part[k - 1]) && asciiUpper(part[k]) && k + 1 < part.size() &&
                            asciiLower(part[k + 1]);
    if (lowerUpper || acronymEnd) {
      words.push_back(part.substr(from, k - from));
      from = k;
    }
  }
  words.push_back(part.substr(from));
  std::string out;
  for (std::string_view w : words) {
    if (!out.empty()) out.push_back(' ');
    bool acronym = w.size() >= 2 && w.size() <= 5;
    for (char c : w) acronym = acronym && asciiUpper(c);
    if (!acronym) {
      out.append(w);
      continue;
    }
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (i > 0) out.push_back(' ');
      out.push_back(w[i]);
    }
  }
  return out;
}

std::string speakTerm(std::string_view term, bool chinese) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t k = 0; k < term.size(); ++k) {
    const char c = term[k];
    if (c != '.' && c != '/' && c != '_' && c != '-') continue;
    out += speakPart(term.substr(from, k - from));
    const bool between =
        k > 0 && k + 1 < term.size() && asciiLetter(term[k - 1]) && asciiLetter(term[k + 1]);
    if (!between) {
      out.push_back(c);
    } else if (c == '.') {
      out += chinese ? " 点 " : " dot ";
    } else if (c == '/') {
      out += chinese ? " 斜杠 " : " slash ";
    } else {
      out.push_back(' ');
    }
    from = k + 1;
  }
  out += speakPart(term.substr(from));
  return out;
}

// The end of a term "[A-Za-z0-9]+(?:[./_-][A-Za-z0-9]+)*" that starts at i (an ASCII letter or
// digit).
std::size_t termEnd(std::string_view s, std::size_t i) {
  while (i < s.size() && asciiAlnum(s[i])) ++i;
  while (i + 1 < s.size() && std::string_view("./_-").find(s[i]) != npos && asciiAlnum(s[i + 1])) {
    i += 1;
    while (i < s.size() && asciiAlnum(s[i])) ++i;
  }
  return i;
}

// ---- numbers ----

constexpr std::array<const char*, 20> numberOnes = {
    "zero",     "one",     "two",     "three",     "four",     "five",    "six",
    "seven",    "eight",   "nine",    "ten",       "eleven",   "twelve",  "thirteen",
    "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
constexpr std::array<const char*, 10> numberTens = {
    "", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};
struct scale {
  uint64_t value;
  const char* word;
};
constexpr scale numberScales[] = {
    {1'000'000'000, "billion"}, {1'000'000, "million"}, {1'000, "thousand"}};

void appendWord(std::string& out, std::string_view word) {
  if (!out.empty()) out.push_back(' ');
  out.append(word);
}

std::string underThousand(uint64_t n) {
  std::string out;
  if (n >= 100) {
    appendWord(out, numberOnes[n / 100]);
    appendWord(out, "hundred");
  }
  const uint64_t r = n % 100;
  if (r > 0 && r < 20) {
    appendWord(out, numberOnes[r]);
  } else if (r >= 20) {
    appendWord(out, numberTens[r / 10]);
    if (r % 10 != 0) appendWord(out, numberOnes[r % 10]);
  }
  return out;
}

std::string cardinalWords(uint64_t n) {
  if (n == 0) return "zero";
  std::string out;
  for (const scale& sc : numberScales) {
    if (n < sc.value) continue;
    appendWord(out, underThousand(n / sc.value));
    appendWord(out, sc.word);
    n %= sc.value;
  }
  if (n > 0) appendWord(out, underThousand(n));
  return out;
}

std::string digitsSpoken(std::string_view digits) {
  std::string out;
  for (char d : digits) appendWord(out, numberOnes[static_cast<std::size_t>(d - '0')]);
  return out;
}

std::string cardinal(std::string_view digits) {
  if (digits.size() == 1 || (digits.size() >= 2 && digits.size() <= 12 && digits[0] != '0')) {
    uint64_t n = 0;
    for (char d : digits) n = n * 10 + static_cast<uint64_t>(d - '0');
    return cardinalWords(n);
  }
  return digitsSpoken(digits);
}

// The digits at i with their thousands commas taken out; `end` is the position after them.
std::string scanDigits(std::string_view s, std::size_t i, std::size_t& end) {
  std::size_t j = skipDigits(s, i);
  std::string digits(s.substr(i, j - i));
  while (j + 4 <= s.size() && s[j] == ',' && asciiDigit(s[j + 1]) && asciiDigit(s[j + 2]) &&
         asciiDigit(s[j + 3]) && (j + 4 == s.size() || !asciiDigit(s[j + 4]))) {
    digits.append(s.substr(j + 1, 3));
    j += 4;
  }
  end = j;
  return digits;
}

// The words of the number at i (digits, thousands commas, a decimal fraction).
std::string numberAt(std::string_view s, std::size_t i, std::size_t& end) {
  std::string words = cardinal(scanDigits(s, i, end));
  if (end + 1 < s.size() && s[end] == '.' && asciiDigit(s[end + 1])) {
    std::size_t fracEnd = 0;
    words += " point " + digitsSpoken(scanDigits(s, end + 1, fracEnd));
    end = fracEnd;
  }
  return words;
}

std::string englishNumbers(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    const bool minus = c == '-' && i + 1 < s.size() && asciiDigit(s[i + 1]) &&
                       (i == 0 || std::string_view("\t\n ([").find(s[i - 1]) != npos);
    if (!minus && !asciiDigit(c)) {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t end = 0;
    const std::string words = numberAt(s, minus ? i + 1 : i, end);
    if (i > 0 && asciiLetter(s[i - 1])) out.push_back(' ');
    if (minus) out += "minus ";
    out += words;
    if (end < s.size() && asciiLetter(s[end])) out.push_back(' ');
    i = end;
  }
  return out;
}

}  // namespace

bool isSpokenWord(char32_t r) { return IsLetter(r) || IsDigit(r); }

bool speechAddressRune(char32_t r) {
  return r < 0x80 && (asciiAlnum(static_cast<char>(r)) ||
                      std::string_view(".-+:/_?=%#@&~!;[]").find(static_cast<char>(r)) != npos);
}

std::string stripSpoken::apply(std::string_view piece) {
  const bool startsLine = !midLine;
  const bool endsLine = !piece.empty() && piece.back() == '\n';
  midLine = !endsLine;
  std::string text(TrimSpace(piece));

  const bool continues = cutTarget;
  const bool goesOn = continues && !endsLine && addressContinues(piece);

  if (!pending.empty()) {
    std::string held = std::move(pending);
    pending.clear();
    // "1." held back and "5 kg" next: the point was a decimal point after all.
    if (!text.empty() && IsDigit(DecodeRune(piece).rune)) text = held + text;
  }

  if (continues) {
    cutTarget = false;
    std::size_t tail = 0;
    while (tail < text.size() && urlTailByte(text[tail])) ++tail;
    text.erase(0, tail);
    for (bool again = true; again;) {
      again = false;
      for (std::string_view closer : {")", "]", "）", "】", "」", "』"}) {
        if (startsWith(text, 0, closer)) {
          text.erase(0, closer.size());
          again = true;
        }
      }
    }
  }
  if (text.empty()) {
    cutTarget = goesOn;
    return "";
  }
  if (startsWith(text, 0, "```") || startsWith(text, 0, "~~~")) {
    // The fence line, with any language name on it, is not spoken.
    inFence = !inFence;
    return "";
  }
  if (inFence) return "";
  if (startsLine) {
    text.erase(0, headingLen(text));
    text.erase(0, quoteLen(text));
    text.erase(0, bulletLen(text));
  }
  if (!continues && isNumberDot(text)) {
    pending = std::move(text);
    return "";
  }

  text = replaceLinks(text);
  bool endsInTarget = replaceOpenLink(text);
  bool urlAtEnd = false;
  text = removeURLs(text, urlAtEnd);
  endsInTarget = endsInTarget || urlAtEnd;
  cutTarget = !endsLine && (goesOn || endsInTarget);

  std::string cleaned;
  cleaned.reserve(text.size());
  for (char c : text) {
    if (c == '*' || c == '`') continue;
    cleaned.push_back(c == '|' ? ' ' : c);
  }
  std::string out = CollapseSpace(cleaned);
  for (std::size_t i = 0; i < out.size();) {
    const DecodedRune r = DecodeRune(std::string_view(out).substr(i));
    if (isSpokenWord(r.rune)) return out;
    i += r.size;
  }
  return "";
}

std::string DominantLang(std::string_view text, std::string_view fallback) {
  std::size_t han = 0, latin = 0;
  for (std::size_t i = 0; i < text.size();) {
    const DecodedRune r = DecodeRune(text.substr(i));
    if (r.rune < 0x80) {
      latin += asciiLetter(static_cast<char>(r.rune)) ? 1 : 0;
    } else if (IsHan(r.rune)) {
      ++han;
    }
    i += r.size;
  }
  if (han + latin == 0) return fallback == "en" ? "en" : "zh";
  return han * 10 >= han + latin ? "zh" : "en";
}

std::string termsForSpeech(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (startsWith(text, i, "：")) {
      s += "，";
      i += std::string_view("：").size();
    } else {
      s.push_back(text[i++]);
    }
  }
  const bool chinese = DominantLang(s, "zh") == "zh";
  std::string out;
  out.reserve(s.size() * 2);
  for (std::size_t i = 0; i < s.size();) {
    if (!asciiAlnum(s[i])) {
      out.push_back(s[i++]);
      continue;
    }
    const std::size_t end = termEnd(s, i);
    out += speakTerm(std::string_view(s).substr(i, end - i), chinese);
    i = end;
  }
  return out;
}

std::string numbersForSpeech(std::string_view text) {
  if (DominantLang(text, "zh") != "en") return std::string(text);
  return englishNumbers(text);
}

}  // namespace qv::speech
