/*
 * Tests polishBlocks with fakePolisher scripts on a fake clock. It covers how time is split
 * between the cloud and local polishers, cancellation and deadlines, context and vocabulary in
 * requests, rejected answers and fallback, pruning by the local model, destination styles, and
 * all-or-nothing translation. Each test builds a PolishPlan, passes a context from withLeft, and
 * then checks the returned text and report along with the calls each fake recorded, including the
 * time limit each call saw. Scripts advance the shared FakeClock themselves to act as slow calls.
 */
#include "internal/dictation/polish.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/base/gofmt.h"
#include "internal/dictation/dictation_testing.h"
#include "internal/dictation/polish_checks.h"
#include "internal/testing/fake_clock.h"

namespace qv::dictation {
namespace {

using qv::testing::FakeClock;

// Scripts.
fakePolisher::Script echo(std::string from = "说完了", std::string to = "讲完了") {
  // Rewrites every occurrence of from to to. The test can then tell polished text ("讲完了") from
  // heard text ("说完了").
  return [from, to](const Context&, const std::string& passage) -> Result<std::string> {
    std::string out = passage;
    // Searching resumes after the inserted text, so a replacement that contains from cannot be
    // matched again.
    for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) {
      out.replace(at, from.size(), to);
    }
    return out;
  };
}
// Advancing the clock before failing takes that time away from whatever runs next.
fakePolisher::Script fail(FakeClock* clock = nullptr, Duration takes = Duration::zero()) {
  return [clock, takes](const Context&, const std::string&) -> Result<std::string> {
    if (clock != nullptr) clock->Advance(takes);
    return New("model: unavailable");
  };
}
// Returns the same text for any passage; used to feed the answer checks with unsuitable replies.
fakePolisher::Script answer(std::string text) {
  return [text](const Context&, const std::string&) -> Result<std::string> { return text; };
}

class PolishTest : public ::testing::Test {
 protected:
  // A polishing context that ends `left` from now on the fake clock.
  Context withLeft(Duration left) {
    auto [ctx, cancel] = WithDeadline(Background(), clock.Now() + left, clock);
    cancels.push_back(cancel);
    return ctx;
  }
  void TearDown() override {
    for (auto& c : cancels) c();
  }
  FakeClock clock;
  std::vector<CancelFunc> cancels;
};

// The cases fix these rules. When a local polisher exists, the cloud gets the time left minus 10
// s, capped at 20 s, and is skipped when that leaves nothing. Without local, it gets everything up
// to 20 s. Local gets what the cloud left, capped at 30 s. Example with 45 s: the cloud gets
// min(20, 35) = 20 s and uses all of it, so local gets 25 s.
TEST_F(PolishTest, TimeIsSharedBetweenCloudAndLocal) {
  struct Case {
    const char* name;
    Duration left;
    bool local;
    Duration cloudTakes;  // the cloud fails after this long
    std::optional<Duration> cloudLimit;
    std::optional<Duration> localLimit;
  };
  const Case cases[] = {
      {"12 s left: the cloud gets 2 s", seconds(12), true, Duration::zero(), seconds(2),
       seconds(12)},
      {"9 s left: the cloud is skipped", seconds(9), true, Duration::zero(), std::nullopt,
       seconds(9)},
      {"10 s left: nothing for the cloud", seconds(10), true, Duration::zero(), std::nullopt,
       seconds(10)},
      {"no local: the cloud has it all", seconds(12), false, Duration::zero(), seconds(12),
       std::nullopt},
      {"cloud capped at 20 s", seconds(60), false, Duration::zero(), seconds(20), std::nullopt},
      {"local gets what the cloud left", seconds(45), true, seconds(20), seconds(20), seconds(25)},
      {"local capped at 30 s", seconds(100), true, seconds(1), seconds(20), seconds(30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cloud always fails, so every case with local available must fall back to it.
    auto cloud = std::make_shared<fakePolisher>(clock, fail(&clock, c.cloudTakes));
    auto local = std::make_shared<fakePolisher>(clock, echo());
    PolishPlan plan;
    plan.CloudEnhance = true;
    plan.Cloud = cloud;
    if (c.local) plan.Local = local;
    auto [text, report] = polishBlocks(withLeft(c.left), plan, {"这句话说完了。"}, "", clock);

    std::vector<fakePolisher::Call> cloudCalls = cloud->Calls();
    ASSERT_EQ(cloudCalls.size(), c.cloudLimit ? 1u : 0u);
    if (c.cloudLimit) {
      EXPECT_EQ(cloudCalls[0].limit, *c.cloudLimit);
    }
    std::vector<fakePolisher::Call> localCalls = local->Calls();
    ASSERT_EQ(localCalls.size(), c.localLimit ? 1u : 0u);
    if (c.localLimit) {
      EXPECT_EQ(localCalls[0].limit, *c.localLimit);
      EXPECT_EQ(text, "这句话讲完了。");
      EXPECT_TRUE(report.Complete);
      EXPECT_TRUE(report.UsedLocalFallback);
    } else {
      // No polisher succeeded, so the heard text comes back and the pass is incomplete.
      EXPECT_EQ(text, "这句话说完了。");
      EXPECT_FALSE(report.Complete);
    }
  }
}

// Background has no deadline, so polishBudget supplies 15 s. With local present, the cloud's share
// is 15 − 10 = 5 s.
TEST_F(PolishTest, BudgetWithoutADeadlineComesFromPolishBudget) {
  const auto saved = polishBudget;
  polishBudget = [] { return seconds(15); };
  auto cloud = std::make_shared<fakePolisher>(clock, echo());
  PolishPlan plan;
  plan.CloudEnhance = true;
  plan.Cloud = cloud;
  plan.Local = std::make_shared<fakePolisher>(clock, echo());
  auto [text, report] = polishBlocks(Background(), plan, {"说完了。"}, "", clock);
  // The global is restored before any ASSERT can return early and leave it changed for later
  // tests.
  polishBudget = saved;
  ASSERT_EQ(cloud->Calls().size(), 1u);
  EXPECT_EQ(cloud->Calls()[0].limit, seconds(5));
  EXPECT_EQ(text, "讲完了。");
  EXPECT_TRUE(report.Complete);
  EXPECT_FALSE(report.UsedLocalFallback);
}

// The cloud script cancels the pass itself. Whether it then fails or returns a good answer,
// neither is used. No local fallback runs and the second block is never sent.
TEST_F(PolishTest, NothingRunsAfterCancellation) {
  struct Case {
    const char* name;
    bool cloudAnswers;  // the cloud answers well, but after the cancellation
  };
  for (const Case& c : {Case{"cloud fails", false}, Case{"late answer", true}}) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithCancel(withLeft(seconds(90)));
    auto cloud = std::make_shared<fakePolisher>(
        clock, [&, cancel = cancel](const Context&, const std::string& p) -> Result<std::string> {
          cancel();
          if (c.cloudAnswers) return p;
          return New("model: cancelled");
        });
    auto local = std::make_shared<fakePolisher>(clock, echo());
    PolishPlan plan;
    plan.CloudEnhance = true;
    plan.Cloud = cloud;
    plan.Local = local;
    auto [text, report] = polishBlocks(ctx, plan, {"第一句说完了。", " 第二句说完了。"}, "", clock);
    EXPECT_EQ(local->Calls().size(), 0u) << "no local fallback after cancellation";
    EXPECT_EQ(cloud->Calls().size(), 1u) << "no request after cancellation";
    EXPECT_EQ(text, "第一句说完了。 第二句说完了。");
    EXPECT_FALSE(report.Complete);
    cancel();
  }
}

// The 30 s deadline has passed by the time the answer returns, so the answer is discarded and the
// heard blocks are kept.
TEST_F(PolishTest, BlocksPastTheDeadlineStayAsHeard) {
  // The cloud takes 31 s over the first block of a 30 s pass: its answer comes too late and the
  // second block is never sent.
  auto cloud = std::make_shared<fakePolisher>(
      clock, [this](const Context&, const std::string& p) -> Result<std::string> {
        clock.Advance(seconds(31));
        return p;
      });
  PolishPlan plan;
  plan.CloudEnhance = true;
  plan.Cloud = cloud;
  auto [text, report] = polishBlocks(withLeft(seconds(30)), plan, {"一。", "二。"}, "", clock);
  EXPECT_EQ(text, "一。二。");
  EXPECT_FALSE(report.Complete);
  EXPECT_EQ(cloud->Calls().size(), 1u);
}

TEST_F(PolishTest, BlocksCarryWhiteSpaceAndContext) {
  auto cloud = std::make_shared<fakePolisher>(clock, echo());
  int vocabularyReads = 0;
  PolishPlan plan;
  plan.CloudEnhance = true;
  plan.Cloud = cloud;
  plan.Vocabulary = [&vocabularyReads] {
    ++vocabularyReads;
    return std::vector<std::string>{"飞书"};
  };
  // The white space around each block stays in the output, but the passage sent is trimmed, as the
  // request below shows.
  const std::vector<std::string> blocks = splitBlocks("第一句话说完了。\n 第二句话也说完了。", 9);
  ASSERT_EQ(blocks.size(), 2u);
  auto [text, report] = polishBlocks(withLeft(seconds(90)), plan, blocks, "上一段。", clock);
  EXPECT_EQ(text, "第一句话讲完了。\n 第二句话也讲完了。");
  EXPECT_TRUE(report.Complete);
  EXPECT_FALSE(report.UsedLocalFallback);
  // The vocabulary is read once per pass, not once per block.
  EXPECT_EQ(vocabularyReads, 1);
  std::vector<fakePolisher::Call> calls = cloud->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].user,
            "Vocabulary:\n飞书\n\nAlready written:\n上一段。\n\nRewrite this passage:\n"
            "第一句话说完了。");
  // The second block's context is the polished text of the first block, not the heard text. The
  // request sections are separated by blank lines.
  EXPECT_EQ(calls[1].user,
            "Vocabulary:\n飞书\n\nAlready written:\n第一句话讲完了。\n\nRewrite this passage:\n"
            "第二句话也说完了。");
  EXPECT_EQ(calls[0].system, editingInstruction());
}

