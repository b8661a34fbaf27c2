#pragma once
// UTF-8 helpers with the rules of Go's unicode/utf8 package.
//
// Texts are byte strings that are usually, but not always, valid UTF-8. Every helper here
// treats a byte that does not start a valid encoding as one rune of its own (U+FFFD), so
// counts and cuts never split a valid character and never fail. Two replacement styles exist,
// because the formats we read and write use both:
//   - ReplaceInvalidUTF8: each invalid byte becomes U+FFFD (what a rune conversion and the
//     JSON writer do);
//   - ToValidUTF8: each run of invalid bytes becomes one replacement (strings.ToValidUTF8).
// All functions are pure and safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

inline constexpr char32_t RuneError = 0xFFFD;
inline constexpr char32_t MaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;  // RuneError for an invalid encoding
  size_t size;    // bytes used: 0 for empty input, 1 for an invalid byte
};

// The first rune of s. An invalid or truncated encoding gives {RuneError, 1}; empty input
// gives {RuneError, 0}. Surrogate halves, overlong forms and values above U+10FFFF are invalid.
DecodedRune DecodeRune(std::string_view s);

// The last rune of s, with the same rules.
DecodedRune DecodeLastRune(std::string_view s);

// Appends the UTF-8 encoding of r; a surrogate half or a value above U+10FFFF appends U+FFFD.
void AppendRune(std::string* out, char32_t r);
std::string EncodeRune(char32_t r);

// Runes in s, each invalid byte counting as one.
size_t RuneCount(std::string_view s);

bool ValidUTF8(std::string_view s);

// s with each run of invalid bytes replaced by `replacement` (one replacement per run).
std::string ToValidUTF8(std::string_view s, std::string_view replacement = "\xEF\xBF\xBD");

// s with each invalid byte replaced by U+FFFD.
std::string ReplaceInvalidUTF8(std::string_view s);

// The bytes of the first n runes of s, unchanged (invalid bytes count as one rune each and are
// kept as they are). Never cuts inside a valid character.
std::string_view FirstRunes(std::string_view s, size_t n);

// Whether r is printable the way Go's unicode.IsPrint sees it: a letter, mark, number,
// punctuation character or symbol, or the ASCII space.
bool IsPrint(char32_t r);

// Unicode classes as Go's unicode package sees them: a letter (general category L), a decimal
// digit (Nd), a character of the Han script.
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);
bool IsHan(char32_t r);

// The first n runes of s as valid UTF-8: each invalid byte among them becomes U+FFFD, as
// cutting a rune slice does.
std::string TruncateRunes(std::string_view s, size_t n);

}  // namespace qv
