// The agent loop's contract, against a scripted model.

#include "internal/agentcore/agent.h"

#include <gtest/gtest.h>

#include "internal/agentcore/errors.h"
#include "internal/agentcore/scripted_test.h"
#include "internal/base/strings.h"
#include "internal/testing/fake_clock.h"

namespace qv::agentcore {
namespace {

using namespace fakes;

// One required string member "text" and no others; CheckArguments applies it before the echo tool
// can run.
constexpr std::string_view echoSchema =
    R"({"type":"object","properties":{"text":{"type":"string"}},"required":["text"],"additionalProperties":false})";

// The role name, plus "/" and the kind when there is one, such as "user/summary".
std::string roleWord(const AgentMessage& m) {
  std::string w(llm::RoleText(m.Role));
  if (!m.Kind.empty()) w += "/" + m.Kind;
  return w;
}

// A scripted provider, a fake clock and one echo tool, with the events and tool runs recorded in
// order for each test to compare.
struct Loop {
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  qv::testing::FakeClock clock;
  AgentConfig cfg;
  std::unique_ptr<Agent> agent;
  // Guards log and ran; Log() and Ran() return copies taken under it.
  std::mutex mu;
  std::vector<std::string> log;     // the events, in order
  std::vector<std::string> ran;     // the tool runs, with their arguments
  // Lets a test act from inside a tool run, for example to cancel or to call the agent while it is
  // busy.
  std::function<void()> onToolRun;  // runs inside the echo tool

  // The client wraps the scripted provider; requests carry model "m-1", the system prompt "be
  // brief" and the echo tool.
  Loop() {
    cfg.Client = std::make_shared<llm::Client>(provider);
    cfg.Request.Model = "m-1";
    cfg.System = {llm::TextBlock("be brief")};
    cfg.Clock = &clock;
    cfg.Tools.push_back(tool("echo"));
  }

  // Each run records "name args" and answers "echo: " plus the arguments as the tool received
  // them.
  AgentTool tool(std::string name, std::string_view schema = echoSchema) {
    AgentTool t;
    t.Name = name;
    t.Description = "repeats";
    t.Parameters = std::string(schema);
    t.Run = [this, name](const Context&, std::string_view args) -> Result<ToolOutput> {
      {
        std::lock_guard<std::mutex> lock(mu);
        ran.push_back(name + " " + std::string(args));
      }
      // Called after the lock is released, so a hook that calls the agent does not run while mu is
      // held.
      if (onToolRun) onToolRun();
      ToolOutput o;
      o.Content.push_back(llm::TextBlock("echo: " + std::string(args)));
      return o;
    };
    return t;
  }

  // The agent is built from cfg at this point, so cfg must be set before Make; the subscriber then
  // turns every event into one log word.
  Agent& Make(std::vector<AgentMessage> history = {}) {
    agent = std::make_unique<Agent>(cfg, std::move(history));
    agent->Subscribe([this](const AgentEvent& e) -> Error {
      std::lock_guard<std::mutex> lock(mu);
      switch (e.Type) {
        case AgentEventType::AnswerStart:
          log.push_back("answer");
          break;
        case AgentEventType::AnswerPiece:
          // A piece carries either text or tool-call arguments; the log shows whichever is
          // present.
          log.push_back("piece:" + (e.Piece->Text.empty() ? e.Piece->Arguments : e.Piece->Text));
          break;
        case AgentEventType::ToolStart:
          log.push_back("tool_start:" + e.Call->Name);
          break;
        case AgentEventType::ToolEnd:
          log.push_back("tool_end:" + e.Call->Name + (e.Output->IsError ? ":error" : ""));
          break;
        case AgentEventType::CompactionStart:
          log.push_back("compaction_start");
          break;
        case AgentEventType::CompactionEnd:
          // An end event with no compaction marks a failed compaction.
          log.push_back(e.Compaction ? "compaction_end" : "compaction_failed");
          break;
        case AgentEventType::MessageFinished:
          log.push_back("message:" + roleWord(*e.Message));
          break;
      }
      return nullptr;
    });
    return *agent;
  }

