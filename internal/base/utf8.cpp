/*
 * Decodes, encodes, counts and repairs UTF-8 byte strings. DecodeRune is the single validator: the
 * other functions walk the text with it, and a {RuneError, 1} result is how they recognise one
 * invalid byte, as distinct from an encoded U+FFFD, which decodes with size 3.
 */
#include "internal/base/utf8.h"

namespace qv {
namespace {

constexpr char32_t surrogateMin = 0xD800;
constexpr char32_t surrogateMax = 0xDFFF;

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {RuneError, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t r;
  char32_t min;
  // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, and bytes above 0xF4 only
  // values beyond MaxRune, so they fall to the invalid branch along with 0x80 to 0xBF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {RuneError, 1};
  }
  // A truncated sequence consumes only its lead byte, so the bytes after it are decoded on their
  // own.
  if (s.size() < need) return {RuneError, 1};
  for (size_t i = 1; i < need; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (!isContinuation(b)) return {RuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // min rejects overlong forms, such as a three-byte encoding of a value below 0x800.
  if (r < min || r > MaxRune || (r >= surrogateMin && r <= surrogateMax)) return {RuneError, 1};
  return {r, need};
}

DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {RuneError, 0};
  size_t end = s.size();
  // A rune spans at most four bytes, so the scan backs over at most three continuation bytes.
  size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && isContinuation(static_cast<unsigned char>(s[start]))) --start;
  DecodedRune d = DecodeRune(s.substr(start));
  // If the rune found does not end at the string's end, the last byte is taken alone as invalid.
  if (start + d.size != end) return {RuneError, 1};
  return d;
}

void AppendRune(std::string* out, char32_t r) {
  if (r > MaxRune || (r >= surrogateMin && r <= surrogateMax)) r = RuneError;
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string EncodeRune(char32_t r) {
  std::string out;
  AppendRune(&out, r);
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    // Never adds zero, because DecodeRune gives size 0 only for empty input.
    i += DecodeRune(s.substr(i)).size;
  }
  return n;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    // An encoded U+FFFD in the input counts as valid.
    if (d.rune == RuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool inBad = false;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == RuneError && d.size == 1) {
      // inBad merges consecutive invalid bytes into one replacement; any valid rune ends the run.
      if (!inBad) out.append(replacement);
      inBad = true;
      ++i;
      continue;
    }
    inBad = false;
    out.append(s.substr(i, d.size));
    i += d.size;
  }
  return out;
}

std::string ReplaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == RuneError && d.size == 1) {
      AppendRune(&out, RuneError);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

std::string_view FirstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  // Each invalid byte advances one, so the cut can fall inside a truncated sequence.
  for (size_t k = 0; k < n && i < s.size(); ++k) i += DecodeRune(s.substr(i)).size;
  return s.substr(0, i);
}

std::string TruncateRunes(std::string_view s, size_t n) {
  return ReplaceInvalidUTF8(FirstRunes(s, n));
}

}  // namespace qv
