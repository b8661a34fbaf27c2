/*
 * Copies the input and shifts only ASCII letters by their fixed offset, so bytes of multi-byte
 * UTF-8 characters pass through unchanged.
 */
#include "internal/settings/text.h"

namespace qv::settings::text {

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

}  // namespace qv::settings::text
