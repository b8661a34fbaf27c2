#pragma once
// SHA-256 of a text as 64 lower-case hexadecimal digits; names keychain items after endpoints.
// Pure; any thread.

#include <string>
#include <string_view>

namespace qv::settings {

std::string SHA256Hex(std::string_view data);

}  // namespace qv::settings
