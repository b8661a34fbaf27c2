/*
 * Wraps a text in double quotes and escapes quote, backslash, newline, carriage return and tab by
 * name; bytes from 0x80 up pass through unchanged.
 */
#include "internal/modelpack/quote.h"

#include <cstdio>

namespace qv::modelpack {

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Any other control byte or DEL becomes four characters: byte 0x01 is written as \x01.
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace qv::modelpack
