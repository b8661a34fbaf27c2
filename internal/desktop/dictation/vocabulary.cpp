/*
 * Checks a candidate hot word against the committed list and returns either the extended list or
 * the first rule it breaks, plus the localized text for that rule. It also builds the usage legend
 * and removes words. Lengths are counted in code points, not bytes.
 */
#include "internal/desktop/dictation/vocabulary.h"

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/settings/config.h"

namespace qv::desktop {

namespace {

// Decodes one rune at a time and flags C0 controls (below 0x20, so tab and newline too) and DEL
// (0x7F).
bool hasControl(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.rune < 0x20 || d.rune == 0x7F) return true;
    s.remove_prefix(d.size);
  }
  return false;
}

}  // namespace

// The checks run in a fixed order: empty, duplicate, word length, control characters, word count,
// total length. So a listed word in a full list reports duplicate, and a 21-rune word reports
// too-long before too-many.
std::pair<std::vector<std::string>, int> addHotword(const std::vector<std::string>& words,
                                                    std::string_view word) {
  std::string_view trimmed = TrimSpace(word);
  if (trimmed.empty()) return {words, hotwordEmpty};
  size_t listed = 0;
  for (const std::string& w : words) {
    // Listed words are compared against the trimmed input, so " alpha " is a duplicate of "alpha".
    // The comparison is byte for byte, so letter case counts.
    if (w == trimmed) return {words, hotwordDuplicate};
    listed += RuneCount(w);
  }
  size_t runes = RuneCount(trimmed);
  if (runes > settings::MaxASRHotwordRunes) return {words, hotwordTooLong};
  if (hasControl(trimmed)) return {words, hotwordControl};
  if (words.size() >= settings::MaxASRHotwords) return {words, hotwordTooMany};
  // Example: 49 listed words of 10 runes are 490 runes. A 10-rune word reaches 500 and passes; an
  // 11-rune word makes 501 and fails.
  if (listed + runes > settings::MaxASRHotwordsRunes) return {words, hotwordTotalTooLong};
  std::vector<std::string> out = words;
  out.emplace_back(trimmed);
  return {std::move(out), hotwordOK};
}

// The limits are passed as ints into the localized format strings, so the texts always quote the
// configured limits.
std::string hotwordProblemText(int code, const i18n::Messages& m) {
  const i18n::VocabularyText& t = m.Vocabulary;
  switch (code) {
    case hotwordDuplicate:
      return std::string(t.ProblemDuplicate);
    case hotwordTooLong:
      return Sprintf(t.ProblemTooLong, static_cast<int>(settings::MaxASRHotwordRunes));
    case hotwordControl:
      return std::string(t.ProblemInvalid);
    case hotwordTooMany:
      return Sprintf(t.ProblemTooMany, static_cast<int>(settings::MaxASRHotwords));
    case hotwordTotalTooLong:
      return Sprintf(t.ProblemTotalTooLong, static_cast<int>(settings::MaxASRHotwordsRunes));
    default:
      return "";
  }
}

// Drops every entry that equals `word` byte for byte and keeps the order of the rest; a word that
// is not listed leaves an equal copy of the list.
std::vector<std::string> removeHotword(const std::vector<std::string>& words,
                                       std::string_view word) {
  std::vector<std::string> out;
  for (const std::string& w : words) {
    if (w != word) out.push_back(w);
  }
  return out;
}

// Example: {"ab", "词语"} gives 2 words and 4 runes, although "词语" is 6 bytes.
std::string hotwordUsage(const std::vector<std::string>& words, const i18n::Messages& m) {
  size_t runes = 0;
  for (const std::string& w : words) runes += RuneCount(w);
  return Sprintf(m.Vocabulary.UsageFmt, static_cast<int>(words.size()),
                 static_cast<int>(settings::MaxASRHotwords), static_cast<int>(runes),
                 static_cast<int>(settings::MaxASRHotwordsRunes));
}

}  // namespace qv::desktop
