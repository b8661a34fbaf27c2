// Escaping of control characters in texts the tools report.

#include "internal/tools/control_text.h"

#include "internal/base/gofmt.h"
#include "internal/base/utf8.h"

namespace qv::tools {

bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    DecodedRune r = DecodeRune(s.substr(i));
    if (r.size == 1 && r.rune == RuneError) {
      ++i;  // an invalid byte is not a control character
      continue;
    }
    if (isControlRune(r.rune)) return true;
    i += r.size;
  }
  return false;
}

std::string escapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    DecodedRune r = DecodeRune(s.substr(i));
    const bool invalid = r.size == 1 && r.rune == RuneError;
    if (invalid || !isControlRune(r.rune) || r.rune == '\n' || r.rune == '\t') {
      out.append(s.substr(i, r.size));
    } else {
      // The escape of a quoted rune literal, without its quotes.
      std::string q = QuoteRune(r.rune);
      out.append(q, 1, q.size() - 2);
    }
    i += r.size;
  }
  return out;
}

}  // namespace qv::tools
