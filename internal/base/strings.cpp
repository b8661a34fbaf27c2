/*
 * String helpers over UTF-8 bytes. IsSpace classifies one decoded code point, and TrimSpace and
 * CollapseSpace decode one character at a time from an end, so a multi-byte space is removed
 * whole. An invalid byte decodes as a non-space and is kept as text. Split with an empty separator
 * also steps by decoded characters, while ReplaceAll, Repeat and the case helpers work on raw
 * bytes.
 */
#include "internal/base/strings.h"

#include "internal/base/utf8.h"

namespace qv {

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The contiguous block from 0x2000 to 0x200A is checked by bounds rather than one case each,
      // so 0x200B, just past it, is not space.
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

// The length of the white-space character that starts s, or 0. An invalid byte decodes as
// RuneError, which is not space.
size_t leadingSpace(std::string_view s) {
  DecodedRune d = DecodeRune(s);
  return d.size > 0 && IsSpace(d.rune) ? d.size : 0;
}

// The same test as leadingSpace, applied to the last character of s.
size_t trailingSpace(std::string_view s) {
  DecodedRune d = DecodeLastRune(s);
  return d.size > 0 && IsSpace(d.rune) ? d.size : 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

std::string CollapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pendingBlank = false;
  while (!s.empty()) {
    if (size_t n = leadingSpace(s)) {
      // A blank is owed only after some text has been written. A leading run therefore adds
      // nothing, and a trailing run leaves the flag set with nothing left to trigger it.
      pendingBlank = !out.empty();
      s.remove_prefix(n);
      continue;
    }
    if (pendingBlank) out.push_back(' ');
    pendingBlank = false;
    // Copy the whole character (or the one invalid byte) so a piece is never split.
    size_t n = DecodeRune(s).size;
    out.append(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string UpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  if (sep.empty()) {
    while (!s.empty()) {
      // Each piece is one decoded character or one invalid byte, so an empty s gives no pieces at
      // all.
      size_t n = DecodeRune(s).size;
      parts.push_back(s.substr(0, n));
      s.remove_prefix(n);
    }
    return parts;
  }
  // The text after the last separator is always a piece, so "" gives {""} and "a," gives "a" and
  // "".
  while (true) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) {
      parts.push_back(s);
      return parts;
    }
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
}

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  // s.size() * n is exactly the result's length, so the string is allocated only once.
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // find with an empty pattern matches at the same position every time without advancing, so the
  // text is returned unchanged.
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t at; (at = s.find(from)) != std::string_view::npos;) {
    out.append(s.substr(0, at));
    out.append(to);
    // Resuming after the match keeps matches non-overlapping, so "aaa" with "aa" gives "b" plus
    // the leftover "a".
    s.remove_prefix(at + from.size());
  }
  out.append(s);
  return out;
}

}  // namespace qv
