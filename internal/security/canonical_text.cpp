/*
 * Implements the shared text helpers on the project's UTF-8 decoder and ICU character properties.
 * ASCII letters are lower-cased directly, and every other character goes through ICU.
 */
#include "internal/security/canonical_text.h"

#include <unicode/uchar.h>

#include "internal/base/utf8.h"

namespace qv::security {

bool isSpace(char32_t r) { return u_isUWhiteSpace(static_cast<UChar32>(r)); }

bool isLetterOrDigit(char32_t r) {
  // A decoding failure is never a letter or a digit.
  if (r == RuneError) return false;
  auto c = static_cast<UChar32>(r);
  return u_isalpha(c) || u_isdigit(c);
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    // A one-byte RuneError is an invalid byte; it stops the trimming, so such bytes stay in the
    // result.
    if (d.size == 1 && d.rune == RuneError) break;
    if (!isSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    DecodedRune d = DecodeLastRune(s);
    if (d.size == 1 && d.rune == RuneError) break;
    if (!isSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    s.remove_prefix(d.size);
    // ASCII takes a fast path that folds only A–Z. Anything else goes through ICU's one-to-one
    // mapping and is re-encoded.
    if (d.rune < 0x80) {
      char c = static_cast<char>(d.rune);
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      out.push_back(c);
      continue;
    }
    AppendRune(&out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
  }
  return out;
}

}  // namespace qv::security
