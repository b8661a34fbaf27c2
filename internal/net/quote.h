#pragma once
// Quote: the double-quoted, escaped form of a text used inside error messages (printable text
// as it is; quotes, backslashes and control bytes escaped; bytes of broken UTF-8 as \x..).
// A small local helper until the base library's formatting helpers can take its place.

#include <string>
#include <string_view>

namespace qv::net {

std::string Quote(std::string_view s);

}  // namespace qv::net