  std::vector<std::string> Roles() const {
    std::vector<std::string> out;
    for (const AgentMessage& m : agent->History()) out.push_back(roleWord(m));
    return out;
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(mu);
    return log;
  }
  std::vector<std::string> Ran() {
    std::lock_guard<std::mutex> lock(mu);
    return ran;
  }
};

// A plain user message with no kind.
AgentMessage user(std::string text) { return TextMessage(llm::Role::User, std::move(text)); }

using Strings = std::vector<std::string>;

// One text answer streamed in two pieces: the prompt joins, the answer starts, each piece is
// reported, and the finished message joins with its usage, stop reason and answering provider and
// model.
TEST(AgentLoop, TextAnswerJoinsHistoryWithUsageAndEvents) {
  Loop l;
  l.cfg.PromptCache = llm::CacheControl{};
  Agent& a = l.Make();
  l.provider->Push(TextAnswer({"Hel", "lo"}));
  ASSERT_FALSE(a.Run(Background(), {user("hi")}));

  EXPECT_EQ(l.Log(),
            (Strings{"message:user", "answer", "piece:Hel", "piece:lo", "message:assistant"}));
  std::vector<AgentMessage> h = a.History();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(MessageText(h[1]), "Hello");
  EXPECT_EQ(h[1].Stop, "end");
  ASSERT_TRUE(h[1].Usage);
  EXPECT_EQ(h[1].Usage->InputTokens, 10);
  // Provider and model come from the done event, not from the request's "m-1".
  EXPECT_EQ(h[1].Provider, "scripted");
  EXPECT_EQ(h[1].Model, "model-a");
  // The fake clock does not move, so both messages carry the same time.
  EXPECT_EQ(h[0].Time, l.clock.Now());
  EXPECT_EQ(h[1].Time, l.clock.Now());

  std::vector<llm::Request> reqs = l.provider->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Model, "m-1");
  // The system prompt plus the user's prompt.
  ASSERT_EQ(reqs[0].Messages.size(), 2u);
  EXPECT_EQ(reqs[0].Messages[0].Role, llm::Role::System);
  EXPECT_TRUE(reqs[0].Messages[0].Blocks.back().Cache) << "prompt caching marks the system prompt";
  ASSERT_EQ(reqs[0].Tools.size(), 1u);
  EXPECT_EQ(reqs[0].Tools[0].Name, "echo");
  EXPECT_EQ(reqs[0].Tools[0].Parameters, echoSchema);
}

// The first call is refused by the schema (1.0e0 is a number), the refusal goes back to the model,
// and the second, valid call runs; three model calls in all.
TEST(AgentLoop, ToolRoundRunsTheCallAndShowsTheModelItsResult) {
  Loop l;
  Agent& a = l.Make();
  l.provider->Push(ToolAnswer({{"c1", "echo", R"({"text": 1.0e0})"}}));  // invalid: a number
  l.provider->Push(ToolAnswer({{"c2", "echo", R"({"text":  "x"})"}}, "Let me check."));
  l.provider->Push(TextAnswer({"done"}));
  ASSERT_FALSE(a.Run(Background(), {user("go")}));

  EXPECT_EQ(l.Ran(), (Strings{R"(echo {"text":  "x"})"}))
      << "the arguments as the model wrote them";
  EXPECT_EQ(l.Log(), (Strings{"message:user", "answer",
                              "piece:"
                              R"({"text": 1.0e0})",
                              "message:assistant", "tool_start:echo", "tool_end:echo:error",
                              "message:tool", "answer", "piece:Let me check.",
                              "piece:"
                              R"({"text":  "x"})",
                              "message:assistant", "tool_start:echo", "tool_end:echo",
                              "message:tool", "answer", "piece:done", "message:assistant"}));

  std::vector<llm::Request> reqs = l.provider->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The last message of the third request is c2's result.
  const llm::Message& result = reqs[2].Messages.back();
  EXPECT_EQ(result.Role, llm::Role::Tool);
  ASSERT_EQ(result.Blocks.size(), 1u);
  EXPECT_EQ(result.Blocks[0].ToolUseID, "c2");
  EXPECT_FALSE(result.Blocks[0].IsError);
  EXPECT_EQ(llm::JoinText(result.Blocks[0].Content), R"(echo: {"text":  "x"})");
  // The second request ends with c1's refusal as an error result.
  const llm::Block& refused = reqs[1].Messages.back().Blocks[0];
  EXPECT_TRUE(refused.IsError);
  EXPECT_EQ(llm::JoinText(refused.Content),
            "agentcore: invalid arguments for echo: text: must be string, not number");
}

// With MaxTurns 2 two model calls happen, each with its tool result joined; the third script is
// never requested.
TEST(AgentLoop, TurnLimitStopsTheRunWithEveryCallAnswered) {
  Loop l;
  l.cfg.MaxTurns = 2;
  Agent& a = l.Make();
  for (int i = 0; i < 3; ++i)
    l.provider->Push(ToolAnswer({{"c" + std::to_string(i), "echo", R"({"text":"a"})"}}));
  EXPECT_TRUE(Is(a.Run(Background(), {user("loop")}), ErrTurnLimit));
  EXPECT_EQ(l.provider->Requests().size(), 2u);
  EXPECT_EQ(l.Roles(), (Strings{"user", "assistant", "tool", "assistant", "tool"}));
}

// Steering queued before the run joins right after the prompt; steering given during an answer
// joins after it and gets its own model call.
TEST(AgentLoop, SteeringJoinsBeforeTheNextModelCall) {
  Loop l;
  Agent& a = l.Make();
  // Queued before the run: right after the prompts.
  a.Steer({user("early")});
  // Given during the first answer: answered by another model call in the same run.
  Script first = TextAnswer({"one"});
  // The hook runs at event 1 of the first stream, while that answer is still being read.
  first.hook = [&a](size_t i) {
    if (i == 1) a.Steer({user("late")});
  };
  l.provider->Push(std::move(first));
  l.provider->Push(TextAnswer({"two"}));
  ASSERT_FALSE(a.Run(Background(), {user("prompt")}));

  std::vector<AgentMessage> h = a.History();
  Strings texts;
  for (const AgentMessage& m : h) texts.push_back(MessageText(m));
  EXPECT_EQ(texts, (Strings{"prompt", "early", "one", "late", "two"}));
  EXPECT_EQ(l.provider->Requests().size(), 2u);
  // Every steering message was consumed by the run.
  EXPECT_TRUE(a.TakeSteering().empty());
}

// The source is polled three times: once at the start (empty), after the tool turn (gives the
// message, which joins after the tool result), and after the final answer (empty). No compactor is
// set, so no poll follows compaction here.
TEST(AgentLoop, SteeringSourceIsPolledAtStartAfterEachTurnAndAfterCompaction) {
  Loop l;
  int polls = 0;
  std::vector<int> gaveAt;
  l.cfg.Steering = [&]() -> std::vector<AgentMessage> {
    ++polls;
    if (polls == 2) {
      gaveAt.push_back(polls);
      return {user("from the source")};
    }
    return {};
  };
  Agent& a = l.Make();
  l.provider->Push(ToolAnswer({{"c1", "echo", R"({"text":"a"})"}}));
  l.provider->Push(TextAnswer({"ok"}));
  ASSERT_FALSE(a.Run(Background(), {user("go")}));
  EXPECT_EQ(polls, 3) << "at the start and after each of the two turns";
  EXPECT_EQ(l.Roles(), (Strings{"user", "assistant", "tool", "user", "assistant"}));
  EXPECT_EQ(MessageText(a.History()[3]), "from the source");
}

// The follow-up queued before the run is taken only once an answer has no tool calls and nothing
// else is pending, and then gets its own model call.
TEST(AgentLoop, FollowUpsWaitUntilTheRunWouldStop) {
  Loop l;
  Agent& a = l.Make();
  a.FollowUp({user("task ended")});
  l.provider->Push(ToolAnswer({{"c1", "echo", R"({"text":"a"})"}}));
  l.provider->Push(TextAnswer({"first"}));
  l.provider->Push(TextAnswer({"about the task"}));
  ASSERT_FALSE(a.Run(Background(), {user("go")}));
  Strings texts;
  for (const AgentMessage& m : a.History()) texts.push_back(MessageText(m));
  // The tool-call answer and the tool result carry no text blocks, so their texts are empty.
  EXPECT_EQ(texts, (Strings{"go", "", "", "first", "task ended", "about the task"}));
}

// A run with no prompts starts only from queued steering or follow-ups; otherwise it returns
// ErrNothingToContinue without calling the model.
TEST(AgentLoop, RunWithoutPrompts) {
  struct Case {
    const char* name;
    std::vector<AgentMessage> history;
    bool steer;
    bool followUp;
    bool runs;
    bool followUpLeft;
  };
  AgentMessage answer = TextMessage(llm::Role::Assistant, "earlier answer");
  const Case cases[] = {
      {"steering is taken", {answer}, true, false, true, false},
      {"follow-up after an answer", {answer}, false, true, true, false},
      {"follow-up on an empty history", {}, false, true, true, false},
      {"nothing queued", {answer}, false, false, false, false},
      // A follow-up waits for an answer rather than land on an unanswered message.
      {"follow-up after a cut-off turn", {user("cut off")}, false, true, false, true},
      {"steering after a cut-off turn", {user("cut off")}, true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loop l;
    Agent& a = l.Make(c.history);
    if (c.steer) a.Steer({user("steer")});
    if (c.followUp) a.FollowUp({user("follow")});
    l.provider->Push(TextAnswer({"ok"}));
    Error err = a.Run(Background(), {});
    if (c.runs) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(l.provider->Requests().size(), 1u);
    } else {
      EXPECT_TRUE(Is(err, ErrNothingToContinue)) << err.Text();
      EXPECT_TRUE(l.provider->Requests().empty());
    }
    // A follow-up not taken stays queued for a later run.
    EXPECT_EQ(a.TakeFollowUps().size(), c.followUpLeft ? 1u : 0u);
  }
}

// From inside a tool run, Run, SetHistory and Compact are each refused with ErrBusy, and Running()
// reports true until the outer run ends.
TEST(AgentLoop, BusyWhileRunning) {
  Loop l;
  Agent& a = l.Make();
  Error run, history, compact;
  l.onToolRun = [&] {
    run = a.Run(Background(), {user("again")});
    history = a.SetHistory({});
    compact = a.Compact(Background(), "");
    EXPECT_TRUE(a.Running());
  };
  l.provider->Push(ToolAnswer({{"c1", "echo", R"({"text":"a"})"}}));
  l.provider->Push(TextAnswer({"ok"}));
  ASSERT_FALSE(a.Run(Background(), {user("go")}));
  EXPECT_TRUE(Is(run, ErrBusy));
  EXPECT_EQ(run.Text(), "agent is running");
  EXPECT_TRUE(Is(history, ErrBusy));
  EXPECT_TRUE(Is(compact, ErrBusy));
  EXPECT_FALSE(a.Running());
  // User, assistant, tool result and final assistant: the refused calls added nothing.
  EXPECT_EQ(l.Roles().size(), 4u) << "the refused calls changed nothing";
}

// Middleware {a, nullptr, b}: the null entry is skipped, a wraps b, and b refuses c2 before
// calling next, so c2 never reaches the tool and its refusal becomes an error result.
TEST(AgentLoop, MiddlewareRunsOutermostFirstAndErrorsBecomeResults) {
  Loop l;
  std::vector<std::string> order;
  auto named = [&order](std::string name, bool refuse) -> ToolMiddleware {
    return [&order, name, refuse](const Context& ctx, const ToolCall& call,
                                  const ToolStep& next) -> Result<ToolOutput> {
      order.push_back(name + ">" + call.Preview);
      if (refuse && call.ID == "c2") return qv::New("refused by " + name);
      Result<ToolOutput> r = next(ctx, call);
      order.push_back("<" + name);
      return r;
    };
  };
  l.cfg.Middleware = {named("a", false), nullptr, named("b", true)};
  // The Check's output becomes the preview each middleware sees.
  l.cfg.Tools[0].Check = [](const Context&, std::string_view args) -> Result<std::string> {
    return "preview " + std::string(args);
  };
  Agent& a = l.Make();
  l.provider->Push(
      ToolAnswer({{"c1", "echo", R"({"text":"1"})"}, {"c2", "echo", R"({"text":"2"})"}}));
  l.provider->Push(TextAnswer({"ok"}));
  ASSERT_FALSE(a.Run(Background(), {user("go")}));

  EXPECT_EQ(order, (Strings{R"(a>preview {"text":"1"})", R"(b>preview {"text":"1"})", "<b", "<a",
                            R"(a>preview {"text":"2"})", R"(b>preview {"text":"2"})", "<a"}));
  EXPECT_EQ(l.Ran(), (Strings{R"(echo {"text":"1"})"}));
  std::vector<AgentMessage> h = a.History();
  // Each tool result is its own message: user, assistant, c1's result, c2's result, final answer.
  const llm::Block& refused = h[3].Blocks[0];
  EXPECT_EQ(refused.ToolUseID, "c2");
  EXPECT_TRUE(refused.IsError);
  EXPECT_EQ(llm::JoinText(refused.Content), "refused by b");
}

// Each case is refused before the tool runs, and the result at index 2 (after prompt and tool-call
// answer) is an error whose text starts as given.
TEST(AgentLoop, CallsThatNeverReachTheTool) {
  struct Case {
    const char* name;
    std::string tool;
    std::string args;
    std::string want;  // the start of the result text
  };
  const Case cases[] = {
      {"wrong type", "echo", R"({"text":5})",
       "agentcore: invalid arguments for echo: text: must be string"},
      {"missing member", "echo", "{}", "agentcore: invalid arguments for echo: text: is required"},
      {"unknown member", "echo", R"({"text":"a","x":1})",
       "agentcore: invalid arguments for echo: x: is not a known argument"},
      {"not JSON", "echo", R"({"text":)",
       "agentcore: invalid arguments for echo: the arguments are not valid JSON"},
      {"trailing data", "echo", R"({"text":"a"} {})",
       "agentcore: invalid arguments for echo: the arguments are not valid JSON"},
      {"blank arguments against a required member", "echo", "  ",
       "agentcore: invalid arguments for echo: text: is required"},
      {"no such tool", "rm", "{}", "agentcore: there is no tool named \"rm\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loop l;
    Agent& a = l.Make();
    l.provider->Push(ToolAnswer({{"c1", c.tool, c.args}}));
    l.provider->Push(TextAnswer({"ok"}));
    ASSERT_FALSE(a.Run(Background(), {user("go")}));
    EXPECT_TRUE(l.Ran().empty());
    llm::Block r = a.History()[2].Blocks[0];
    EXPECT_TRUE(r.IsError);
    EXPECT_TRUE(llm::JoinText(r.Content).starts_with(c.want)) << llm::JoinText(r.Content);
  }
}

// Blank arguments reach a tool with no required members as "{}".
TEST(AgentLoop, BlankArgumentsReachAToolAsAnEmptyObject) {
  Loop l;
  l.cfg.Tools = {l.tool("ping", R"({"type":"object","properties":{}})")};
  Agent& a = l.Make();
  l.provider->Push(ToolAnswer({{"c1", "ping", ""}}));
  l.provider->Push(TextAnswer({"ok"}));
  ASSERT_FALSE(a.Run(Background(), {user("go")}));
  EXPECT_EQ(l.Ran(), (Strings{"ping {}"}));
}

// Replaces everything but the last message by one summary.
class FakeCompactor final : public Compactor {
 public:
  // Counts calls, fails with `fail` when set, otherwise builds one call through the builder to
  // record its request and keeps a summary plus the last message; Replaced is the number of
  // messages before it.
  Result<Compaction> Compact(const Context&, const std::vector<AgentMessage>& history,
                             const CallBuilder& build, std::string_view) override {
    ++calls;
    if (fail) return fail;
    Result<ModelCall> call = build(history);
    if (!call) return call.error();
    built.push_back(call->Request);
    Compaction c;
    c.Messages.push_back(TextMessage(llm::Role::User, "summary", KindSummary));
    c.Messages.push_back(history.back());
    c.Replaced = static_cast<int>(history.size()) - 1;
    return c;
  }
  int calls = 0;
  Error fail;
  std::vector<llm::Request> built;
};

TEST(AgentLoop, CompactsBeforeACallOnlyAboveTheThreshold) {
  // over = 0 puts the estimate exactly at CompactAt, which does not compact (the test is strict);
  // over = 1 puts it one above, which compacts once.
  for (int64_t over : {0, 1}) {
    SCOPED_TRACE(over);
    Loop l;
    auto compactor = std::make_shared<FakeCompactor>();
    l.cfg.Compactor = compactor;
    std::vector<AgentMessage> history = {user(std::string(400, 'a')),
                                         TextMessage(llm::Role::Assistant, "b")};
    // The prompt brings the estimate to exactly the threshold, or one over it.
    l.cfg.CompactAt = EstimateTokens(history) + 1 - over;
    Agent& a = l.Make(history);
    l.provider->Push(TextAnswer({"ok"}));
    ASSERT_FALSE(a.Run(Background(), {user("c")}));
    EXPECT_EQ(compactor->calls, static_cast<int>(over));
    if (over == 1) {
      EXPECT_EQ(l.Log(), (Strings{"message:user", "compaction_start", "compaction_end", "answer",
                                  "piece:ok", "message:assistant"}));
      // The seeded user and assistant messages became the summary; the prompt "c" was the last
      // message and stays.
      EXPECT_EQ(l.Roles(), (Strings{"user/summary", "user", "assistant"}));
      EXPECT_EQ(l.provider->Requests()[0].Messages.size(), 3u) << "system, summary, prompt";
      ASSERT_EQ(compactor->built.size(), 1u);
      EXPECT_EQ(compactor->built[0].Tools.size(), 1u) << "the builder makes the agent's call";
    }
  }
}

// One overflow is compacted and retried; a second returns the overflow error after the single
// compaction, leaving the "ok" script unused.
TEST(AgentLoop, ContextOverflowCompactsOnceAndRetries) {
  auto overflow = [] {
    return MakeError<llm::ClientError>(llm::ErrorKind::Status, 400, "scripted",
                                       "This model's maximum context length is 8192 tokens",
                                       nullptr);
  };
  for (int overflows : {1, 2}) {
    SCOPED_TRACE(overflows);
    Loop l;
    auto compactor = std::make_shared<FakeCompactor>();
    l.cfg.Compactor = compactor;
    Agent& a = l.Make({user("old"), TextMessage(llm::Role::Assistant, "old answer")});
    for (int i = 0; i < overflows; ++i) {
      Script s;
      // The stream fails to open with this error, before any event.
      s.openErr = overflow();
      l.provider->Push(std::move(s));
    }
    l.provider->Push(TextAnswer({"ok"}));
    Error err = a.Run(Background(), {user("new")});
    EXPECT_EQ(compactor->calls, 1);
    if (overflows == 1) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(l.Roles(), (Strings{"user/summary", "user", "assistant"}));
    } else {
      EXPECT_TRUE(IsContextOverflow(err)) << err.Text();
      EXPECT_EQ(l.provider->Left(), 1u);
    }
  }
}

// With a failing compactor and CompactAt 1 the history stays whole and the call goes on; the third
// log entry is the failed compaction.
TEST(AgentLoop, AFailedCompactionBeforeACallLeavesTheHistory) {
  Loop l;
  auto compactor = std::make_shared<FakeCompactor>();
  compactor->fail = qv::New("summary service down");
  l.cfg.Compactor = compactor;
  l.cfg.CompactAt = 1;
  Agent& a = l.Make({user("old"), TextMessage(llm::Role::Assistant, "old answer")});
  l.provider->Push(TextAnswer({"ok"}));
  ASSERT_FALSE(a.Run(Background(), {user("new")}));
  EXPECT_EQ(l.Roles(), (Strings{"user", "assistant", "user", "assistant"}));
  EXPECT_EQ(l.Log()[2], "compaction_failed");
}

// An answer stopped at the output limit gets a resume note, and a second call continues it.
TEST(AgentLoop, OutputLimitStopAddsAResumeNoteAndGoesOn) {
  Loop l;
  Agent& a = l.Make();
  l.provider->Push(TextAnswer({"the first half"}, llm::FinishLength));
  l.provider->Push(TextAnswer({" and the rest"}));
  ASSERT_FALSE(a.Run(Background(), {user("long story")}));
  EXPECT_EQ(l.Roles(), (Strings{"user", "assistant", "user/resume", "assistant"}));
  EXPECT_EQ(a.History()[1].Stop, "length");
}

// The subscriber fails on c1's ToolStart, so no tool runs, both calls get error results and no
// second model call is made; the error is wrapped with the subscriber prefix.
TEST(AgentLoop, SubscriberErrorIsFatal) {
  Loop l;
  Agent& a = l.Make();
  Error boom = qv::New("sink gone");
  a.Subscribe([&boom](const AgentEvent& e) -> Error {
    return e.Type == AgentEventType::ToolStart ? boom : nullptr;
  });
  l.provider->Push(
      ToolAnswer({{"c1", "echo", R"({"text":"a"})"}, {"c2", "echo", R"({"text":"b"})"}}));
  l.provider->Push(TextAnswer({"never"}));
  Error err = a.Run(Background(), {user("go")});
  EXPECT_TRUE(Is(err, boom));
  EXPECT_EQ(err.Text(), "agentcore: event subscriber: sink gone");
  EXPECT_TRUE(l.Ran().empty());
  EXPECT_EQ(l.provider->Requests().size(), 1u);
  EXPECT_EQ(l.Roles(), (Strings{"user", "assistant", "tool", "tool"})) << "every call answered";
}

// The cancel runs inside c1's tool; c1's result joins, the cancellation check before c2 gives c2
// an error result, and Run returns the cancellation.
TEST(AgentLoop, CancelDuringToolsAnswersTheRemainingCalls) {
  Loop l;
  Agent& a = l.Make();
  auto [ctx, cancel] = WithCancel(Background());
  l.onToolRun = cancel;
  l.provider->Push(
      ToolAnswer({{"c1", "echo", R"({"text":"a"})"}, {"c2", "echo", R"({"text":"b"})"}}));
  Error err = a.Run(ctx, {user("go")});
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.Text();
  EXPECT_EQ(l.Ran().size(), 1u);
  std::vector<AgentMessage> h = a.History();
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[3].Blocks[0].ToolUseID, "c2");
  EXPECT_TRUE(h[3].Blocks[0].IsError);
}

