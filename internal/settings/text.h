#pragma once
// ASCII case mapping for the settings readers (modifier words and key names are compared and
// shown in ASCII case only; other bytes are kept). Pure functions, any thread.

#include <string>
#include <string_view>

namespace qv::settings::text {

// ASCII lower and upper case; other bytes are kept.
std::string LowerASCII(std::string_view s);
std::string UpperASCII(std::string_view s);

}  // namespace qv::settings::text
