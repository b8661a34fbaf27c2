#pragma once
// Text helpers of the dictation steps: joining recognised pieces of text, and the Unicode
// questions that the polishing checks and the short-text rule ask about a character.
//
// Texts are UTF-8 byte strings that may hold invalid bytes; each invalid byte counts as one
// character (U+FFFD) and is kept as it is wherever a text is cut or joined. A character is one
// Unicode code point. Pure functions, any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv::dictation {

// a and b trimmed of white space and joined: the other one when either is empty, else with one
// space between them exactly when needsSpace says so.
std::string JoinText(std::string_view a, std::string_view b);

// True exactly when the last character of soFar and the first of next are both ASCII letters or
// digits, so Latin words and numbers get a space while Chinese, Japanese or Korean text and
// punctuation are joined directly. False when either text is empty.
bool needsSpace(std::string_view soFar, std::string_view next);

// Unicode general categories: any letter (L), a decimal digit (Nd), punctuation (P).
bool isLetter(char32_t r);
bool isDigit(char32_t r);
bool isPunct(char32_t r);

// Characters in the Han, Hiragana, Katakana or Hangul scripts, and in the Latin script.
bool isHanKanaHangul(char32_t r);
bool isLatin(char32_t r);

// Characters that are neither white space nor punctuation: letters, digits and symbols.
size_t visibleRunes(std::string_view text);

// A text as characters, each with the byte offset where it starts, so that a cut between
// characters gives back the exact bytes (invalid bytes included).
struct runeText {
  std::vector<char32_t> runes;
  std::vector<size_t> offsets;  // offsets[i] is where runes[i] starts; one more: the text's size
};
runeText decodeRunes(std::string_view text);

// The last n characters of text, as its bytes.
std::string_view lastRunes(std::string_view text, size_t n);

}  // namespace qv::dictation
