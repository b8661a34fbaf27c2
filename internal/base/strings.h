#pragma once
// White space with the rules of Go's unicode.IsSpace and strings.TrimSpace / strings.Fields:
// the ASCII blanks and line breaks plus NEL, the no-break spaces, the typographic spaces, the
// line and paragraph separators and the ideographic space. Texts are UTF-8 byte strings; a byte
// that does not start a valid encoding is never white space. Pure functions, any thread.

#include <string>
#include <string_view>

namespace qv {

// Whether r is Unicode white space.
bool IsSpace(char32_t r);

// s without white space at either end.
std::string_view TrimSpace(std::string_view s);

// The pieces of s between runs of white space, joined by single blanks (Go's
// strings.Join(strings.Fields(s), " ")).
std::string CollapseSpace(std::string_view s);

}  // namespace qv
