/*
 * A table of cases drives `addHotword` through each rule and checks the returned code, its English
 * text and that the list is unchanged on failure or grows by the trimmed word on success. The
 * cases sit at the boundaries: 20 against 21 runes, 50 words, and 490 listed runes plus 10 or 11
 * more. Together they also pin the order in which the rules are checked.
 */
#include "internal/desktop/dictation/vocabulary.h"

#include <gtest/gtest.h>

#include "internal/base/strings.h"

namespace qv::desktop {
namespace {

// Builds `n` distinct words by appending the index, e.g. "w0" to "w49" for 50 words.
std::vector<std::string> wordsOf(int n, std::string_view each) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(std::string(each) + std::to_string(i));
  return out;
}

// 49 words of ten characters: 490 characters listed.
std::vector<std::string> nearlyFull() {
  std::vector<std::string> out;
  for (int i = 0; i < 49; ++i) {
    // "1000" to "1048" are four digits each, so with "abcdef" every word is exactly 10 characters.
    std::string w = std::to_string(1000 + i);
    out.push_back(w + "abcdef");
  }
  return out;
}

TEST(AddHotword, RulesInOrderWithTheirTexts) {
  const i18n::Messages& en = i18n::En();
  std::string han20 = Repeat("词", 20);
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::string word;
    int code;
    std::string text;
    std::string added;  // the word appended on success
  };
  std::vector<Case> cases = {
      {"trimmed", {"alpha"}, "  Kubernetes \t", hotwordOK, "", "Kubernetes"},
      {"blank", {"alpha"}, " \t ", hotwordEmpty, "", ""},
      {"duplicate",
       {"alpha"},
       " alpha ",
       hotwordDuplicate,
       "That word is already in the vocabulary",
       ""},
      {"other letter case is another word", {"alpha"}, "Alpha", hotwordOK, "", "Alpha"},
      {"twenty characters", {}, std::string(20, 'x'), hotwordOK, "", std::string(20, 'x')},
      {"twenty-one characters",
       {},
       std::string(21, 'x'),
       hotwordTooLong,
       "A word can be at most 20 characters",
       ""},
      {"twenty Chinese characters are characters, not bytes", {}, han20, hotwordOK, "", han20},
      {"a tab inside",
       {},
       "a\tb",
       hotwordControl,
       "That word contains characters that can't be used",
       ""},
      {"a line break inside",
       {},
       "a\nb",
       hotwordControl,
       "That word contains characters that can't be used",
       ""},
      {"delete character",
       {},
       "a\x7f",
       hotwordControl,
       "That word contains characters that can't be used",
       ""},
      {"fifty words", wordsOf(50, "w"), "new", hotwordTooMany,
       "The vocabulary holds at most 50 words", ""},
      {"fifty words, listed word is still a duplicate", wordsOf(50, "w"), "w3", hotwordDuplicate,
       "That word is already in the vocabulary", ""},
      {"fifty words, a long word is still too long", wordsOf(50, "w"), std::string(21, 'y'),
       hotwordTooLong, "A word can be at most 20 characters", ""},
      {"490 listed and ten more", nearlyFull(), "0123456789", hotwordOK, "", "0123456789"},
      {"490 listed and eleven more", nearlyFull(), "0123456789a", hotwordTotalTooLong,
       "The vocabulary has reached its 500-character limit", ""},
  };
  // Each case is traced by name, so a failure names the case that broke.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [out, code] = addHotword(c.words, c.word);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(hotwordProblemText(code, en), c.text);
    // On success the list must grow by exactly one word, the trimmed one.
    if (code == hotwordOK) {
      ASSERT_EQ(out.size(), c.words.size() + 1);
      EXPECT_EQ(out.back(), c.added);
    } else {
      EXPECT_EQ(out, c.words);
    }
  }
}

TEST(AddHotword, ChineseTextsAndTheLegend) {
  // Only checks that the Chinese text quotes the limit, not its wording.
  EXPECT_NE(hotwordProblemText(hotwordTooLong, i18n::Zh()).find("20"), std::string::npos);
  EXPECT_EQ(hotwordUsage({}, i18n::En()), "0 / 50 words · 0 / 500 characters");
  // Counts runes, not bytes: "ab" is 2 and "词语" is 2, making 4.
  EXPECT_EQ(hotwordUsage({"ab", "词语"}, i18n::En()), "2 / 50 words · 4 / 500 characters");
  // Every copy of "a" goes, and the other word keeps its place.
  EXPECT_EQ(removeHotword({"a", "b", "a"}, "a"), std::vector<std::string>{"b"});
}

}  // namespace
}  // namespace qv::desktop