// The hook cancels at event 2, before the second piece; the text already received is kept as a
// partial answer marked aborted.
TEST(AgentLoop, CancelMidAnswerKeepsWhatWasWritten) {
  Loop l;
  Agent& a = l.Make();
  auto [ctx, cancel] = WithCancel(Background());
  Script s = TextAnswer({"partial ", "never sent"});
  s.hook = [cancel = cancel](size_t i) {
    if (i == 2) cancel();
  };
  l.provider->Push(std::move(s));
  Error err = a.Run(ctx, {user("go")});
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.Text();
  std::vector<AgentMessage> h = a.History();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(MessageText(h[1]), "partial ");
  EXPECT_EQ(h[1].Stop, "aborted");
}

// A tool asking to terminate ends the run after one model call; the queued follow-up stays queued.
TEST(AgentLoop, TerminatingToolEndsTheRun) {
  Loop l;
  l.cfg.Tools[0].Run = [](const Context&, std::string_view) -> Result<ToolOutput> {
    ToolOutput o;
    o.Content.push_back(llm::TextBlock("bye"));
    o.Terminate = true;
    return o;
  };
  Agent& a = l.Make();
  a.FollowUp({user("later")});
  l.provider->Push(ToolAnswer({{"c1", "echo", R"({"text":"a"})"}}));
  ASSERT_FALSE(a.Run(Background(), {user("go")}));
  EXPECT_EQ(l.provider->Requests().size(), 1u);
  EXPECT_EQ(a.TakeFollowUps().size(), 1u);
}

