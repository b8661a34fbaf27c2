/*
 * Joins recognised text pieces and answers per-character Unicode questions by decoding UTF-8
 * through the base helpers and asking ICU for categories and scripts. needsSpace decides
 * JoinText's separator from the two edge characters only. decodeRunes and lastRunes walk the same
 * decoder forwards and backwards, so a cut at any character boundary they report returns the
 * original bytes.
 */
#include "internal/dictation/text.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"

namespace qv::dictation {
namespace {

bool isASCIIAlnum(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
}

// A failed ICU lookup becomes USCRIPT_INVALID_CODE, which matches none of the scripts asked about,
// so such a character counts as neither Han, Kana, Hangul nor Latin.
UScriptCode scriptOf(char32_t r) {
  UErrorCode status = U_ZERO_ERROR;
  UScriptCode code = uscript_getScript(static_cast<UChar32>(r), &status);
  return U_FAILURE(status) ? USCRIPT_INVALID_CODE : code;
}

}  // namespace

bool needsSpace(std::string_view soFar, std::string_view next) {
  if (soFar.empty() || next.empty()) return false;
  // Only ASCII counts here: "é" followed by "b" joins with no space, and so does "好" followed by
  // "b".
  return isASCIIAlnum(DecodeLastRune(soFar).rune) && isASCIIAlnum(DecodeRune(next).rune);
}

std::string JoinText(std::string_view a, std::string_view b) {
  // Trimming comes first so needsSpace sees the real edge characters: "hello " and " world" give
  // "hello world", and a blank piece yields the other piece alone.
  a = TrimSpace(a);
  b = TrimSpace(b);
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (needsSpace(a, b)) out += ' ';
  out += b;
  return out;
}

// An invalid byte decodes as U+FFFD, a symbol (So): neither letter, digit nor punctuation.
bool isLetter(char32_t r) { return u_isalpha(static_cast<UChar32>(r)); }
bool isDigit(char32_t r) { return u_isdigit(static_cast<UChar32>(r)); }
bool isPunct(char32_t r) { return u_ispunct(static_cast<UChar32>(r)); }

bool isHanKanaHangul(char32_t r) {
  switch (scriptOf(r)) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_HANGUL:
      return true;
    default:
      return false;
  }
}

bool isLatin(char32_t r) { return scriptOf(r) == USCRIPT_LATIN; }

size_t visibleRunes(std::string_view text) {
  size_t n = 0;
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    text.remove_prefix(d.size);
    if (!IsSpace(d.rune) && !isPunct(d.rune)) ++n;
  }
  return n;
}

runeText decodeRunes(std::string_view text) {
  runeText out;
  // A text never has more characters than bytes, so these reservations avoid regrowth; offsets
  // gets one extra slot for the end marker.
  out.runes.reserve(text.size());
  out.offsets.reserve(text.size() + 1);
  size_t pos = 0;
  while (pos < text.size()) {
    DecodedRune d = DecodeRune(text.substr(pos));
    out.runes.push_back(d.rune);
    out.offsets.push_back(pos);
    pos += d.size;
  }
  // The closing offset lets runes[i..j) map to bytes [offsets[i], offsets[j]) even when j is
  // runes.size().
  out.offsets.push_back(text.size());
  return out;
}

std::string_view lastRunes(std::string_view text, size_t n) {
  size_t start = text.size();
  // Stopping at start 0 makes an n larger than the character count return the whole text; n of 0
  // returns an empty view.
  for (size_t i = 0; i < n && start > 0; ++i) {
    start -= DecodeLastRune(text.substr(0, start)).size;
  }
  return text.substr(start);
}

}  // namespace qv::dictation
