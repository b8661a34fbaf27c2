#pragma once
// Small text helpers the settings readers share: white-space trimming and code-point counting
// with the rules the configuration file uses (Unicode white space; invalid UTF-8 bytes count as
// one character each). Pure functions, any thread.

#include <string>
#include <string_view>

namespace qv::settings::text {

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// The number of Unicode code points in s; each byte of an invalid sequence counts as one.
size_t RuneCount(std::string_view s);

// ASCII lower and upper case; other bytes are kept.
std::string LowerASCII(std::string_view s);
std::string UpperASCII(std::string_view s);

// The text in double quotes with quotes, backslashes and control characters escaped the way
// the program's other messages quote values.
std::string Quote(std::string_view s);

}  // namespace qv::settings::text
