// The shape of the report's separators in a line of output, found with Unicode's own classes of
// characters (ICU's properties and its confusable skeletons) rather than a list of look-alikes.

#include "internal/tools/command_separator.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/uspoof.h>
#include <unicode/utf16.h>

#include <array>
#include <atomic>
#include <cstdint>

#include "internal/base/utf8.h"

namespace qv::tools {
namespace {

// What a character is to a reader looking for a separator.
enum class glyphKind : uint8_t {
  other = 1,  // ends a run or a word: punctuation, symbols, a slash, a dot
  blank,      // a visible gap: separates words, allowed inside runs and between the parts
  unseen,     // drawn as nothing or on its neighbour: does not count anywhere
  word,       // a letter, a digit or a spacing mark of any script, or a letter in a circle
  dash,       // drawn as a horizontal stroke
};

struct glyph {
  glyphKind kind = glyphKind::other;
  int width = 0;  // of a dash, in hyphen-minus widths (see dashWidth)
};

// The prototypes that Unicode's confusable skeletons (UTS #39) give a single horizontal stroke:
// the hyphen-minus, the katakana prolonged sound mark (for strokes as long as an em: the em dash,
// the horizontal bar, box drawing's horizontal line, the ideograph one, the Hangul vowel eu) and
// the modifier letter macron (for strokes drawn high: the overline, the macron).
constexpr char16_t skeletonHyphen = 0x002D;
constexpr char16_t skeletonLongStroke = 0x30FC;
constexpr char16_t skeletonHighStroke = 0x02C9;

enum class stroke { none, plain, em };

// The process's checker for confusable skeletons, or null where ICU cannot make one. Asking it
// for skeletons changes nothing in it, so every thread shares it.
const USpoofChecker* spoofChecker() {
  static const USpoofChecker* const checker = [] {
    UErrorCode status = U_ZERO_ERROR;
    USpoofChecker* c = uspoof_open(&status);
    return U_SUCCESS(status) ? c : nullptr;
  }();
  return checker;
}

// Whether the confusable skeleton of `r` is made of horizontal strokes only, and whether one of
// them is as long as an em.
stroke strokeSkeleton(UChar32 r) {
  const USpoofChecker* const checker = spoofChecker();
  if (checker == nullptr) return stroke::none;
  UChar in[U16_MAX_LENGTH];
  int32_t n = 0;
  U16_APPEND_UNSAFE(in, n, r);
  UChar out[32];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t m = uspoof_getSkeleton(checker, 0, in, n, out, 32, &status);
  if (U_FAILURE(status) || m <= 0) return stroke::none;
  stroke s = stroke::plain;
  for (int32_t i = 0; i < m; ++i) {
    if (out[i] == skeletonLongStroke) {
      s = stroke::em;
    } else if (out[i] != skeletonHyphen && out[i] != skeletonHighStroke) {
      return stroke::none;
    }
  }
  return s;
}

// Characters drawn as a horizontal line that no property says so of, nor a skeleton: the
// horizontal lines of box drawing and their halves, the horizontal scan lines, the line
// extension and the straightness sign, the one-eighth blocks drawn as a line, the monograms of a
// single line, and the Ogham space mark (a space by its properties, drawn as the stem line the
// Ogham letters hang on). Unicode has no property for a glyph's shape, so these few are named.
bool lineDrawing(UChar32 r) {
  switch (r) {
    case 0x1680:   // ogham space mark
    case 0x23AF:   // horizontal line extension
    case 0x23E4:   // straightness
    case 0x2504:   // box drawings light triple dash horizontal
    case 0x2505:   // box drawings heavy triple dash horizontal
    case 0x2508:   // box drawings light quadruple dash horizontal
    case 0x2509:   // box drawings heavy quadruple dash horizontal
    case 0x254C:   // box drawings light double dash horizontal
    case 0x254D:   // box drawings heavy double dash horizontal
    case 0x2550:   // box drawings double horizontal
    case 0x2574:   // box drawings light left
    case 0x2576:   // box drawings light right
    case 0x2578:   // box drawings heavy left
    case 0x257A:   // box drawings heavy right
    case 0x257C:   // box drawings light left and heavy right
    case 0x257E:   // box drawings heavy left and light right
    case 0x2581:   // lower one eighth block
    case 0x268A:   // monogram for yang
    case 0x1D300:  // monogram for earth
      return true;
    default:
      return (r >= 0x23BA && r <= 0x23BD) ||  // horizontal scan lines
             (r >= 0x1FB76 && r <= 0x1FB7B);  // horizontal one eighth blocks
  }
}

// How wide a dash-like character is drawn, in hyphen-minus widths; 0 for any other character.
//
// Dash-like are: the characters of Unicode's Dash property (hyphens, en and em dashes, the two-
// and three-em dashes, minus signs, the small and full-width hyphen-minus); those whose
// confusable skeleton is made of horizontal strokes only (letters and signs drawn as a dash:
// the ideograph one and the Kangxi radical one, the Hangul vowel eu, the CJK stroke H, the
// overline, box drawing's horizontal line, the katakana prolonged sound mark); the narrow, wide,
// small, superscript and subscript forms of those; and the line-drawing horizontals above.
//
// A run is three widths or more, as the report's own "---". An ordinary dash is one wide. A
// stroke as long as an em (its skeleton says so, or it fills a full-width cell) is two: two em
// dashes, or two ideographs one, draw a line at least as long as three hyphens, while one em
// dash between words is prose ("it — status — went"), not a run. The two- and three-em dashes
// are two widths an em, four and six: either one alone is a run.
int dashWidth(UChar32 r) {
  stroke s = strokeSkeleton(r);
  bool dash = u_hasBinaryProperty(r, UCHAR_DASH) || s != stroke::none || lineDrawing(r);
  if (!dash) {
    switch (u_getIntPropertyValue(r, UCHAR_DECOMPOSITION_TYPE)) {
      case U_DT_NARROW:
      case U_DT_WIDE:
      case U_DT_SMALL:
      case U_DT_SUPER:
      case U_DT_SUB: {
        UErrorCode status = U_ZERO_ERROR;
        const UNormalizer2* nfkc = unorm2_getNFKCInstance(&status);
        UChar decomposed[8];
        const int32_t n =
            U_SUCCESS(status) ? unorm2_getRawDecomposition(nfkc, r, decomposed, 8, &status) : 0;
        UChar32 base = 0;
        int32_t at = 0;
        if (U_SUCCESS(status) && n > 0) U16_NEXT(decomposed, at, n, base);
        dash = n > 0 && at == n &&
               (u_hasBinaryProperty(base, UCHAR_DASH) || strokeSkeleton(base) != stroke::none ||
                lineDrawing(base));
        break;
      }
      default:
        break;
    }
  }
  if (!dash) return 0;
  if (r == 0x2E3A) return 4;  // two-em dash
  if (r == 0x2E3B) return 6;  // three-em dash
  const int eaw = u_getIntPropertyValue(r, UCHAR_EAST_ASIAN_WIDTH);
  if (s == stroke::em || eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH) return 2;
  return 1;
}

// Whether the compatibility form of `r` is one letter: a letter drawn in a circle or a square
// (U+24C8, U+24E2, U+1F142), which folding turns into that letter. A parenthesized letter folds
// to three characters, and a star or an emoji to none but itself.
bool foldsToOneLetter(UChar32 r) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfkc = unorm2_getNFKCInstance(&status);
  if (U_FAILURE(status)) return false;
  UChar in[U16_MAX_LENGTH];
  int32_t n = 0;
  U16_APPEND_UNSAFE(in, n, r);
  UChar out[8];
  const int32_t m = unorm2_normalize(nfkc, in, n, out, 8, &status);
  if (U_FAILURE(status) || m <= 0) return false;
  UChar32 letter = 0;
  int32_t at = 0;
  U16_NEXT(out, at, m, letter);
  return at == m && letter != r && (U_GET_GC_MASK(letter) & U_GC_L_MASK) != 0;
}

glyph classifyRune(UChar32 r) {
  if (const int width = dashWidth(r); width > 0) return {glyphKind::dash, width};
  // Blanks: white space, and the Braille blank, a symbol drawn as nothing.
  if (u_hasBinaryProperty(r, UCHAR_WHITE_SPACE) || r == 0x2800) return {glyphKind::blank};
  // Unseen: what Unicode ignores by default (zero-width spaces and joiners, the Hangul fillers,
  // variation selectors, tag characters), the other format characters (direction marks, the
  // byte-order mark), the non-spacing and enclosing marks, drawn on whatever comes before, and
  // the private-use characters, which a font without a glyph for them draws as nothing.
  const int8_t category = u_charType(r);
  if (u_hasBinaryProperty(r, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || category == U_FORMAT_CHAR ||
      category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK ||
      category == U_PRIVATE_USE_CHAR) {
    return {glyphKind::unseen};
  }
  if ((U_GET_GC_MASK(r) & (U_GC_L_MASK | U_GC_N_MASK)) != 0 ||
      category == U_COMBINING_SPACING_MARK) {
    return {glyphKind::word};
  }
  // A symbol that stands for a letter is read as one, inside a word as at its start.
  if (foldsToOneLetter(r)) return {glyphKind::word};
  return {glyphKind::other};
}

// A character's class, learnt once for each character of the Basic Multilingual Plane (where
// the skeleton, the costly part, is worth keeping): the kind in the low three bits, the width
// above them; 0 until learnt.
glyph runeGlyph(char32_t r) {
  if (r < 0x80) {
    if (r == '-') return {glyphKind::dash, 1};
    if (r == ' ' || r == '\t') return {glyphKind::blank};
    if ((r >= '0' && r <= '9') || ((r | 0x20) >= 'a' && (r | 0x20) <= 'z')) {
      return {glyphKind::word};
    }
    return {glyphKind::other};
  }
  if (r > 0x10FFFF) return {glyphKind::other};
  if (r > 0xFFFF) return classifyRune(static_cast<UChar32>(r));
  static std::array<std::atomic<uint8_t>, 0x10000> learnt{};
  std::atomic<uint8_t>& entry = learnt[r];
  uint8_t code = entry.load(std::memory_order_relaxed);
  if (code == 0) {
    const glyph g = classifyRune(static_cast<UChar32>(r));
    code = static_cast<uint8_t>(static_cast<uint8_t>(g.kind) | g.width << 3);
    entry.store(code, std::memory_order_relaxed);
  }
  return {static_cast<glyphKind>(code & 7), code >> 3};
}

// ---- the word between the runs ----

// The most UTF-16 units of a word kept before it is taken for too long to read as one of the
// names: they have six letters, and a letter seldom takes more than one unit or two.
constexpr size_t wordLimit = 64;

// `r` at the end of a UTF-16 text.
void appendRune(std::u16string& text, UChar32 r) {
  UChar unit[U16_MAX_LENGTH];
  int32_t n = 0;
  U16_APPEND_UNSAFE(unit, n, r);
  text.append(reinterpret_cast<const char16_t*>(unit), static_cast<size_t>(n));
}

// `in` through one of ICU's string transforms, `f(in, n, out, capacity, status)`; empty on
// failure.
template <class F>
std::u16string transform(const std::u16string& in, F&& f) {
  std::u16string out(in.size() * 2 + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n =
        f(reinterpret_cast<const UChar*>(in.data()), static_cast<int32_t>(in.size()),
          reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n), u'\0');
      continue;
    }
    if (U_FAILURE(status)) return {};
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return {};
}

// Case and compatibility folding: capitals, full-width, superscript and mathematical letters
// become plain small ones.
std::u16string folded(const std::u16string& in) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfkcCF = unorm2_getNFKCCasefoldInstance(&status);
  if (U_FAILURE(status)) return {};
  return transform(in,
                   [nfkcCF](const UChar* s, int32_t n, UChar* out, int32_t cap, UErrorCode* st) {
                     return unorm2_normalize(nfkcCF, s, n, out, cap, st);
                   });
}