// Example rejections: an English reply to a Chinese passage, a reply that answers the passage, an
// empty answer, and 40 'x'. When both polishers are rejected, UsedLocalFallback stays false even
// though local was called, so it reports only an accepted local answer.
TEST_F(PolishTest, RefusedAnswersFallBackAndKeepTheHeardText) {
  struct Case {
    const char* name;
    fakePolisher::Script cloud;
    fakePolisher::Script local;
    std::string text;
    bool complete;
    bool usedLocal;
  };
  const Case cases[] = {
      {"cloud answers in english", answer("Done talking."), echo(), "这句话讲完了。", true, true},
      {"cloud answers the question", answer("好的，我来帮你查一下明天的天气情况，请稍等片刻。"),
       echo(), "这句话讲完了。", true, true},
      {"both refuse", answer(""), answer(std::string(40, 'x')), "这句话说完了。", false, false},
      {"cloud accepted", echo(), fail(), "这句话讲完了。", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PolishPlan plan;
    plan.CloudEnhance = true;
    plan.Cloud = std::make_shared<fakePolisher>(clock, c.cloud);
    plan.Local = std::make_shared<fakePolisher>(clock, c.local);
    auto [text, report] = polishBlocks(withLeft(seconds(90)), plan, {"这句话说完了。"}, "", clock);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(report.Complete, c.complete);
    EXPECT_EQ(report.UsedLocalFallback, c.usedLocal);
  }
}

TEST_F(PolishTest, LocalModelGetsTheBarePassageAndMayPrune) {
  auto cloud = std::make_shared<fakePolisher>(clock, fail());
  // The local cleanup model: bare passages, and an empty answer drops filler.
  auto local = std::make_shared<fakePolisher>(
      clock,
      [](const Context&, const std::string& p) -> Result<std::string> {
        return p == "嗯嗯嗯那个。" ? std::string() : p;
      },
      true, true);
  PolishPlan plan;
  plan.CloudEnhance = true;
  plan.Cloud = cloud;
  plan.Local = local;
  plan.Vocabulary = [] { return std::vector<std::string>{"飞书"}; };
  auto [text, report] =
      polishBlocks(withLeft(seconds(90)), plan, {"嗯嗯嗯那个。", " 正文在这里。"}, "上文。", clock);
  // The pruned block disappears together with its white space; the second block keeps its leading
  // space.
  EXPECT_EQ(text, " 正文在这里。");
  EXPECT_TRUE(report.Complete);
  EXPECT_TRUE(report.UsedLocalFallback);
  std::vector<fakePolisher::Call> localCalls = local->Calls();
  ASSERT_EQ(localCalls.size(), 2u);
  EXPECT_EQ(localCalls[0].user, "嗯嗯嗯那个。");
  EXPECT_EQ(localCalls[1].user, "正文在这里。");
  // The cloud saw the context of each block: the dropped block leaves none.
  std::vector<fakePolisher::Call> cloudCalls = cloud->Calls();
  ASSERT_EQ(cloudCalls.size(), 2u);
  EXPECT_NE(cloudCalls[0].user.find("Already written:\n上文。"), std::string::npos);
  // After the dropped block the context is empty, so the second cloud request has no "Already
  // written" section, even though the pass began with "上文。".
  EXPECT_EQ(cloudCalls[1].user.find("Already written"), std::string::npos);

  // Without PruneEmpty an empty answer is a refusal.
  auto plain = std::make_shared<fakePolisher>(clock, answer(""));
  // A plan with only a local polisher and no cloud enhancement still sends blocks to local.
  PolishPlan refusing;
  refusing.Local = plain;
  auto [kept, keptReport] = polishBlocks(withLeft(seconds(90)), refusing, {"嗯。"}, "", clock);
  EXPECT_EQ(kept, "嗯。");
  EXPECT_FALSE(keptReport.Complete);
}

// Every case reports Complete. Passing the heard text through because nothing was configured to
// polish it is not a failure.
TEST_F(PolishTest, NothingToPolish) {
  auto cloud = std::make_shared<fakePolisher>(clock, echo());
  auto local = std::make_shared<fakePolisher>(clock, echo());
  struct Case {
    const char* name;
    bool cloudEnhance;
    bool withCloud;
    bool withLocal;
    std::vector<std::string> blocks;
    std::string text;
    bool usedLocal;
  };
  // With enhancement off, local polishes directly and UsedLocalFallback stays false. A blank block
  // is passed through as it is, and no request is made for it.
  const Case cases[] = {
      {"no blocks", true, true, true, {}, "", false},
      {"no polishers", true, false, false, {"说完了。", " 好。"}, "说完了。 好。", false},
      {"cloud switched off", false, true, false, {"说完了。"}, "说完了。", false},
      {"local without cloud enhancement", false, true, true, {"说完了。"}, "讲完了。", false},
      {"a blank block", true, true, false, {"说完了。", "   "}, "讲完了。   ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PolishPlan plan;
    plan.CloudEnhance = c.cloudEnhance;
    if (c.withCloud) plan.Cloud = cloud;
    if (c.withLocal) plan.Local = local;
    auto [text, report] = polishBlocks(withLeft(seconds(90)), plan, c.blocks, "", clock);
    EXPECT_EQ(text, c.text);
    EXPECT_TRUE(report.Complete);
    EXPECT_EQ(report.UsedLocalFallback, c.usedLocal);
  }
  EXPECT_EQ(cloud->Calls().size(), 1u) << "only the enhanced plan with text reached the cloud";
}

// A known style adds its section after "\n\n"; "" and "poetry" get the editing instruction alone.
TEST_F(PolishTest, DestinationStyleJoinsTheInstruction) {
  for (const char* style : {"agent", "email", "chat", "workchat", "", "poetry"}) {
    SCOPED_TRACE(style);
    auto cloud = std::make_shared<fakePolisher>(clock, echo());
    PolishPlan plan;
    plan.CloudEnhance = true;
    plan.Cloud = cloud;
    plan.Style = style;
    (void)polishBlocks(withLeft(seconds(90)), plan, {"说完了。"}, "", clock);
    ASSERT_EQ(cloud->Calls().size(), 1u);
    std::string want(editingInstruction());
    if (!appStyleSection(style).empty()) want += "\n\n" + std::string(appStyleSection(style));
    EXPECT_EQ(cloud->Calls()[0].system, want);
  }
}

// Any failure in translation yields empty text, not the heard text. A target missing from the
// table, enhancement switched off, or no cloud polisher means no call at all. An oversized answer
// ends the pass after one call. Local is never used.
TEST_F(PolishTest, TranslationIsAllOrNothing) {
  struct Case {
    const char* name;
    std::string target;
    bool cloudEnhance;
    bool withCloud;
    std::vector<std::string> answers;  // the cloud's answers in turn
    std::vector<std::string> blocks;
    std::string text;
    bool complete;
    size_t cloudCalls;
  };
  const std::vector<std::string> two = {"你好。", "\n再见。 "};
  // Answers are trimmed and the block's own white space is put back, so " Goodbye. " for "\n再见。 "
  // becomes "\nGoodbye. ".
  const Case cases[] = {
      {"translated", "en", true, true, {"Hello.", " Goodbye. "}, two, "Hello.\nGoodbye. ", true, 2},
      {"target outside the table", "it", true, true, {"Ciao."}, two, "", false, 0},
      {"cloud enhancement off", "ja", false, true, {"こんにちは。"}, two, "", false, 0},
      {"no cloud polisher", "ja", true, false, {}, two, "", false, 0},
      {"second block refused", "en", true, true, {"Hello.", ""}, two, "", false, 2},
      {"oversized answer", "en", true, true, {std::string(65537, 'a')}, two, "", false, 1},
      {"nothing heard", "en", true, true, {"Hello."}, {" ", "\n"}, "", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t turn = 0;
    auto cloud = std::make_shared<fakePolisher>(
        clock, [&](const Context&, const std::string&) -> Result<std::string> {
          // Gives the scripted answers in order, then "?" for any extra call.
          return turn < c.answers.size() ? c.answers[turn++] : std::string("?");
        });
    auto local = std::make_shared<fakePolisher>(clock, echo());
    PolishPlan plan;
    plan.CloudEnhance = c.cloudEnhance;
    if (c.withCloud) plan.Cloud = cloud;
    plan.Local = local;
    plan.TargetLanguage = c.target;
    auto [text, report] = polishBlocks(withLeft(seconds(90)), plan, c.blocks, "前文。", clock);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(report.Complete, c.complete);
    EXPECT_FALSE(report.UsedLocalFallback);
    EXPECT_EQ(cloud->Calls().size(), c.cloudCalls);
    EXPECT_EQ(local->Calls().size(), 0u) << "the local model never translates";
  }

  // The requests: the target's instruction, the context of what was already translated.
  auto cloud = std::make_shared<fakePolisher>(clock, answer("Hi."));
  PolishPlan plan;
  plan.CloudEnhance = true;
  plan.Cloud = cloud;
  plan.TargetLanguage = "zh-Hant";
  plan.Style = "email";
  (void)polishBlocks(withLeft(seconds(12)), plan, {"一。", "二。"}, "", clock);
  std::vector<fakePolisher::Call> calls = cloud->Calls();
  ASSERT_EQ(calls.size(), 2u);
  // "zh-Hant" maps to "Traditional Chinese", and the email style adds nothing to a translation
  // request.
  EXPECT_EQ(calls[0].system, translationSystem("Traditional Chinese"));
  EXPECT_EQ(calls[0].user, "Translate this passage:\n一。");
  // The first request has no context section because the pass's context was empty. The second
  // carries the previous translation.
  EXPECT_EQ(calls[1].user, "Already translated:\nHi.\n\nTranslate this passage:\n二。");
  EXPECT_EQ(calls[0].limit, seconds(12));
}

// Cancellation during the only call discards its answer, so the pass returns empty, incomplete
// text.
TEST_F(PolishTest, CancelledTranslationDeliversNothing) {
  auto [ctx, cancel] = WithCancel(withLeft(seconds(90)));
  auto cloud = std::make_shared<fakePolisher>(
      clock, [cancel = cancel](const Context&, const std::string&) -> Result<std::string> {
        cancel();
        return std::string("Hello.");
      });
  PolishPlan plan;
  plan.CloudEnhance = true;
  plan.Cloud = cloud;
  plan.TargetLanguage = "en";
  auto [text, report] = polishBlocks(ctx, plan, {"你好。"}, "", clock);
  EXPECT_EQ(text, "");
  EXPECT_FALSE(report.Complete);
  cancel();
}

}  // namespace
}  // namespace qv::dictation
