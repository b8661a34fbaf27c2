#include "internal/tools/html_text.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/tools/html_entities.h"

namespace qv::tools {
namespace {

// Legacy names without ";" are at most this long ("frac34", "middot").
constexpr size_t longestEntityWithoutSemicolon = 6;

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

const HTMLEntity* findEntity(std::string_view name) {
  const HTMLEntity* end = htmlEntities + htmlEntityCount;
  const HTMLEntity* it = std::lower_bound(
      htmlEntities, end, name, [](const HTMLEntity& e, std::string_view n) { return e.name < n; });
  return it != end && it->name == name ? it : nullptr;
}

// Decodes the reference at the start of `s` (which begins with "&") onto `out`; returns the
// bytes of `s` it used.
size_t unescapeEntity(std::string_view s, std::string* out) {
  if (s.size() <= 1) {
    out->push_back('&');
    return 1;
  }
  size_t i = 1;
  if (s[i] == '#') {
    if (s.size() <= 3) {  // at least "&#." is needed
      out->push_back('&');
      return 1;
    }
    ++i;
    bool hex = false;
    if (s[i] == 'x' || s[i] == 'X') {
      hex = true;
      ++i;
    }
    uint32_t x = 0;
    while (i < s.size()) {
      char c = s[i++];
      int digit = -1;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (hex && c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (hex && c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      }
      if (digit >= 0) {
        // Saturate: anything past U+10FFFF ends as the replacement character anyway.
        x = std::min<uint32_t>(x * (hex ? 16 : 10) + static_cast<uint32_t>(digit), 0x110000);
        continue;
      }
      if (c != ';') --i;
      break;
    }
    if (i <= 3) {  // no digit
      out->push_back('&');
      return 1;
    }
    char32_t r = x;
    if (x >= 0x80 && x <= 0x9F) {
      r = htmlC1Replacements[x - 0x80];
    } else if (x == 0 || (x >= 0xD800 && x <= 0xDFFF) || x > 0x10FFFF) {
      r = RuneError;
    }
    AppendRune(out, r);
    return i;
  }

  // The longest run of letters and digits, with a ";" after it when there is one.
  while (i < s.size()) {
    char c = s[i++];
    if (isAlnum(c)) continue;
    if (c != ';') --i;
    break;
  }
  std::string_view name = s.substr(1, i - 1);
  if (!name.empty()) {
    if (const HTMLEntity* e = findEntity(name)) {
      out->append(e->value);
      return i;
    }
    size_t maxLen = std::min(name.size() - 1, longestEntityWithoutSemicolon);
    for (size_t j = maxLen; j > 1; --j) {
      if (const HTMLEntity* e = findEntity(name.substr(0, j))) {
        out->append(e->value);
        return j + 1;
      }
    }
  }
  out->append(s.substr(0, i));
  return i;
}

// The chain of expressions that turns a page into text. Each step replaces every match of its
// expression, leftmost first and without overlaps, as a global replacement does. To keep a 2 MiB
// page within a few dozen milliseconds, a step does not search the whole text with RE2: its
// `next` function names the positions where a match can start (every such position; it may name
// more, never fewer), and the match there is decided either by RE2 anchored at that position, or,
// for the steps whose expression is a plain character pattern, by `match`, which reads the same
// text the expression describes (the tests check every step against RE2's own global
// replacement). Both only ever move forward, so a page of any shape costs linear time and no
// stack.

constexpr size_t noMatch = std::string_view::npos;
constexpr size_t askRE2 = noMatch - 1;
constexpr size_t noMore = noMatch - 2;  // no match here, and none further on

using finder = size_t (*)(std::string_view s, size_t from);
// The length of the match at `p`; noMatch, noMore, or askRE2 when only RE2 can tell.
using matcher = size_t (*)(std::string_view s, size_t p);

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
bool nonASCII(char c) { return static_cast<unsigned char>(c) >= 0x80; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }
// \s of RE2.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Whether `name` may follow position `p` under (?i): every byte equal without regard to ASCII
// case, up to the first non-ASCII byte (a character such as U+017F may fold to a letter; RE2
// decides those).
bool mayStartWith(std::string_view s, size_t p, std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    if (p + i >= s.size()) return false;
    char c = s[p + i];
    if (nonASCII(c)) return true;
    if (lowerASCII(c) != name[i]) return false;
  }
  return true;
}

// "<" and then the element's name (see mayStartWith).
template <const std::string_view& name>
size_t elementStart(std::string_view s, size_t from) {
  for (size_t p = s.find('<', from); p != noMatch; p = s.find('<', p + 1)) {
    if (mayStartWith(s, p + 1, name)) return p;
  }
  return noMatch;
}
constexpr std::string_view scriptName = "script", styleName = "style", noscriptName = "noscript",
                           svgName = "svg", headName = "head", titleName = "title";

// Either element of the unclosed-element step.
size_t scriptOrStyleStart(std::string_view s, size_t from) {
  for (size_t p = s.find('<', from); p != noMatch; p = s.find('<', p + 1)) {
    if (mayStartWith(s, p + 1, scriptName) || mayStartWith(s, p + 1, styleName)) return p;
  }
  return noMatch;
}

size_t commentStart(std::string_view s, size_t from) { return s.find("<!--", from); }

size_t lessThan(std::string_view s, size_t from) { return s.find('<', from); }

// (?s)<!--.*?-->
size_t commentAt(std::string_view s, size_t p) {
  size_t close = s.find("-->", p + 4);
  return close == noMatch ? noMore : close + 3 - p;
}

// (?s)<!--.*$
size_t restAt(std::string_view s, size_t p) { return s.size() - p; }

// (?i)<br\s*/?>
size_t lineBreakAt(std::string_view s, size_t p) {
  if (p + 3 >= s.size() || lowerASCII(s[p + 1]) != 'b' || lowerASCII(s[p + 2]) != 'r') {
    return noMatch;
  }
  size_t i = p + 3;
  while (i < s.size() && isSpace(s[i])) ++i;
  if (i < s.size() && s[i] == '/') ++i;
  return i < s.size() && s[i] == '>' ? i + 1 - p : noMatch;
}

// (?i)</(?:p|div|li|tr|h[1-6]|section|article|td|th|ul|ol|table|blockquote|pre)\s*>
size_t blockEndAt(std::string_view s, size_t p) {
  if (p + 1 >= s.size() || s[p + 1] != '/') return noMatch;
  size_t i = p + 2;
  std::string name;
  while (i < s.size() && name.size() <= 10) {
    char c = s[i];
    if (nonASCII(c)) return askRE2;  // "ſ" and "K" fold to letters of these names
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) break;
    name.push_back(lowerASCII(c));
    ++i;
  }
  static constexpr std::string_view names[] = {
      "p",       "div",     "li", "tr", "h1", "h2", "h3",    "h4",         "h5", "h6",
      "section", "article", "td", "th", "ul", "ol", "table", "blockquote", "pre"};
  if (std::find(std::begin(names), std::end(names), name) == std::end(names)) return noMatch;
  while (i < s.size() && isSpace(s[i])) ++i;
  return i < s.size() && s[i] == '>' ? i + 1 - p : noMatch;
}

// (?s)<[^>]+>
size_t tagAt(std::string_view s, size_t p) {
  if (p + 1 >= s.size() || s[p + 1] == '>') return noMatch;
  size_t close = s.find('>', p + 1);
  return close == noMatch ? noMore : close + 1 - p;
}

size_t blankLength(std::string_view s, size_t i) {
  if (i < s.size() && isBlank(s[i])) return 1;
  if (i + 1 < s.size() && s[i] == '\xC2' && s[i + 1] == '\xA0') return 2;
  return 0;
}

// A run of blanks that one blank would not replace by itself.
size_t blankRunStart(std::string_view s, size_t from) {
  for (size_t p = from; p < s.size(); ++p) {
    if (s[p] == '\t' || (s[p] == '\xC2' && blankLength(s, p) == 2)) return p;
    if (s[p] == ' ' && blankLength(s, p + 1) > 0) return p;
  }
  return noMatch;
}

// [ \t\x{00a0}]+
size_t blankRunAt(std::string_view s, size_t p) {
  size_t i = p;
  while (size_t n = blankLength(s, i)) i += n;
  return i > p ? i - p : noMatch;
}

size_t lineFeed(std::string_view s, size_t from) { return s.find('\n', from); }

// \n\s*\n+: up to the last line feed of the white space that follows.
size_t emptyLinesAt(std::string_view s, size_t p) {
  size_t last = noMatch;
  for (size_t i = p + 1; i < s.size() && isSpace(s[i]); ++i) {
    if (s[i] == '\n') last = i;
  }
  return last == noMatch ? noMatch : last + 1 - p;
}

// Blanks that begin a line, or that run to its end; other runs are passed over whole.
size_t lineEdgeStart(std::string_view s, size_t from) {
  for (size_t p = from; p < s.size(); ++p) {
    if (!isBlank(s[p])) continue;
    if (p == 0 || s[p - 1] == '\n') return p;
    size_t e = p;
    while (e < s.size() && isBlank(s[e])) ++e;
    if (e == s.size() || s[e] == '\n') return p;
    p = e;
  }
  return noMatch;
}

// (?m)^[ \t]+|[ \t]+$ at a position lineEdgeStart names.
size_t lineEdgeAt(std::string_view s, size_t p) {
  size_t e = p;
  while (e < s.size() && isBlank(s[e])) ++e;
  return e > p ? e - p : noMatch;
}

struct step {
  RE2 re;
  finder next;
  matcher match;  // null: RE2 decides
  std::string_view with;
};

struct patterns {
  RE2 title{R"((?is)<title\b[^>]*>(.*?)</title\s*>)"};
  // Before the character references are decoded, in this order.
  step markup[11] = {
      {RE2{R"((?is)<script\b[^>]*>.*?</script\s*>)"}, elementStart<scriptName>, nullptr, " "},
      {RE2{R"((?is)<style\b[^>]*>.*?</style\s*>)"}, elementStart<styleName>, nullptr, " "},
      {RE2{R"((?is)<noscript\b[^>]*>.*?</noscript\s*>)"}, elementStart<noscriptName>, nullptr, " "},
      {RE2{R"((?is)<svg\b[^>]*>.*?</svg\s*>)"}, elementStart<svgName>, nullptr, " "},
      {RE2{R"((?is)<head\b[^>]*>.*?</head\s*>)"}, elementStart<headName>, nullptr, " "},
      {RE2{R"((?is)<(?:script|style)\b[^>]*>.*$)"}, scriptOrStyleStart, nullptr, " "},
      {RE2{R"((?s)<!--.*?-->)"}, commentStart, commentAt, " "},
      {RE2{R"((?s)<!--.*$)"}, commentStart, restAt, " "},
      {RE2{R"((?i)<br\s*/?>)"}, lessThan, lineBreakAt, "\n"},
      {RE2{R"((?i)</(?:p|div|li|tr|h[1-6]|section|article|td|th|ul|ol|table|blockquote|pre)\s*>)"},
       lessThan, blockEndAt, "\n"},
      {RE2{R"((?s)<[^>]+>)"}, lessThan, tagAt, " "},
  };
  // After them, in this order.
  step spacing[3] = {
      {RE2{R"([ \t\x{00a0}]+)"}, blankRunStart, blankRunAt, " "},
      {RE2{R"(\n\s*\n+)"}, lineFeed, emptyLinesAt, "\n"},
      {RE2{R"((?m)^[ \t]+|[ \t]+$)"}, lineEdgeStart, lineEdgeAt, ""},
  };
  RE2 anySpace{R"([\s\v\x{00a0}]+)"};
};

// The match of `re` at `p` or, when there is none there, the leftmost one after it: the anchored
// try is the cheap common case, and the search after a failed try reads on only to the next
// match, so no stretch of text is read again and again. False when no match remains.
bool matchFrom(const RE2& re, std::string_view text, size_t p, re2::StringPiece* groups,
               int ngroups) {
  const re2::StringPiece t(text.data(), text.size());
  if (re.Match(t, p, text.size(), RE2::ANCHOR_START, groups, ngroups)) return true;
  return p + 1 < text.size() && re.Match(t, p + 1, text.size(), RE2::UNANCHORED, groups, ngroups);
}

const patterns& compiled() {
  static const patterns* p = new patterns();
  return *p;
}

// Applies one step. The text is rewritten in place: every replacement is no longer than its
// match, so the written part never overtakes the part still to be read; and no step looks
// before its match for anything but a line feed, which no step writes over anything else.
void apply(const step& st, std::string* s) {
  char* const b = s->data();
  const size_t n = s->size();
  const std::string_view text(b, n);
  size_t w = 0, r = 0;  // next byte to write, next byte not yet copied
  for (size_t p = st.next(text, 0); p != noMatch;) {
    size_t len = st.match != nullptr ? st.match(text, p) : askRE2;
    if (len == askRE2) {
      re2::StringPiece m;
      if (!matchFrom(st.re, text, p, &m, 1)) break;
      p = static_cast<size_t>(m.data() - b);
      len = m.size();
    }
    if (len == noMore) break;
    if (len == noMatch || len == 0 || len < st.with.size()) {
      p = p + 1 < n ? st.next(text, p + 1) : noMatch;
      continue;
    }
    if (w != r) std::memmove(b + w, b + r, p - r);
    w += p - r;
    std::memcpy(b + w, st.with.data(), st.with.size());
    w += st.with.size();
    r = p + len;
    p = r < n ? st.next(text, r) : noMatch;
  }
  if (w == r) return;
  std::memmove(b + w, b + r, n - r);
  s->resize(w + n - r);
}

}  // namespace

