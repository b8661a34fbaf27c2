#pragma once
// Unicode text helpers shared by the argument checks, the consent phrases and the disclosure
// gate: white-space trimming, per-character lower-casing, and letter and digit tests.
//
// Character properties come from ICU. Invalid UTF-8 is never an error here: each invalid byte is
// one character of its own (U+FFFD for the tests). Pure functions, safe from any thread.

#include <string>
#include <string_view>

namespace qv::security {

// Whether r has the Unicode White_Space property.
bool isSpace(char32_t r);
// Whether r is a letter (general category L) or a decimal digit (Nd), of any script.
bool isLetterOrDigit(char32_t r);

// s without white space at either end.
std::string_view trimSpace(std::string_view s);
// Whether s is empty after trimming white space.
bool isBlank(std::string_view s);

// s with every character mapped to lower case by the simple (one character to one character)
// Unicode mapping; an invalid byte becomes U+FFFD.
std::string lowerText(std::string_view s);

}  // namespace qv::security
