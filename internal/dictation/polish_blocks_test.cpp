#include <gtest/gtest.h>

#include <random>

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/dictation/polish.h"

namespace qv::dictation {
namespace {

std::string join(const std::vector<std::string>& blocks) {
  std::string out;
  for (const std::string& b : blocks) out += b;
  return out;
}

std::vector<size_t> runeSizes(const std::vector<std::string>& blocks) {
  std::vector<size_t> out;
  for (const std::string& b : blocks) out.push_back(RuneCount(b));
  return out;
}

TEST(SplitBlocks, CutsWhereTheTextAllows) {
  struct Case {
    const char* name;
    std::string text;
    int budget;
    std::vector<std::string> blocks;
  };
  const std::string x8 = "xxxxxxxx";
  const Case cases[] = {
      {"blank", " \n\t ", 10, {}},
      {"fits", "一二三四五。", 10, {"一二三四五。"}},
      {"no budget", "ab. cd. ef.", 0, {"ab. cd. ef."}},
      {"last sentence end before the budget",
       "甲乙。丙丁。戊己庚辛壬",
       8,
       {"甲乙。丙丁。", "戊己庚辛壬"}},
      {"white space after the end starts the next block",
       "Hi there. Next one",
       12,
       {"Hi there.", " Next one"}},
      // Without a sentence end the cut goes after the last blank within four budgets.
      {"decimal and domain are not ends",
       "pi is 3.14 see example.com now ok",
       12,
       {"pi is 3.14 see example.com now ", "ok"}},
      {"full stop before a closing quote",
       "He said \"go.\" Then left",
       12,
       {"He said \"go.", "\" Then left"}},
      {"first end after the budget", x8 + "xx；rest", 8, {x8 + "xx；", "rest"}},
      {"last blank within four budgets",
       "aaaa bbbb cccc dddd eeee",
       3,
       {"aaaa bbbb ", "cccc dddd ", "eeee"}},
      {"hard cut at four budgets", Repeat("z", 30), 4, {Repeat("z", 16), Repeat("z", 14)}},
      {"ellipsis and fullwidth marks", "等等…好吧！真的？", 3, {"等等…", "好吧！", "真的？"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> blocks = splitBlocks(c.text, c.budget);
    EXPECT_EQ(blocks, c.blocks);
    if (!c.blocks.empty()) {
      EXPECT_EQ(join(blocks), c.text);
    }
  }
}

TEST(SplitBlocks, LongTextsAtTheLaneBudget) {
  // A dictation under 900 characters is one block; so is a 2,000-character run with no end and
  // no white space, which stays under the 3,600-character cut limit.
  EXPECT_EQ(splitBlocks(Repeat("好", 900), 900).size(), 1u);
  EXPECT_EQ(splitBlocks(Repeat("好", 2000), 900).size(), 1u);
  EXPECT_EQ(runeSizes(splitBlocks(Repeat("好", 4000), 900)), (std::vector<size_t>{3600, 400}));
  // Sentences of 50 characters: blocks end at the last sentence end within 900.
  std::vector<std::string> blocks = splitBlocks(Repeat(Repeat("字", 49) + "。", 40), 900);
  EXPECT_EQ(runeSizes(blocks), (std::vector<size_t>{900, 900, 200}));
}

TEST(SplitBlocks, RoundTripsAnyText) {
  // Pieces with sentence ends, numbers, domains, blanks, line breaks and broken UTF-8.
  const std::vector<std::string> pieces = {
      "我们下周三开会。",
      "The build is green. ",
      "version 3.14.2",
      "see example.com",
      "  ",
      "\n",
      "\t",
      "！",
      "…",
      "\"quoted.\" ",
      "\xff\xfe",
      "(aside.) ",
      "数字12345",
      "word",
      "ok?",
      "；",
      "é",
      "😀",
  };
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    const int budget = 1 + static_cast<int>(rng() % 40);
    SCOPED_TRACE(Cat("round ", round, " budget ", budget));
    std::vector<std::string> blocks = splitBlocks(text, budget);
    if (blocks.empty()) {
      EXPECT_TRUE(text.find_first_not_of(" \n\t") == std::string::npos) << Quote(text);
      continue;
    }
    ASSERT_EQ(join(blocks), text);
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_FALSE(blocks[i].empty());
      EXPECT_LE(RuneCount(blocks[i]), static_cast<size_t>(4 * budget));
      // A number or a domain is cut at its inner full stop only by the hard cut, when four
      // budgets held neither a sentence end nor a blank.
      if (i + 1 < blocks.size() && blocks[i].back() == '.') {
        const char next = blocks[i + 1][0];
        if ((next >= '0' && next <= '9') || (next >= 'a' && next <= 'z')) {
          EXPECT_EQ(RuneCount(blocks[i]), static_cast<size_t>(4 * budget))
              << Quote(blocks[i]) << Quote(blocks[i + 1]);
        }
      }
    }
  }
}

TEST(SplitBlocks, EdgesKeepTheWhiteSpace) {
  blockEdges e = edges(" \n Hello there.\t ");
  EXPECT_EQ(e.lead, " \n ");
  EXPECT_EQ(e.body, "Hello there.");
  EXPECT_EQ(e.trail, "\t ");
  e = edges("   ");
  EXPECT_EQ(e.lead, "   ");
  EXPECT_EQ(e.body, "");
  EXPECT_EQ(e.trail, "");
  e = edges("x");
  EXPECT_EQ(e.lead, "");
  EXPECT_EQ(e.body, "x");
}

}  // namespace
}  // namespace qv::dictation