// The confusable skeleton (UTS #39): letters of other scripts that look like Latin ones become
// those, Cyrillic dze an s, Greek capital tau a T.
std::u16string skeleton(const std::u16string& in) {
  const USpoofChecker* const checker = spoofChecker();
  if (checker == nullptr) return in;
  return transform(in,
                   [checker](const UChar* s, int32_t n, UChar* out, int32_t cap, UErrorCode* st) {
                     return uspoof_getSkeleton(checker, 0, s, n, out, cap, st);
                   });
}

// The letter a small capital stands for ("LATIN LETTER SMALL CAPITAL T" is a t), or 0. The
// skeletons keep small capitals apart from the letters, and Greek and Cyrillic small letters that
// look like them (tau, te) have them for skeletons.
char16_t smallCapitalLetter(UChar32 r) {
  constexpr std::string_view prefix = "LATIN LETTER SMALL CAPITAL ";
  char name[96];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_charName(r, U_UNICODE_CHAR_NAME, name, sizeof name, &status);
  if (U_FAILURE(status) || n != static_cast<int32_t>(prefix.size()) + 1) return 0;
  if (std::string_view(name, prefix.size()) != prefix) return 0;
  const char letter = name[prefix.size()];
  return letter >= 'A' && letter <= 'Z' ? static_cast<char16_t>(letter - 'A' + 'a') : 0;
}

