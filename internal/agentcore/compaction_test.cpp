// The standard summariser and the conversation's two compactors.

#include "internal/agentcore/compaction.h"

#include <gtest/gtest.h>

#include "internal/agentcore/compactors.h"
#include "internal/agentcore/errors.h"
#include "internal/agentcore/notes.h"
#include "internal/agentcore/scripted_test.h"

namespace qv::agentcore {
namespace {

using namespace fakes;

// 400 bytes estimate to 100 tokens, the unit the summariser tests count in.
AgentMessage msg(llm::Role role, size_t bytes) {
  return TextMessage(role, std::string(bytes, 'x'));
}

// The 400-byte text inside estimates to 100 tokens; the call built by toolCall counts only "echo"
// plus "{}", 6 bytes, so 2 tokens.
AgentMessage toolResult(std::string id) {
  AgentMessage m;
  m.Role = llm::Role::Tool;
  m.Blocks.push_back(llm::ToolResultBlock(std::move(id), {llm::TextBlock(std::string(400, 'r'))}));
  return m;
}

AgentMessage toolCall(std::string id) {
  AgentMessage m;
  m.Role = llm::Role::Assistant;
  m.Blocks.push_back(llm::ToolUseBlock(std::move(id), "echo", "{}"));
  return m;
}

// Holds a scripted provider behind a client and a builder that records every message list it gets;
// the builder adds a tool so the summariser's tool-choice override takes effect.
struct Summary {
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::shared_ptr<llm::Client> client = std::make_shared<llm::Client>(provider);
  std::vector<std::vector<AgentMessage>> built;

  CallBuilder Builder() {
    return [this](const std::vector<AgentMessage>& messages) -> Result<ModelCall> {
      built.push_back(messages);
      ModelCall c;
      c.Client = client;
      c.Request.Model = "turn-model";
      for (const AgentMessage& m : messages) c.Request.Messages.push_back({m.Role, m.Blocks});
      c.Request.Tools.push_back(llm::ToolDef{"echo", "", "{}", false, false});
      return c;
    };
  }
};

// Traced: walking back, the newest user, assistant and tool result make exactly 300 tokens and
// stay; the call's 2 tokens pass 300, giving a cut of 4, and since index 4 is a tool result the
// cut steps back to 3.
TEST(Summarizer, FoldsTheOlderPartAndKeepsTheNewest) {
  Summary s;
  s.provider->Push(TextAnswer({"  what happened  "}));
  // 100 tokens each; the newest 300 tokens stay, but the kept part may not open with the
  // tool result, so its call stays too.
  std::vector<AgentMessage> history = {msg(llm::Role::User, 400), msg(llm::Role::Assistant, 400),
                                       msg(llm::Role::User, 400), toolCall("c1"),
                                       toolResult("c1"),          msg(llm::Role::Assistant, 400),
                                       msg(llm::Role::User, 400)};
  auto summarizer = NewSummarizer({.KeepTokens = 300});
  Result<Compaction> c = summarizer->Compact(Background(), history, s.Builder(), "the budget");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Replaced, 3);
  ASSERT_EQ(c->Messages.size(), 5u);
  EXPECT_EQ(c->Messages[0].Kind, KindSummary);
  EXPECT_EQ(c->Messages[0].Role, llm::Role::User);
  // The answer's surrounding blanks are trimmed before the heading is prepended.
  EXPECT_EQ(MessageText(c->Messages[0]), "Summary of the earlier conversation:\nwhat happened");
  EXPECT_EQ(c->Messages[1].Blocks[0].Type, llm::BlockType::ToolUse);
  ASSERT_TRUE(c->Usage);
  EXPECT_EQ(c->Usage->InputTokens, 10);
  // Usage and model come from the scripted response, not from the request's "turn-model".
  EXPECT_EQ(c->Model, "model-a");

