#pragma once
// The Unicode questions the phrase matchers and the filters ask of single characters, answered
// from ICU's character database, and small text helpers built on them. Pure functions, safe from
// any thread. Invalid UTF-8 bytes are read as U+FFFD, one per byte.

#include <string>
#include <string_view>

namespace qv::runtimehost {

// The simple (one character to one character) lower-case mapping.
char32_t lowerRune(char32_t r);
// The simple case folding, for comparisons without regard to case.
char32_t foldRune(char32_t r);
// Whether r is punctuation (general category P).
bool isPunct(char32_t r);

// Whether a and b are equal under simple case folding, character by character.
bool equalFold(std::string_view a, std::string_view b);
// The characters of s as code points.
std::u32string runesOf(std::string_view s);

}  // namespace qv::runtimehost
