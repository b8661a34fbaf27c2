#include "internal/core/space.h"

#include <array>

namespace qv::core::detail {
namespace {

// The multi-byte space characters, as UTF-8.
constexpr std::array<std::string_view, 19> wideSpaces{
    "\xC2\x85",      // U+0085 next line
    "\xC2\xA0",      // U+00A0 no-break space
    "\xE1\x9A\x80",  // U+1680 ogham space mark
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A",  // U+2000..U+200A, the typographic spaces
    "\xE2\x80\xA8",  // U+2028 line separator
    "\xE2\x80\xA9",  // U+2029 paragraph separator
    "\xE2\x80\xAF",  // U+202F narrow no-break space
    "\xE2\x81\x9F",  // U+205F medium mathematical space
    "\xE3\x80\x80",  // U+3000 ideographic space
};

bool asciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

size_t SpaceAt(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  if (asciiSpace(s[i])) return 1;
  std::string_view rest = s.substr(i);
  for (std::string_view w : wideSpaces) {
    if (rest.starts_with(w)) return w.size();
  }
  return 0;
}

size_t SpaceBefore(std::string_view s, size_t end) {
  if (end == 0 || end > s.size()) return 0;
  std::string_view head = s.substr(0, end);
  if (asciiSpace(head.back())) return 1;
  for (std::string_view w : wideSpaces) {
    if (head.ends_with(w)) return w.size();
  }
  return 0;
}

std::string_view TrimSpace(std::string_view s) {
  size_t n;
  while ((n = SpaceAt(s, 0)) > 0) s.remove_prefix(n);
  while ((n = SpaceBefore(s, s.size())) > 0) s.remove_suffix(n);
  return s;
}

std::string CollapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pendingBlank = false;
  size_t i = 0;
  while (i < s.size()) {
    if (size_t n = SpaceAt(s, i); n > 0) {
      pendingBlank = !out.empty();
      i += n;
      continue;
    }
    if (pendingBlank) out.push_back(' ');
    pendingBlank = false;
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

}  // namespace qv::core::detail