// The word as a reader reads it: folded, its look-alikes taken for the letters they look like,
// folded again, and without what is drawn as nothing.
std::u16string readingOf(const std::u16string& word) {
  const std::u16string skel = skeleton(folded(word));
  std::u16string plain;
  for (int32_t i = 0; i < static_cast<int32_t>(skel.size());) {
    UChar32 r;
    U16_NEXT(skel.data(), i, static_cast<int32_t>(skel.size()), r);
    if (r >= 0x80) {
      if (const char16_t letter = smallCapitalLetter(r)) r = letter;
    }
    appendRune(plain, r);
  }
  std::u16string reading;
  const std::u16string again = folded(plain);
  for (int32_t i = 0; i < static_cast<int32_t>(again.size());) {
    UChar32 r;
    U16_NEXT(again.data(), i, static_cast<int32_t>(again.size()), r);
    const glyphKind kind = runeGlyph(static_cast<char32_t>(r)).kind;
    if (kind == glyphKind::blank || kind == glyphKind::unseen) continue;
    appendRune(reading, r);
  }
  return reading;
}

// Whether the word reads as the name of one of the report's sections.
bool readsAsSectionName(const std::u16string& word) {
  if (word.empty() || word.size() > wordLimit) return false;
  const std::u16string reading = readingOf(word);
  return reading == u"stdout" || reading == u"stderr" || reading == u"status";
}

}  // namespace

