// The fingerprint of a field's text, and text measured in the units accessibility toolkits count.

#include <cstdint>

#include "internal/base/utf8.h"
#include "internal/dictation/native/shims.h"
#include "internal/dictation/native/text_units.h"

namespace qv::dictation::native {

namespace {

// The UTF-16 code units of r: one, or a surrogate pair above the basic plane.
int unitsOf(char32_t r, uint16_t* first, uint16_t* last) {
  if (r < 0x10000) {
    *first = *last = static_cast<uint16_t>(r);
    return 1;
  }
  char32_t v = r - 0x10000;
  *first = static_cast<uint16_t>(0xD800 + (v >> 10));
  *last = static_cast<uint16_t>(0xDC00 + (v & 0x3FF));
  return 2;
}

}  // namespace

size_t UTF16Length(std::string_view text) {
  size_t n = 0;
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    n += d.rune >= 0x10000 ? 2 : 1;
    text.remove_prefix(d.size);
  }
  return n;
}

std::optional<size_t> ByteOffset(std::string_view text, int units, bool utf16) {
  size_t at = 0;
  int n = 0;
  while (n < units && at < text.size()) {
    const DecodedRune d = DecodeRune(text.substr(at));
    at += d.size;
    n += utf16 && d.rune >= 0x10000 ? 2 : 1;
  }
  if (units < 0 || n != units) return std::nullopt;
  return at;
}

int64_t Fingerprint(std::string_view text) {
  if (text.empty()) return 0;
  uint16_t first = 0, last = 0, unused = 0;
  DecodedRune head = DecodeRune(text);
  unitsOf(head.rune, &first, &unused);
  DecodedRune tail = DecodeLastRune(text);
  unitsOf(tail.rune, &unused, &last);
  uint32_t n = static_cast<uint32_t>(UTF16Length(text));
  uint32_t f = 7u * first + 31u * n + last;  // wraps as 32-bit arithmetic does
  return static_cast<int64_t>(f & 0x7fffffffu);
}

}  // namespace qv::dictation::native
