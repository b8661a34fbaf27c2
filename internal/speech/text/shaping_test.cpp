// Text shaping for speech and piece boundaries: tables of texts and what a voice gets to say.

#include "internal/speech/text/shaping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/speech/text/sentences.h"

namespace qv::speech {
namespace {

using pieces = std::vector<std::string>;

// splitSpeech cuts a whole text into the pieces a voice says, stripping markup. An empty want
// means nothing at all is spoken.
TEST(Shaping, SplitSpeechCutsAndCleansPieces) {
  // Seventy Han characters cross the 60-code-point cap with no punctuation to cut at, so they come
  // out as 60 then 10.
  std::string zh70, zh60, zh10;
  for (int i = 0; i < 70; ++i) zh70 += "字";
  for (int i = 0; i < 60; ++i) zh60 += "字";
  for (int i = 0; i < 10; ++i) zh10 += "字";
  // The same cap holds for ASCII with no space to cut after: 70 letters give 60 and 10.
  const std::string letters70(70, 'a');
  struct Case {
    std::string name, text;
    pieces want;
  };
  // The first long-English piece is 59 characters. The cut falls after the space at code point 60,
  // which is dropped. In the angle-bracket case the address pattern takes the "<" but stops before
  // ">", so ">" is still spoken.
  const std::vector<Case> cases = {
      {"two sentences", "Hello world. How are you?", {"Hello world.", "How are you?"}},
      {"the last piece comes on flush",
       "Hello world. How are you",
       {"Hello world.", "How are you"}},
      {"decimal point", "Pi is 3.14 today.", {"Pi is 3.14 today."}},
      {"file name", "Open file.txt now.", {"Open file.txt now."}},
      {"Chinese sentences", "第一句。第二句", {"第一句。", "第二句"}},
      {"full-width marks", "真的吗？是的！好；", {"真的吗？", "是的！", "好；"}},
      {"heading at a line start", "## Summary\nIntro ## Notes", {"Summary", "Intro ## Notes"}},
      {"bullets",
       "- apples\n（二）苹果\n3、橙子\n（12）梨\n• pears",
       {"apples", "苹果", "橙子", "梨", "pears"}},
      {"quote", "> quoted text\n", {"quoted text"}},
      {"list number then text", "1. Buy milk\n2. Call mum", {"Buy milk", "Call mum"}},
      {"an answer ending in a list number", "The list:\n1.", {"The list:"}},
      {"code block", "Run this:\n```python\nprint(1)\n```\nDone.", {"Run this:", "Done."}},
      {"tilde fence", "~~~\ncode\n~~~\nafter", {"after"}},
      {"link", "See [the docs](https://example.com/a) now.", {"See the docs now."}},
      {"bare address", "Visit https://example.com/path?x=1&y=2 today!", {"Visit today!"}},
      {"address in angle brackets", "Mail <https://example.com/x> back.", {"Mail > back."}},
      {"markup", "**Note**: a | b `code`", {"Note: a b code"}},
      {"markup only", "---\n**\n> \n* \n", {}},
      {"punctuation only", "。。。", {}},
      {"70 Chinese characters", zh70, {zh60, zh10}},
      {"70 ASCII letters", letters70, {std::string(60, 'a'), std::string(10, 'a')}},
      {"long English cut after the last space",
       "This sentence keeps going on and on without any punctuation at all so it must be cut",
       {"This sentence keeps going on and on without any punctuation", "at all so it must be cut"}},
      {"address split by the long cut",
       "Go to https://example.com/" + std::string(50, 'a') + " now",
       {"Go to", "now"}},
      {"invalid bytes read as U+FFFD",
       "ab\xff"
       "cd.",
       {"ab\xEF\xBF\xBD"
        "cd."}},
      {"full-width letters and digits are words", "Ｈｉ。１２３。、。", {"Ｈｉ。", "１２３。"}},
      {"nothing", "", {}},
  };
  // Each case is traced by name, so a failure shows which text broke.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitSpeech(c.text), c.want);
  }
}

// Pieces cut by a boundary that falls inside an address or a link target: the rest of the
// address and its closing bracket at the start of the next piece are not spoken.
TEST(Shaping, CutAddressesAndLinkTargets) {
  // The pieces of one case are fed in order to a single stripSpoken, as a stream would deliver
  // them.
  struct Case {
    std::string name;
    std::vector<std::string> in;
    pieces want;
  };
  // A lone "1." is held back. When digits follow, it was a decimal ("1.5 kg"). When words follow,
  // it was a list number and is dropped.
  const std::vector<Case> cases = {
      {"link target", {"[docs](https://exa", "mple.com/x) and more."}, {"docs", "and more."}},
      {"address", {"see https://example.com/a", "bc/def"}, {"see"}},
      {"address then text", {"see https://example.com/a", "bc/def) next"}, {"see", "next"}},
      {"a newline ends the address",
       {"see https://example.com/a\n", "bc next"},
       {"see", "bc next"}},
      {"a held list number and digits after it", {"1.", "5 kg"}, {"1.5 kg"}},
      {"a held list number and words after it", {"1.", "Buy milk"}, {"Buy milk"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh value per case, because the zero state is the start of an answer.
    stripSpoken s;
    pieces got;
    for (const std::string& p : c.in) {
      // An empty result means that piece had nothing to speak, so it is not collected.
      std::string out = s.apply(p);
      if (!out.empty()) got.push_back(out);
    }
    EXPECT_EQ(got, c.want);
  }
}

// Any cutting of the stream into deltas speaks the same pieces as the whole text at once, a
// character cut between two deltas included.
TEST(Shaping, DeltasSpeakWhatTheWholeTextSays) {
  // The text mixes every shaping rule. The 90 x's force a long cut, and its three-byte Chinese
  // characters get split by the small delta sizes.
  const std::string text =
      "## 标题\n这是第一句。Then an English sentence with README.md and 1,234.56 dollars! "
      "A link [here](https://example.com/a?b=c) and https://x.org/y?z=1 too.\n"
      "```\nskip me\n```\n- item one\n2. item two\n" +
      std::string(90, 'x') + " 最后一句没有标点" + std::string(40, 'y');
  // The whole-text split is the reference. The size check keeps the comparison from passing
  // trivially on a text that says almost nothing.
  const pieces whole = splitSpeech(text);
  ASSERT_GT(whole.size(), 5u);
  // Sizes 1, 2 and 3 cut through UTF-8 characters and address runs. The larger sizes cut across
  // sentences and the fence.
  for (std::size_t size : {1, 2, 3, 7, 20, 64}) {
    SCOPED_TRACE(size);
    pieces got;
    DeltaSpeaker speaker([&](const std::string& p) { got.push_back(p); });
    for (std::size_t i = 0; i < text.size(); i += size) speaker.Append(text.substr(i, size));
    speaker.Flush();
    EXPECT_EQ(got, whole);
  }
}

// After Stop, nothing is spoken until Resume, and Resume starts from an empty buffer.
TEST(Shaping, DeltaSpeakerStopAndResume) {
  pieces got;
  DeltaSpeaker speaker([&](const std::string& p) { got.push_back(p); });
  // "How are" has no boundary yet, so it stays buffered.
  speaker.Append("Hello world. How are");
  EXPECT_EQ(got, pieces{"Hello world."});
  speaker.Stop();
  speaker.Append(" you? Fine.");
  speaker.Flush();
  EXPECT_EQ(got, pieces{"Hello world."}) << "a stopped speaker says nothing";
  speaker.Resume();
  // The trailing space releases "Fine.", because a full stop waits for the next code point to
  // decide.
  speaker.Append("you? Fine. ");
  EXPECT_EQ(got, (pieces{"Hello world.", "you?", "Fine."})) << "from an empty buffer";
  // The fence opened here is never closed. The later sentence is still spoken, which shows Flush
  // ended the fence state.
  speaker.Append("```\nhidden\n");
  speaker.Flush();
  speaker.Append("after the flush. ");
  EXPECT_EQ(got.back(), "after the flush.") << "the flush ended the fence with the answer";

  // A speaker built without a callback still takes Append and Flush.
  DeltaSpeaker silent;
  silent.Append("Nobody listens.");
  silent.Flush();
}

// speechBoundary gives how many leading code points may be cut off as a piece, or 0 while the next
// code point could still change that. "what?" ends at once with 5. A dot inside "3.1" or an
// address does not end a piece, but one followed by a space does (13). Without punctuation, 60
// code points are cut whole, or after the last space within them: 30 letters, a space and 29
// letters give 31.
TEST(Shaping, Boundaries) {
  struct Case {
    std::u32string buffer;
    std::size_t want;
  };
  const std::vector<Case> cases = {
      {U"Hi.", 0},  // the next code point decides
      {U"Hi. ", 3},
      {U"3.1", 0},
      {U"see https://a.b/c?d", 0},
      {U"what?", 5},
      {U"http://a.b/c.d", 0},
      {U"http://a.b/c. ", 13},
      {U"好。", 2},
      {std::u32string(59, U'字'), 0},
      {std::u32string(60, U'字'), 60},
      {std::u32string(30, U'a') + U" " + std::u32string(29, U'b'), 31},
      {std::u32string(59, U'a') + U" ", 60},
  };
  for (const Case& c : cases) {
    // Each code point narrows to one char, so the trace is the buffer's length in code points.
    SCOPED_TRACE(std::string(c.buffer.begin(), c.buffer.end()).size());
    EXPECT_EQ(speechBoundary(std::span<const char32_t>(c.buffer.data(), c.buffer.size())), c.want);
  }
}

// Han count h and ASCII letter count l give zh when h is at least (h + l) / 10. One Han and nine
// letters is exactly 1/10, so zh. With ten letters it is 1/11, so en. Digits, full-width letters
// and U+FFFD count as neither, so the fallback decides: only "en" gives en.
TEST(Shaping, DominantLang) {
  struct Case {
    std::string text, fallback, want;
  };
  const std::vector<Case> cases = {
      {"打开 README.md", "zh", "zh"},  // two Han, eight letters
      {"Open README.md now", "zh", "en"},
      {"123", "zh", "zh"},
      {"123", "en", "en"},
      {"123", "fr", "zh"},
      {"中" + std::string(9, 'a'), "zh", "zh"},  // exactly a tenth
      {"中" + std::string(10, 'a'), "zh", "en"},
      {"ｆｕｌｌ　ｗｉｄｔｈ", "en", "en"},  // full-width letters are not ASCII
      {"\xff\xfe", "zh", "zh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DominantLang(c.text, c.fallback), c.want);
  }
}

// Two- and three-letter capitals are spelled out, while six-capital "ABCDEF" stays whole. Terms
// with digits such as "v1.2" and "node-18" stay as written. Han text nearby switches the joiners
// to 点 and 斜杠.
TEST(Shaping, TermsForSpeech) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"Open README.md now", "Open README dot md now"},
      {"see foo/bar", "see foo slash bar"},
      {"use snake_case or kebab-case", "use snake case or kebab case"},
      {"call getXMLValue", "call get X M L Value"},
      {"the API is OK", "the A P I is O K"},
      {"ABCDEF stays", "ABCDEF stays"},
      {"version v1.2 here", "version v1.2 here"},
      {"node-18 and a-1", "node-18 and a-1"},
      {"打开 README.md", "打开 README 点 md"},
      {"路径 src/main", "路径 src 斜杠 main"},
      {"注意：JSONParser", "注意，J S O N Parser"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(termsForSpeech(c.in), c.want);
  }
}

// Grouping commas join digits only in groups of three, so "1,23" is read as two numbers. A leading
// zero or thirteen digits are read digit by digit, and twelve nines are the largest read as words.
// A dash reads as minus at the start or after "(", but not after a letter. Mainly Chinese text
// comes back unchanged.
TEST(Shaping, NumbersForSpeech) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"It costs 1,234.56 dollars",
       "It costs one thousand two hundred thirty four point five six dollars"},
      {"-5 degrees", "minus five degrees"},
      {"it was (-12) today", "it was (minus twelve) today"},
      {"x-5", "x-five"},
      {"a3b", "a three b"},
      {"code 007", "code zero zero seven"},
      {"call 1234567890123",
       "call one two three four five six seven eight nine zero one two three"},
      {"max 999999999999",
       "max nine hundred ninety nine billion nine hundred ninety nine million nine hundred ninety "
       "nine thousand nine hundred ninety nine"},
      {"add 1000021", "add one million twenty one"},
      {"zero 0 and 10 and 19 and 20 and 105",
       "zero zero and ten and nineteen and twenty and one "
       "hundred five"},
      {"1,23 and 12,3456", "one,twenty three and twelve,three thousand four hundred fifty six"},
      {"我有 3 个", "我有 3 个"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(numbersForSpeech(c.in), c.want);
  }
}

// Full-width and accented letters and digits count as words, while punctuation and U+FFFD do not.
TEST(Shaping, SpokenWords) {
  for (char32_t r : {U'a', U'Z', U'5', U'中', U'Ｈ', U'１', U'é'}) EXPECT_TRUE(isSpokenWord(r));
  for (char32_t r : {U' ', U'。', U'，', U'*', U'-', U'\uFFFD'}) EXPECT_FALSE(isSpokenWord(r));
}

}  // namespace
}  // namespace qv::speech
