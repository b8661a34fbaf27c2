// Building the runtime: its checks, prompt, history, request template, limits and the worker
// configuration.

#include "internal/agentcore/runtime.h"

#include <gtest/gtest.h>

#include "internal/agentcore/prompt.h"
#include "internal/agentcore/runtime_peer_test.h"

namespace qv::agentcore {
namespace {

using namespace fakes;

// Each case edits a fresh config, and New must fail with an error starting with `want`. The first
// case shows that the missing model is reported before the missing key store, and the provider
// case matches only the message prefix.
TEST(RuntimeNew, RefusesWhatCannotWork) {
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {"no model, no key store either",
       [](Config& c) {
         c.Profile.Model.clear();
         c.Keys.reset();
       },
       "agentcore: endpoint and model are required"},
      {"no endpoint", [](Config& c) { c.Profile.Endpoint.clear(); },
       "agentcore: endpoint and model are required"},
      {"no key store", [](Config& c) { c.Keys.reset(); }, "agentcore: a key store is required"},
      {"tool without a catalog entry",
       [](Config& c) { c.Tools.push_back(std::make_shared<FakeTool>("nope")); },
       "llm: no schema for tool \"nope\""},
      {"unknown provider", [](Config& c) { c.Profile.Provider = "no-such-service"; },
       "agentcore: provider: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.edit(f.cfg);
    Result<std::unique_ptr<Runtime>> r = New(f.cfg);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with(c.want)) << r.error().Text();
  }
}

// Without an explicit provider, New picks one by the profile's provider name.
TEST(RuntimeNew, BuildsOverTheConfiguredProvider) {
  Fixture f;
  Result<std::unique_ptr<Runtime>> r = New(f.cfg);
  ASSERT_TRUE(r) << r.error().Text();
}

// Counts Vocabulary reads: one by the time the first memory block is set, four after two runs and
// a second SetMemoryBlock.
TEST(RuntimeNew, PromptPersonaMemoryAndVocabulary) {
  Fixture f;
  f.cfg.MaxTasks = 2;
  f.cfg.VoiceNote = "You speak with Ava's voice.";
  f.cfg.PersonaName = "Mia";
  int reads = 0;
  f.cfg.Vocabulary = [&reads] {
    ++reads;
    return std::vector<std::string>{"Quenlith", "sherpa"};
  };
  Runtime& rt = f.Make();
  std::vector<llm::Block> base = f.agent().System();
  ASSERT_EQ(base.size(), 1u);
  // The base system prompt is exactly conversationPrompt's output for these settings, with an
  // empty last argument.
  EXPECT_EQ(base[0].Text, conversationPrompt(2, "You speak with Ava's voice.", "Mia", ""));

  rt.SetMemoryBlock("The user's cat is called Tofu.");
  EXPECT_EQ(reads, 1);
  f.provider->Push(TextAnswer({"ok"}));
  f.provider->Push(TextAnswer({"ok"}));
  ASSERT_FALSE(f.Turn("hi"));
  rt.SetMemoryBlock("   ");
  ASSERT_FALSE(f.Turn("again"));
  EXPECT_EQ(reads, 4) << "read again before every run";

  // The first message of each request holds the system blocks: prompt, vocabulary line, then
  // memory.
  std::vector<llm::Request> reqs = f.provider->Requests();
  std::vector<llm::Block> first = reqs[0].Messages[0].Blocks;
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[1].Text, "Terms the user often says: Quenlith, sherpa.");
  EXPECT_EQ(first[2].Text, "The user's cat is called Tofu.");
  EXPECT_TRUE(first[2].Cache) << "the prompt cache mark sits on the last block";
  // A memory block of only spaces counts as blank, leaving prompt and vocabulary.
  EXPECT_EQ(reqs[1].Messages[0].Blocks.size(), 2u) << "blank memory adds no block";
}

// Record messages of kind KindSenseAttention are left out of the rebuilt history: three messages
// stored, two loaded.
TEST(RuntimeNew, HistoryFromTheRecordWithoutSensoryContext) {
  Fixture f;
  f.thread->appended = {TextMessage(llm::Role::User, "earlier"),
                        TextMessage(llm::Role::Assistant, "sense", KindSenseAttention),
                        TextMessage(llm::Role::Assistant, "answer")};
  f.Make();
  std::vector<AgentMessage> h = f.agent().History();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(MessageText(h[1]), "answer");
}

// ConversationModel is trimmed and overrides the model for the conversation agent only. NoThinking
// turns into a Thinking setting with Disabled set, and Temperature stays unset.
TEST(RuntimeNew, RequestTemplateAndConversationModel) {
  Fixture f;
  f.cfg.Profile.MaxTokens = 900;
  f.cfg.Profile.NoThinking = true;
  f.cfg.ConversationModel = "  fast-model ";
  f.cfg.WorkerTools = {std::make_shared<FakeTool>("files_read")};
  Runtime& rt = f.Make();
  AgentConfig ac = f.agent().Config();
  EXPECT_EQ(ac.Request.Model, "fast-model");
  EXPECT_EQ(ac.Request.MaxTokens, 900);
  ASSERT_TRUE(ac.Request.Thinking);
  EXPECT_TRUE(ac.Request.Thinking->Disabled);
  EXPECT_FALSE(ac.Request.Temperature);
  EXPECT_EQ(ac.MaxTurns, defaultConversationTurns);
  EXPECT_EQ(ac.CompactAt, conversationCompactAt);
  ASSERT_EQ(ac.Middleware.size(), 4u) << "journal, freeze, approval, cap";

  // Workers keep the profile's model and token limit and turn the prompt cache off.
  Result<workerConfig> w = runtimeTestPeer::worker(rt, nullptr, "");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Config.Request.Model, "m-1") << "workers ask for the profile's model";
  EXPECT_EQ(w->Config.Request.MaxTokens, 900);
  EXPECT_FALSE(w->Config.PromptCache);
}