TEST(AgentLoop, BrokenStreams) {
  struct Case {
    const char* name;
    Script script;
    std::string want;
  };
  // Dropping the last event removes the done event.
  Script noDone = TextAnswer({"x"});
  noDone.events.pop_back();
  Script badIndex;
  // Index 1 << 20 is far beyond the answer's block limit.
  badIndex.events.push_back(textEvent(1 << 20, "x"));
  Script midFail = TextAnswer({"so far"});
  // Keeps the first two events, then the stream fails with endErr.
  midFail.events.resize(2);
  midFail.endErr = qv::New("connection reset");
  const Case cases[] = {
      {"no done event", noDone, "agentcore: the answer ended before its done event"},
      {"block index out of range", badIndex, "agentcore: the answer stream gave a bad block index"},
      {"failure mid-answer", midFail, "connection reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loop l;
    Agent& a = l.Make();
    l.provider->Push(c.script);
    Error err = a.Run(Background(), {user("go")});
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_FALSE(a.Running());
  }
}

// CheckArguments on its own: an integer written as 3.0 passes, a repeated member fails as invalid
// JSON, an empty schema accepts any arguments, and a schema that does not parse is reported as
// such.
TEST(AgentLoop, CheckArguments) {
  struct Case {
    const char* name;
    std::string schema;
    std::string args;
    std::string want;  // empty: accepted
  };
  const std::string files =
      R"({"type":"object","properties":{"path":{"type":"string","minLength":1},"offset":{"type":"integer","minimum":0},"tags":{"type":"array","items":{"type":"string"},"maxItems":2},"mode":{"enum":["a","b"]},"opt":{"anyOf":[{"type":"string"},{"type":"null"}]}},"required":["path"],"additionalProperties":false})";
  const Case cases[] = {
      {"all good", files, R"({"path":"a","offset":3,"tags":["x"],"mode":"b","opt":null})", ""},
      {"integer written with a zero fraction", files, R"({"path":"a","offset":3.0})", ""},
      {"fraction is not an integer", files, R"({"path":"a","offset":3.5})",
       "offset: must be integer, not number"},
      {"below minimum", files, R"({"path":"a","offset":-1})", "offset: must be at least 0"},
      {"too short", files, R"({"path":""})", "path: must be at least 1 characters long"},
      {"array item", files, R"({"path":"a","tags":["x",2]})",
       "tags[1]: must be string, not integer"},
      {"too many items", files, R"({"path":"a","tags":["x","y","z"]})",
       "tags: must have at most 2 items"},
      {"enum", files, R"({"path":"a","mode":"c"})", "mode: is not one of the allowed values"},
      {"anyOf", files, R"({"path":"a","opt":1})", "opt: must be string, not integer"},
      {"not an object", files, R"(["path"])", "arguments: must be object, not array"},
      {"duplicate member", files, R"({"path":"a","path":"b"})", "the arguments are not valid JSON"},
      {"empty schema takes anything", "", R"([1,2])", ""},
      {"broken schema", "{", "{}", "the tool's schema is not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = CheckArguments(c.schema, c.args);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_TRUE(err.Text().starts_with(c.want)) << err.Text();
    }
  }
}

// Overflow is a status error: 400 with a context-length wording or 413 with any message; a 500 or
// a network error is not, even with the same words, and wrapping keeps the recognition.
TEST(AgentLoop, ContextOverflowIsRecognised) {
  struct Case {
    const char* name;
    Error err;
    bool want;
  };
  auto status = [](int code, std::string msg) {
    return MakeError<llm::ClientError>(llm::ErrorKind::Status, code, "p", std::move(msg), nullptr);
  };
  const Case cases[] = {
      {"openai wording", status(400, "This model's maximum context length is 128000 tokens"), true},
      {"anthropic wording", status(400, "prompt is too long: 210000 tokens > 200000 maximum"),
       true},
      {"request too large", status(413, ""), true},
      {"other bad request", status(400, "invalid tool schema"), false},
      {"server error mentioning context", status(500, "context length"), false},
      {"network failure",
       MakeError<llm::ClientError>(llm::ErrorKind::Network, 0, "p", "context length", nullptr),
       false},
      {"wrapped", Wrap(status(400, "context_length_exceeded"), "agentcore"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsContextOverflow(c.err), c.want);
  }
}

}  // namespace
}  // namespace qv::agentcore