bool separatorLookAlike(std::string_view line) {
  // The line as a reader sees it, a sequence of tokens: runs of dashes (blanks may stand inside
  // a run: "- - -"), words (blanks inside one are read past: "sta tus", or with a hair space)
  // and other characters, with unseen characters counting for nothing. A separator is a long
  // run, a word that reads as a section's name, and a long run, one after another.
  enum class token { none, other, word, run, longRun };
  token current = token::none, last = token::none, beforeLast = token::none;
  int runWidth = 0;
  // The current word's characters, kept only for a word that follows a long run; and those of
  // the word before the current token.
  std::u16string word, lastWord;
  bool keepWord = false;
  // Ends the current token; true when it closes a separator.
  auto finish = [&] {
    const token t = current == token::run && runWidth >= 3 ? token::longRun : current;
    const bool closes = t == token::longRun && last == token::word &&
                        beforeLast == token::longRun && readsAsSectionName(lastWord);
    beforeLast = last;
    last = t;
    if (t == token::word) lastWord.swap(word);
    word.clear();
    return closes;
  };
  for (size_t i = 0; i < line.size();) {
    const DecodedRune d = DecodeRune(line.substr(i));
    i += d.size;
    const glyph g = d.size == 1 && d.rune == RuneError ? glyph{} : runeGlyph(d.rune);
    if (g.kind == glyphKind::unseen || g.kind == glyphKind::blank) continue;
    const token next = g.kind == glyphKind::dash   ? token::run
                       : g.kind == glyphKind::word ? token::word
                                                   : token::other;
    if (next == token::run && current == token::run) {
      runWidth += g.width;
      continue;
    }
    if (next != token::word || current != token::word) {
      if (current != token::none && finish()) return true;
      current = next;
      runWidth = g.width;
      keepWord = next == token::word && last == token::longRun;
    }
    if (keepWord && word.size() <= wordLimit) {
      appendRune(word, static_cast<UChar32>(d.rune));
    }
  }
  return current != token::none && finish();
}

}  // namespace qv::tools