std::string UnescapeHTML(std::string_view s) {
  size_t amp = s.find('&');
  if (amp == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  while (amp != std::string_view::npos) {
    out.append(s.substr(0, amp));
    s.remove_prefix(amp);
    s.remove_prefix(unescapeEntity(s, &out));
    amp = s.find('&');
  }
  out.append(s);
  return out;
}

std::string webCollapse(std::string_view html) {
  const patterns& p = compiled();
  std::string s(html);
  apply(p.markup[10], &s);
  s = UnescapeHTML(s);
  // Line breaks too: a title stays on its one line of the header.
  RE2::GlobalReplace(&s, p.anySpace, " ");
  return std::string(TrimSpace(s));
}

PageText webPageText(std::string_view bytes) {
  const patterns& p = compiled();
  PageText out;
  // Pages are nearly always valid UTF-8, which is checked far faster than it is rebuilt.
  std::string s = ValidUTF8(bytes) ? std::string(bytes) : ToValidUTF8(bytes);
  re2::StringPiece groups[2];
  size_t at = elementStart<titleName>(s, 0);
  if (at != noMatch && matchFrom(p.title, s, at, groups, 2)) {
    out.title = webCollapse(std::string_view(groups[1].data(), groups[1].size()));
  }
  for (const step& st : p.markup) apply(st, &s);
  s = UnescapeHTML(s);
  for (const step& st : p.spacing) apply(st, &s);
  out.text = std::string(TrimSpace(s));
  return out;
}

}  // namespace qv::tools
