#pragma once
// Small string helpers with the rules of Go's strings package.
//
// White space is Unicode's (unicode.IsSpace): the ASCII blanks and line breaks plus NEL, the
// no-break spaces, the typographic spaces, the line and paragraph separators and the ideographic
// space. Texts are UTF-8 byte strings; a byte that does not start a valid encoding is never white
// space. Pure functions, any thread.

#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Whether r is Unicode white space.
bool IsSpace(char32_t r);

// s without white space at either end.
std::string_view TrimSpace(std::string_view s);

// The pieces of s between runs of white space, joined by single blanks (Go's
// strings.Join(strings.Fields(s), " ")).
std::string CollapseSpace(std::string_view s);

// ASCII lower and upper case; every other byte is kept (keys, host names and words the program
// compares without regard to case are ASCII).
std::string LowerASCII(std::string_view s);
std::string UpperASCII(std::string_view s);

// s written n times one after the other (Go's strings.Repeat).
std::string Repeat(std::string_view s, size_t n);

// The pieces of s between the separators (Go's strings.Split): "a,,b" gives "a", "", "b"; an
// empty s gives one empty piece; an empty sep splits after each character (each invalid byte is
// a piece of its own). The pieces point into s.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);

// s with every non-overlapping `from`, left to right, replaced by `to` (Go's
// strings.ReplaceAll for a non-empty `from`; an empty `from` leaves s as it is).
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace qv
