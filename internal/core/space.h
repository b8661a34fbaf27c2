#pragma once
// White space as the record helpers understand it: ASCII blanks and line breaks plus the Unicode
// space characters (NEL, no-break space, the typographic spaces, the line and paragraph
// separators and the ideographic space), matched on UTF-8 bytes. Invalid bytes are never space.
// Pure functions, safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::core::detail {

// The length in bytes of the white-space character that starts at s[i], or 0.
size_t SpaceAt(std::string_view s, size_t i);
// The length in bytes of the white-space character that ends just before s[end], or 0.
size_t SpaceBefore(std::string_view s, size_t end);
// `s` without white space at either end.
std::string_view TrimSpace(std::string_view s);
// The pieces of `s` between runs of white space, joined by single blanks.
std::string CollapseSpace(std::string_view s);

}  // namespace qv::core::detail
