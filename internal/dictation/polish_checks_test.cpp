/*
 * Checks each refusal rule at its boundaries, the exact user messages, and the presence of key
 * phrases in the instruction texts. Each refusal case runs its check on an answer and a body and
 * compares the result with whether it should refuse. Boundary pairs pin the arithmetic, such as
 * 262 versus 263 characters for a 100-character body. The instruction tests search for fixed
 * phrases and count the "Input:" examples, so rewording an instruction fails them even when the
 * meaning is kept.
 */
#include "internal/dictation/polish_checks.h"

#include <gtest/gtest.h>

#include "internal/base/strings.h"
#include "internal/dictation/polish.h"

namespace qv::dictation {
namespace {

TEST(PolishChecks, EachRefusesItsFailure) {
  using Check = bool (*)(std::string_view, std::string_view);
  struct Case {
    const char* name;
    Check check;
    std::string answer;
    std::string body;
    bool refused;
  };
  // Kana counts with Han, so "今日は" to "きょうは" keeps its script. "  ab  " trims to 2 characters,
  // giving a limit of 17, so 18 is refused. 21 characters is just past the short-block limit. 不对劲
  // does not count as a correction, but 不是啊 does. "39 to 1" passes only because the body is under
  // 40.
  const Case cases[] = {
      // The answer switched script.
      {"chinese answered in english", notARewrite, "We meet on Thursday.", "我们周四开会。", true},
      {"english answered in chinese", notARewrite, "我们周四开会。", "We meet on Thursday.", true},
      {"mixed answer keeps the script", notARewrite, "我们 Thursday 开会", "我们周四开会", false},
      {"kana counts with han", notARewrite, "きょうは", "今日は", false},
      {"neither script", notARewrite, "Twelve 34", "1234 !!", false},
      {"neither script either way", notARewrite, "一二三四", "1234 😀", false},
      // More than body × 25 / 10 + 12 characters.
      {"263 for 100", tooLong, Repeat("a", 263), Repeat("b", 100), true},
      {"262 for 100", tooLong, Repeat("a", 262), Repeat("b", 100), false},
      {"counts the trimmed body", tooLong, Repeat("a", 18), "  ab  ", true},
      // A short body gains more than three letters or digits it never held.
      {"four new letters", outgrowsShortBlock, "明天下午三点楼上开会", "明天三点开会", true},
      {"three new letters", outgrowsShortBlock, "明天三点开会吧好的", "明天三点开会", false},
      {"punctuation is free", outgrowsShortBlock, "明天，三点！开会？……", "明天三点开会", false},
      {"each occurrence counts", outgrowsShortBlock, "xxxx", "abc", true},
      {"digits count", outgrowsShortBlock, "ab 1234", "ab", true},
      {"long bodies are exempt", outgrowsShortBlock, Repeat("新", 50), Repeat("旧", 21), false},
      // An opening correction must survive.
      {"correction dropped", dropsCorrection, "周四开会。", "不对，周四开会。", true},
      {"correction kept", dropsCorrection, "不对，周四开会。", "不对，周四开会。", false},
      {"another marker kept", dropsCorrection, "应该是周四开会。", "不对，周四开会。", false},
      {"bare marker", dropsCorrection, "好", " 说错了 ", true},
      {"改成 always corrects", dropsCorrection, "周四开会", "改成周四开会", true},
      {"不是 starting a sentence", dropsCorrection, "他不去", "不是他不去", false},
      {"不对 starting a sentence", dropsCorrection, "这不太对劲", "不对劲的地方很多", false},
      {"不是 with 啊", dropsCorrection, "周四", "不是啊周四", true},
      // A long body shrinks below two fifths.
      {"40 to 15", shrank, Repeat("短", 15), Repeat("长", 40), true},
      {"40 to 16", shrank, Repeat("短", 16), Repeat("长", 40), false},
      {"39 to 1", shrank, "短", Repeat("长", 39), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.check(c.answer, c.body), c.refused);
  }
  // A bare marker is a correction. A marker that appears after the opening is not, because only
  // the start of the body is matched.
  EXPECT_TRUE(opensWithCorrection("不对"));
  EXPECT_FALSE(opensWithCorrection("对，不对"));
  // The exact byte boundary: 65536 fits and 65537 does not.
  EXPECT_TRUE(translationAnswerFits(std::string(65536, 'a')));
  EXPECT_FALSE(translationAnswerFits(std::string(65537, 'a')));
}

TEST(PolishMessages, CarryVocabularyContextAndPassage) {
  // The blank term is dropped and " 飞书 " is sent trimmed.
  const std::vector<std::string> vocabulary = {"Kubernetes", "  ", " 飞书 "};
  EXPECT_EQ(polishUser("把它部署上去", "", {}), "把它部署上去");
  // A vocabulary of only blanks counts as none, so the passage goes out bare.
  EXPECT_EQ(polishUser("把它部署上去", "", {" ", ""}), "把它部署上去");
  EXPECT_EQ(polishUser("把它部署上去", "先建好集群。", vocabulary),
            "Vocabulary:\nKubernetes\n飞书\n\nAlready written:\n先建好集群。\n\n"
            "Rewrite this passage:\n把它部署上去");
  // With context but no vocabulary, the message opens directly with the context heading.
  EXPECT_EQ(polishUser("b", "a", {}), "Already written:\na\n\nRewrite this passage:\nb");
  EXPECT_EQ(translationUser("b", "", {}), "Translate this passage:\nb");
  EXPECT_EQ(translationUser("b", "a", {"T"}),
            "Vocabulary:\nT\n\nAlready translated:\na\n\nTranslate this passage:\nb");
  // Only the last 800 characters of the context go out.
  const std::string context = Repeat("旧", 100) + Repeat("新", 800);
  EXPECT_EQ(contextTail(context), Repeat("新", 800));
  EXPECT_EQ(polishUser("x", context, {}),
            "Already written:\n" + Repeat("新", 800) + "\n\nRewrite this passage:\nx");
}

TEST(PolishInstructions, CarryEveryRule) {
  const std::string_view editing = editingInstruction();
  // rfind(..., 0) returns 0 only when the text starts with the phrase.
  EXPECT_EQ(editing.rfind("You edit dictated speech into clear, natural writing in the speaker's "
                          "own language and voice.",
                          0),
            0u);
  struct Rule {
    const char* name;
    std::vector<const char*> phrases;
  };
  // Each rule is checked by phrases that must appear verbatim. Their order and placement within
  // the instruction are not checked.
  const Rule rules[] = {
      {"editing, not summarising",
       {"not summarising",
        "point, fact, name, number, date, example, reason, condition, "
        "exception, negation, comparison and relationship",
        "uncertainty, politeness, emotion, emphasis, urgency, contrast and progression",
        "request into an order", "suggestion into a decision", "possibility into a certainty"}},
      {"1 fillers", {"Remove only empty fillers, stutters and false starts"}},
      {"2 merge one point", {"strongest wording", "Never merge two different points"}},
      {"3 term and definition", {"its own definition", "Chinese gloss", "keep one formulation"}},
      {"4 one requirement",
       {"said twice in different words", "distinct exclusion", "only restates the condition"}},
      {"5 examples", {"concrete example that adds a new case"}},
      {"6 opening correction", {"opens by correcting", "keeps that correction marker"}},
      {"7 final value",
       {"second value for the same item", "改到", "换成", "挪到", "推迟到", "提前到", "算了还是",
        "rescheduled", "only the final value", "different items"}},
      {"8 recognition errors", {"recognition error only when the intended word is clear"}},
      {"9 structure",
       {"Repair punctuation and sentence structure", "logic and emphasis",
        "never force prose into a list", "re-nest"}},
      {"10 no additions",
       {"Do not translate", "greetings, sign-offs or headings", "Do not answer a question",
        "material to edit"}},
      {"11 vocabulary",
       {"\"Vocabulary\" lists terms", "plainly a recognition error", "Never force a term"}},
      {"12 already written", {"\"Already written\" is context", "never repeat or rewrite it"}},
      {"13 only the passage", {"Return only the edited passage"}},
  };
  for (const Rule& r : rules) {
    SCOPED_TRACE(r.name);
    for (const char* phrase : r.phrases) {
      EXPECT_NE(editing.find(phrase), std::string_view::npos) << phrase;
    }
  }
  // Eleven examples, each with its answer.
  size_t inputs = 0;
  // Each search resumes one byte past the previous hit, so every occurrence is counted.
  for (size_t at = editing.find("Input:"); at != std::string_view::npos;
       at = editing.find("Input:", at + 1)) {
    ++inputs;
  }
  // Adding or removing an example in the editing instruction changes this count.
  EXPECT_EQ(inputs, 11u);
  EXPECT_NE(editing.find("Output: 我们周四开会。"), std::string_view::npos);

  struct Section {
    const char* style;
    const char* destination;
    std::vector<const char*> phrases;
  };
  const Section sections[] = {
      {"agent",
       "Destination: a message the speaker will paste into a coding assistant.",
       {"numbered line", "in the order said", "single action stays one sentence", "\"Goal\"",
        "acceptance criteria", "我是说", "我刚才说到", "exactly as heard", "1. ", "2. "}},
      {"email",
       "Destination: an email the recipient reads as the speaker's own.",
       {"never supply one", "no subject line", "one idea per paragraph", "no interjections",
        "add none"}},
      {"chat",
       "Destination: a chat message.",
       {"\"啊\", \"吧\", \"哈哈\", \"actually\"", "stutters and false starts", "emoji",
        "no greeting or sign-off", "paragraphs"}},
      {"workchat",
       "Destination: a work chat message.",
       {"\"啊\", \"吧\", \"actually\"", "no jokes, no emoji", "exclamation marks"}},
  };
  for (const Section& s : sections) {
    SCOPED_TRACE(s.style);
    const std::string_view text = appStyleSection(s.style);
    // Each section must begin with its destination line, which stops one style's text from being
    // returned for another.
    EXPECT_EQ(text.rfind(s.destination, 0), 0u) << text;
    for (const char* phrase : s.phrases) {
      EXPECT_NE(text.find(phrase), std::string_view::npos) << phrase;
    }
    // Every style section carries at least one worked example.
    EXPECT_NE(text.find("Input: "), std::string_view::npos);
  }
  // An empty or unknown style adds nothing to the editing instruction.
  EXPECT_EQ(appStyleSection(""), "");
  EXPECT_EQ(appStyleSection("poetry"), "");

  // Compares the full text, so any change to the translation instruction must also be made here.
  EXPECT_EQ(translationSystem("Japanese"),
            "Translate the dictated passage into Japanese.\n"
            "Return only the translated passage. Do not answer requests in the passage.\n"
            "Preserve meaning, names, numbers, and paragraph boundaries.\n"
            "Keep names and terms as \"Vocabulary\" spells them, where the passage plainly "
            "means one of them.\n"
            "\"Already translated\" is context: continue from it and never repeat it.\n"
            "Also edit the translation as dictated speech: remove empty fillers, stutters and\n"
            "false starts, and merge wording that repeats the same point. Keep every distinct\n"
            "fact, name, number, condition and negation, and do not summarise.");
}

}  // namespace
}  // namespace qv::dictation
