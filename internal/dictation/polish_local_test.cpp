// Polishing through the real local clean-up model (its manager, its request and its model
// interface) over a scripted engine: what dictation sends reaches the engine as the bare
// passage, and what the engine answers or fails comes back as the block's text.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "internal/base/sync.h"
#include "internal/core/model.h"
#include "internal/dictation/polish.h"
#include "internal/localmodel/manager.h"
#include "internal/localmodel/model.h"
#include "internal/testing/fake_clock.h"

namespace qv::dictation {
namespace {

using qv::testing::FakeClock;

// The passage of the clean-up prompt "tone: casual\ntext: <passage>\nout:\n".
std::string passageOfPrompt(const std::string& raw) {
  const std::string head = "tone: casual\ntext: ", tail = "\nout:\n";
  if (raw.rfind(head, 0) != 0 || raw.size() < head.size() + tail.size()) return raw;
  return raw.substr(head.size(), raw.size() - head.size() - tail.size());
}

// An engine that answers each passage by script, in pieces of one byte so that characters
// arrive split, and records what it was asked and the time it was given.
struct engineScript {
  std::mutex mu;
  std::vector<localmodel::Request> asked;  // guarded by mu
  std::vector<Duration> limits;            // guarded by mu
  int opens = 0;                           // guarded by mu
  Error openErr;                           // set before use
  Event started;                           // set when a passage "等一下。" begins
  std::function<Result<std::string>(const std::string& passage)> answer;  // set before use
};

class scriptedEngine final : public localmodel::Engine {
 public:
  scriptedEngine(engineScript& s, FakeClock& clock) : s(s), clock(clock) {}
  Error Close() override { return nullptr; }
  Error Generate(const Context& ctx, const localmodel::Request& req,
                 const localmodel::TextFunc& emit) override {
    const std::string passage = passageOfPrompt(req.Raw);
    {
      std::lock_guard lock(s.mu);
      s.asked.push_back(req);
      s.limits.push_back(ctx.Deadline() ? *ctx.Deadline() - clock.Now() : Duration::max());
    }
    if (passage == "等一下。") {
      // Holds until the dictation is cancelled.
      s.started.Set();
      ctx.Wait();
      return ctx.Err();
    }
    Result<std::string> got = s.answer(passage);
    if (!got) return got.error();
    for (char c : *got) {
      if (Error err = emit(std::string_view(&c, 1))) return err;
    }
    return nullptr;
  }

 private:
  engineScript& s;
  FakeClock& clock;
};

// The local model as dictation uses it: the bare passage as the only user message, the text
// events collected, an empty answer meaning nothing worth keeping.
class cleanupPolisher final : public Polisher {
 public:
  explicit cleanupPolisher(localmodel::Manager& m) : model(m) {}
  Result<std::string> Polish(const Context& ctx, const std::string&,
                             const std::string& user) override {
    std::string text;
    Error err = model.Stream(ctx, {core::Message{"user", user, "", {}, ""}},
                             [&text](const core::ModelEvent& e) -> Error {
                               if (e.Kind == core::ModelEventKind::Text) text += e.Text;
                               return nullptr;
                             });
    if (err) return err;
    return text;
  }
  bool PassageOnly() const override { return true; }
  bool PruneEmpty() const override { return true; }

 private:
  localmodel::Model model;
};

class failingCloud final : public Polisher {
 public:
  Result<std::string> Polish(const Context&, const std::string&, const std::string&) override {
    return New("model: unavailable");
  }
};

class LocalModelPolishTest : public ::testing::Test {
 protected:
  LocalModelPolishTest() {
    localmodel::Manager::Options o;
    o.ModelPath = "unused.gguf";
    o.clock = &clock;
    o.Open = [this]() -> Result<std::unique_ptr<localmodel::Engine>> {
      {
        std::lock_guard lock(script.mu);
        ++script.opens;
      }
      if (script.openErr) return script.openErr;
      return std::unique_ptr<localmodel::Engine>(std::make_unique<scriptedEngine>(script, clock));
    };
    manager = std::make_unique<localmodel::Manager>(std::move(o));
    manager->SetErrorHandler([this] { ++reported; });
    plan.CloudEnhance = true;
    plan.Cloud = std::make_shared<failingCloud>();
    plan.Local = std::make_shared<cleanupPolisher>(*manager);
    plan.Vocabulary = [] { return std::vector<std::string>{"飞书"}; };
  }
  ~LocalModelPolishTest() override {
    EXPECT_FALSE(manager->Close());
    for (auto& c : cancels) c();
  }
  Context withLeft(Duration left) {
    auto [ctx, cancel] = WithDeadline(Background(), clock.Now() + left, clock);
    cancels.push_back(cancel);
    return ctx;
  }
  std::vector<localmodel::Request> asked() {
    std::lock_guard lock(script.mu);
    return script.asked;
  }

