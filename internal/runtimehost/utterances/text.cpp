/*
 * Answers per-character case and punctuation questions. ASCII is handled inline and other code
 * points go to ICU; equalFold and runesOf walk UTF-8 one decoded character at a time.
 */
#include "internal/runtimehost/utterances/text.h"

#include <unicode/uchar.h>

#include "internal/base/utf8.h"

namespace qv::runtimehost {

char32_t lowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
}

char32_t foldRune(char32_t r) {
  if (r < 0x80) return lowerRune(r);
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT));
}

bool isPunct(char32_t r) { return u_ispunct(static_cast<UChar32>(r)); }

bool equalFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    DecodedRune x = DecodeRune(a);
    DecodedRune y = DecodeRune(b);
    // Raw equality is checked first so ICU folding runs only for characters that differ.
    if (x.rune != y.rune && foldRune(x.rune) != foldRune(y.rune)) return false;
    a.remove_prefix(x.size);
    b.remove_prefix(y.size);
  }
  // Both sides must be exhausted, so a proper prefix does not compare equal.
  return a.empty() && b.empty();
}

std::u32string runesOf(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    out.push_back(d.rune);
    s.remove_prefix(d.size);
  }
  return out;
}

}  // namespace qv::runtimehost