TEST(RuntimeNew, Limits) {
  struct Case {
    int maxTurns;
    int wantTurns;
  };
  // A zero or negative MaxTurns falls back to 12; a positive one is used as given.
  for (Case c : {Case{0, 12}, Case{-3, 12}, Case{40, 40}}) {
    SCOPED_TRACE(c.maxTurns);
    Fixture f;
    f.cfg.MaxTurns = c.maxTurns;
    f.Make();
    EXPECT_EQ(f.agent().Config().MaxTurns, c.wantTurns);
  }
}

TEST(WorkerConfig, ThresholdsLimitsAndPrompt) {
  struct Case {
    int64_t window;
    int64_t compactAt;
    int turns;
    int wantTurns;
  };
  // Window 0 falls back to a threshold of 48000, 128000 gives 102400 and 7 gives 5. Turns of zero
  // or less fall back to 24. Skills join the worker prompt after a blank line only when they are
  // non-empty.
  for (Case c : {Case{0, 48000, 0, 24}, Case{128000, 102400, 200, 200}, Case{7, 5, -1, 24}}) {
    SCOPED_TRACE(c.window);
    Fixture f;
    f.cfg.ContextWindow = c.window;
    f.cfg.WorkerMaxTurns = c.turns;
    f.cfg.WorkerSystem = "Work in the background.";
    f.cfg.WorkerTools = {std::make_shared<FakeTool>("files_read")};
    Runtime& rt = f.Make();
    Result<workerConfig> w = runtimeTestPeer::worker(rt, nullptr, c.window == 0 ? "" : "skills");
    ASSERT_TRUE(w) << w.error().Text();
    EXPECT_EQ(w->Config.CompactAt, c.compactAt);
    EXPECT_EQ(w->Config.MaxTurns, c.wantTurns);
    ASSERT_EQ(w->Config.System.size(), 1u);
    EXPECT_EQ(w->Config.System[0].Text,
              c.window == 0 ? "Work in the background." : "Work in the background.\n\nskills");
    ASSERT_EQ(w->Config.Tools.size(), 1u);
    EXPECT_EQ(w->Config.Tools[0].Name, "files_read");
  }
}

// A WorkerMaxToolCalls of -1 falls back to the worker's own cap, which the test expects to be 24,
// apart from WorkerMaxTurns of 30. Of the 25 scripted calls, extra middleware sees 24, Limit
// reports the cap, and progress still receives all 25.
TEST(WorkerConfig, OwnCapExtraMiddlewareAndProgress) {
  Fixture f;
  f.cfg.WorkerMaxToolCalls = -1;
  f.cfg.WorkerMaxTurns = 30;
  std::vector<std::string> extra;
  f.cfg.ExtraMiddleware = {[&extra](const Context& ctx, const ToolCall& call,
                                    const ToolStep& next) -> Result<ToolOutput> {
    extra.push_back(call.Name);
    return next(ctx, call);
  }};
  f.cfg.WorkerTools = {std::make_shared<FakeTool>("files_read")};
  Runtime& rt = f.Make();
  std::vector<ToolProgress> progress;
  Result<workerConfig> w = runtimeTestPeer::worker(
      rt, [&progress](const ToolProgress& p) { progress.push_back(p); }, "");
  ASSERT_TRUE(w);

  // The agent is built straight from the worker config, and subscribing OnEvent is what feeds the
  // progress callback and the Limit and Unknown flags.
  Agent worker(w->Config, {});
  worker.Subscribe(w->OnEvent);
  for (int i = 0; i < 25; ++i) {
    f.provider->Push(ToolAnswer({{"c" + std::to_string(i), "files_read", R"({"path":"a"})"}}));
  }
  f.provider->Push(TextAnswer({"done"}));
  ASSERT_FALSE(worker.Run(Background(), {TextMessage(llm::Role::User, "read a")}));
  EXPECT_EQ(extra.size(), 24u) << "the 25th call was refused by the worker's cap of 24";
  EXPECT_TRUE(w->Limit());
  EXPECT_FALSE(w->Unknown());
  ASSERT_EQ(progress.size(), 25u);
  EXPECT_EQ(progress[0], (ToolProgress{"", "files_read", R"({"path":"a"})"}));
  // Twenty-five tool answers plus the final text answer give 26 usage records.
  EXPECT_EQ(f.usage->Models().size(), 26u) << "every worker answer's usage is recorded";
}

}  // namespace
}  // namespace qv::agentcore