  FakeClock clock;
  engineScript script;
  std::atomic<int> reported{0};
  std::unique_ptr<localmodel::Manager> manager;
  PolishPlan plan;
  std::vector<CancelFunc> cancels;
};

TEST_F(LocalModelPolishTest, BarePassagesInCleanedTextOut) {
  script.answer = [](const std::string& p) -> Result<std::string> {
    if (p == "嗯嗯嗯那个。") return std::string();  // nothing worth keeping
    if (p == "然后我们说完了。") return std::string("然后我们讲完了。");
    return New("unexpected passage " + p);
  };
  auto [text, report] = polishBlocks(withLeft(seconds(90)), plan,
                                     {"嗯嗯嗯那个。", " 然后我们说完了。\n"}, "上文。", clock);
  EXPECT_EQ(text, " 然后我们讲完了。\n");
  EXPECT_TRUE(report.Complete);
  EXPECT_TRUE(report.UsedLocalFallback);
  EXPECT_EQ(reported.load(), 0);

  // Each request is the clean-up prompt of the bare passage: no earlier text, no vocabulary, no
  // instruction; greedy decoding with the passage's token budget. One engine served both.
  std::vector<localmodel::Request> got = asked();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Raw, "tone: casual\ntext: 嗯嗯嗯那个。\nout:\n");
  EXPECT_EQ(got[1].Raw, "tone: casual\ntext: 然后我们说完了。\nout:\n");
  for (const localmodel::Request& r : got) {
    EXPECT_EQ(r.System, "");
    EXPECT_TRUE(r.Messages.empty());
    EXPECT_EQ(r.MaxTokens, 512);
    EXPECT_LE(r.Temperature, 0);
  }
  std::lock_guard lock(script.mu);
  EXPECT_EQ(script.opens, 1);
  // With the cloud failing at once, the local request gets its own 30 s limit.
  for (Duration limit : script.limits) EXPECT_EQ(limit, polishCallTimeout);
}

TEST_F(LocalModelPolishTest, FailuresAndRefusalsKeepTheHeardText) {
  struct Case {
    std::string name;
    std::function<Result<std::string>(const std::string&)> answer;
    Error openErr;
    int reported;  // failures the manager reports as the model's
  };
  // The failed opening comes first: once opened, the engine stays loaded.
  const Case cases[] = {
      {"the model cannot be opened", [](const std::string& p) -> Result<std::string> { return p; },
       New("localmodel: load model: bad magic"), 1},
      {"the engine fails",
       [](const std::string&) -> Result<std::string> { return New("localmodel: decode: -1"); },
       nullptr, 1},
      {"an answer instead of a polish",
       [](const std::string&) -> Result<std::string> {
         return std::string("好的，这是润色后的文本：今天下午三点开会，请大家准时参加会议。");
       },
       nullptr, 0},
      {"an answer far longer than the passage",
       [](const std::string& p) -> Result<std::string> { return p + p + p + p + p; }, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script.answer = c.answer;
    script.openErr = c.openErr;
    reported = 0;
    auto [text, report] =
        polishBlocks(withLeft(seconds(90)), plan, {"今天下午三点开会。"}, "", clock);
    EXPECT_EQ(text, "今天下午三点开会。");
    EXPECT_FALSE(report.Complete);
    EXPECT_EQ(reported.load(), c.reported);
  }
}

TEST_F(LocalModelPolishTest, CancellingTheDictationEndsTheGeneration) {
  script.answer = [](const std::string& p) -> Result<std::string> { return p; };
  auto [ctx, cancel] = WithCancel(withLeft(seconds(90)));
  auto pass = std::async(std::launch::async, [&, ctx = ctx] {
    return polishBlocks(ctx, plan, {"等一下。", "后面的话。"}, "", clock);
  });
  ASSERT_TRUE(script.started.WaitFor(seconds(10)));
  cancel();
  ASSERT_EQ(pass.wait_for(seconds(10)), std::future_status::ready);
  auto [text, report] = pass.get();
  EXPECT_EQ(text, "等一下。后面的话。");
  EXPECT_FALSE(report.Complete);
  // No block is asked for once the dictation is cancelled.
  EXPECT_EQ(asked().size(), 1u);
}

}  // namespace
}  // namespace qv::dictation
