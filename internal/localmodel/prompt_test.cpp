/*
 * Checks chatPrompt's layout and errors, assistantPrefixFor's need for both thinking markers, and
 * how completePrefix and pieceJoiner hold back bytes until a character is whole.
 */
#include <gtest/gtest.h>

#include "internal/localmodel/engine.h"
#include "internal/localmodel/errors.h"

namespace qv::localmodel {
namespace {

// Leaves Raw empty, so the nothing-to-answer case depends on the system text and turns alone.
Request req(std::string system, std::vector<Message> turns = {}) {
  Request r;
  r.System = std::move(system);
  r.Messages = std::move(turns);
  return r;
}

TEST(PromptTest, ChatPrompt) {
  const std::string think = "<think>\n\n</think>\n\n";
  struct Case {
    const char* name;
    Request req;
    std::string prefix;
    std::string want;  // or the error text
    bool ok;
  } cases[] = {
      {"warm-up", req(" warm\n"), think,
       "<|im_start|>system\nwarm<|im_end|>\n<|im_start|>assistant\n" + think, true},
      {"turns in order",
       req("be brief", {{"user", "hi"}, {"assistant", "hello"}, {"user", " again "}}), "",
       "<|im_start|>system\nbe brief<|im_end|>\n<|im_start|>user\nhi<|im_end|>\n"
       "<|im_start|>assistant\nhello<|im_end|>\n<|im_start|>user\n again <|im_end|>\n"
       "<|im_start|>assistant\n",
       true},
      {"a blank system is left out", req("  ", {{"user", "x"}}), "",
       "<|im_start|>user\nx<|im_end|>\n<|im_start|>assistant\n", true},
      {"a system turn is refused", req("", {{"system", "x"}}), "",
       "localmodel: unsupported role system", false},
      {"nothing to answer", req(" \t"), "", "localmodel: nothing to answer", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = chatPrompt(c.req, c.prefix);
    // The ok flag is asserted first, so that only a value or only an error is read below.
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(got ? *got : got.error().Text(), c.want);
  }
}

TEST(PromptTest, AssistantPrefixFromTheTemplate) {
  EXPECT_EQ(assistantPrefixFor("{% if x %}<think>{% endif %}</think>"), "<think>\n\n</think>\n\n");
  EXPECT_EQ(assistantPrefixFor("<think> only"), "");
  EXPECT_EQ(assistantPrefixFor("</think> only"), "");
  EXPECT_EQ(assistantPrefixFor(""), "");
}

TEST(PromptTest, PiecesReachTheCallerAsWholeCharacters) {
  EXPECT_EQ(completePrefix("ab\xE4\xBD"), 2u);
  EXPECT_EQ(completePrefix("\xE4\xBD\xA0"), 3u);
  // EF BF BD is the encoded replacement character itself, so it counts as whole, unlike the
  // truncated E4 BD above.
  EXPECT_EQ(completePrefix("\xEF\xBF\xBDx"), 4u);  // a real replacement character is whole

  // "你" (E4 BD A0) split over two tokens comes out once, whole.
  pieceJoiner j;
  EXPECT_EQ(j.add("a\xE4"), "a");
  // E4 BD is still incomplete, so nothing is released and both bytes stay pending.
  EXPECT_EQ(j.add("\xBD"), "");
  EXPECT_EQ(j.add("\xA0!"), "\xE4\xBD\xA0!");
  EXPECT_EQ(j.rest(), "");
  // What never completes is dropped at the end; the valid text around it is kept.
  EXPECT_EQ(j.add("x\xFFy"), "x");
  EXPECT_EQ(j.add("\xE4\xBD"), "");
  EXPECT_EQ(j.rest(), "y");
}

}  // namespace
}  // namespace qv::localmodel