  ASSERT_EQ(s.built.size(), 1u);
  EXPECT_EQ(s.built[0].size(), 4u) << "the three folded messages and the request";
  EXPECT_NE(MessageText(s.built[0].back()).find("Give special attention to: the budget"),
            std::string::npos);
  llm::Request sent = s.provider->Requests()[0];
  ASSERT_TRUE(sent.ToolChoice);
  EXPECT_EQ(sent.ToolChoice->Mode, "none") << "a summary must not call tools";
}

// Each history yields a cut of 0: the first two are too short, and the last two fit within 300
// tokens, so the backward walk reaches index 0.
TEST(Summarizer, NothingToFold) {
  Summary s;
  auto summarizer = NewSummarizer({.KeepTokens = 300});
  const std::vector<std::vector<AgentMessage>> histories = {
      {},
      {msg(llm::Role::User, 40000)},
      {msg(llm::Role::User, 40), msg(llm::Role::Assistant, 40)},
      {toolCall("c"), toolResult("c")},
  };
  for (const auto& h : histories) {
    SCOPED_TRACE(h.size());
    Result<Compaction> c = summarizer->Compact(Background(), h, s.Builder(), "");
    EXPECT_TRUE(Is(c.error(), ErrNothingToCompact));
  }
  // No case gets as far as asking the model.
  EXPECT_TRUE(s.provider->Requests().empty());
}

// Estimates are 1000, 10 and 10 tokens against a limit of 100, so the cut is 1 and each case does
// reach the model call.
TEST(Summarizer, Failures) {
  std::vector<AgentMessage> history = {msg(llm::Role::User, 4000), msg(llm::Role::Assistant, 40),
                                       msg(llm::Role::User, 40)};
  auto summarizer = NewSummarizer({.KeepTokens = 100});
  {
    Summary s;
    // Only blanks come back, which trim to empty.
    s.provider->Push(TextAnswer({"   "}));
    Result<Compaction> c = summarizer->Compact(Background(), history, s.Builder(), "");
    EXPECT_EQ(c.error().Text(), "agentcore: the summary came back empty");
  }
  {
    Summary s;
    Script down;
    // The provider's failure comes back with the summary prefix in front of its own text.
    down.openErr = qv::New("llm: unreachable");
    s.provider->Push(down);
    Result<Compaction> c = summarizer->Compact(Background(), history, s.Builder(), "");
    EXPECT_EQ(c.error().Text(), "agentcore: summary: llm: unreachable");
  }
}

// Records what it is given and builds one call.
class Probe final : public Compactor {
 public:
  // Records the history it gets, builds one call from it and returns the history unchanged,
  // exposing what the outer compactors pass inward.
  Result<Compaction> Compact(const Context&, const std::vector<AgentMessage>& history,
                             const CallBuilder& build, std::string_view) override {
    seen = history;
    Result<ModelCall> call = build(history);
    if (!call) return call.error();
    request = call->Request;
    Compaction c;
    c.Messages = history;
    return c;
  }
  std::vector<AgentMessage> seen;
  llm::Request request;
};

TEST(Compactors, SensoryContextNeverReachesASummary) {
  Summary s;
  auto probe = std::make_shared<Probe>();
  // The attention wrapper is outermost, then the model override, then the probe, so the probe sees
  // filtered messages and a request carrying the override.
  auto chain = newAttentionCompactor(newMainModelCompactor(probe, "profile-model"));
  std::vector<AgentMessage> history = {senseMessage(R"({"items":["a window"]})"),
                                       msg(llm::Role::User, 4)};
  Result<Compaction> c = chain->Compact(Background(), history, s.Builder(), "");
  ASSERT_TRUE(c);
  ASSERT_EQ(probe->seen.size(), 2u);
  EXPECT_EQ(probe->seen[0].Kind, KindSenseAttention);
  EXPECT_EQ(probe->seen[0].Role, llm::Role::Assistant);
  EXPECT_EQ(MessageText(probe->seen[0]),
            "Local sensory context omitted; no current reference is available.");
  EXPECT_EQ(llm::JoinText(probe->request.Messages[0].Blocks),
            "Local sensory context omitted; no current reference is available.");
  EXPECT_EQ(probe->request.Model, "profile-model") << "summaries ask for the profile's model";
  // The caller's history keeps its sensory text because the filter works on a copy.
  EXPECT_EQ(MessageText(history[0]).find("omitted"), std::string::npos) << "the input is a copy";
}

TEST(Compactors, EstimateCountsEveryText) {
  AgentMessage m;
  m.Blocks = {llm::TextBlock("abcde"), llm::ToolUseBlock("id", "ab", "{}"),
              llm::ToolResultBlock("id", {llm::TextBlock("abcdefgh")})};
  // The tool use's id is not counted, only its name and arguments.
  EXPECT_EQ(EstimateTokens(m), 5);  // 5 + 4 + 8 bytes: a quarter, rounded up per message
  EXPECT_EQ(EstimateTokens(TextMessage(llm::Role::User, "a")), 1);
  EXPECT_EQ(EstimateTokens(std::vector<AgentMessage>{m, m}), 10);
}

}  // namespace
}  // namespace qv::agentcore
