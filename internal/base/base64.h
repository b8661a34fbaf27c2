#pragma once
// Standard Base64 (RFC 4648, with padding), as images, audio and signatures travel in JSON.
// Pure functions, any thread.

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace qv {

std::string Base64Encode(std::string_view bytes);

// The bytes of a padded standard Base64 text. Line breaks are skipped; any other byte outside
// the alphabet, or a missing padding, is refused ("base64: illegal data at input byte N", N
// counted without the line breaks).
Result<std::string> Base64Decode(std::string_view text);

}  // namespace qv
