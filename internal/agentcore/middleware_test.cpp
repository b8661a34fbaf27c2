// Tool wrapping and the middleware steps, on their own and in conversation turns.

#include "internal/agentcore/middleware.h"

#include <gtest/gtest.h>

#include "internal/agentcore/runtime_peer_test.h"

namespace qv::agentcore {
namespace {

using namespace fakes;
using Strings = std::vector<std::string>;

// Builds a call whose preview has the same "name args" shape that the Check step produces, so
// approval tests can match on it.
ToolCall call(std::string name) {
  ToolCall c;
  c.ID = "c1";
  c.Name = std::move(name);
  c.Args = "{}";
  c.Preview = c.Name + " {}";
  return c;
}

// Stands in for the rest of the chain. It counts how often the middleware passed the call on and
// answers "ran".
struct Chain {
  int ran = 0;
  ToolStep Next() {
    // The lambda captures `this`, so the Chain must outlive each step it hands out; each test
    // keeps it on the stack for the whole case.
    return [this](const Context&, const ToolCall&) -> Result<ToolOutput> {
      ++ran;
      return ToolOutput{{llm::TextBlock("ran")}, false, false};
    };
  }
};

// Puts a result and an error in one string, so cases can compare outputs and refusals with a
// single expected value.
std::string outcome(const Result<ToolOutput>& r) {
  return r ? llm::JoinText(r->Content) : r.error().Text();
}

TEST(WrapTools, CatalogSchemaPreviewAndRun) {
  auto task = std::make_shared<FakeTool>("task_start");
  // Every hook is null. The test checks that wrapping and running work with no unknown, hold or
  // held hooks at all.
  Result<std::vector<AgentTool>> tools = wrapTools({task}, nullptr, nullptr, nullptr);
  ASSERT_TRUE(tools) << tools.error().Text();
  const AgentTool& t = (*tools)[0];
  EXPECT_EQ(t.Name, "task_start");
  EXPECT_FALSE(t.Description.empty());
  // The parameters are the catalog's raw schema text, and the test expects it to open with the
  // object type.
  EXPECT_TRUE(t.Parameters.starts_with(R"({"type":"object")"));
  EXPECT_TRUE(t.Label.empty());
  EXPECT_FALSE(t.Deferred || t.Parallel);

  std::string args = "{ \"instruction\" :\"tidy   up\" }";
  EXPECT_EQ(*t.Check(Background(), args), "task_start " + args) << "as the model wrote it";
  Result<ToolOutput> out = t.Run(Background(), args);
  ASSERT_TRUE(out);
  // The test expects the fake's default answer for `task_start` and no error flag.
  EXPECT_EQ(*out, (ToolOutput{{llm::TextBlock("task_start ran")}, false, false}));
  // Only the name and the raw, unparsed arguments reach the tool; the other operation fields stay
  // empty.
  EXPECT_EQ(task->Calls()[0], (core::Operation{"", "task_start", args, "", {}}));

  Result<std::vector<AgentTool>> missing =
      wrapTools({std::make_shared<FakeTool>("no_such_tool")}, nullptr, nullptr, nullptr);
  // The catalog's error comes back unchanged, without the agentcore schema prefix.
  EXPECT_EQ(missing.error().Text(), "llm: no schema for tool \"no_such_tool\"");
}

TEST(WrapTools, ResultsUnknownOutcomesAndHeldResults) {
  struct Case {
    const char* name;
    core::ToolResult r;
    bool hold;
    HeldHandler handler;
    std::string want;
    bool isError;
    bool unknown;
  };
  // The done result carries the source "files". Nothing in these cases reads the source, because
  // `hold` answers from `c.hold` alone.
  core::ToolResult fine{"the text", "files", core::TaskStatus::Done, nullptr};
  core::ToolResult failed{"what the model sees", "", core::TaskStatus::Failed,
                          qv::New("internal detail")};
  core::ToolResult unsure{"maybe sent", "", core::TaskStatus::Unknown, nullptr};
  HeldHandler allow = [](const Context&, const core::ToolResult&) -> Result<bool> { return true; };
  HeldHandler deny = [](const Context&, const core::ToolResult&) -> Result<bool> { return false; };
  HeldHandler broken = [](const Context&, const core::ToolResult&) -> Result<bool> {
    return qv::New("ui gone");
  };
  // In every held case where the handler is absent, refuses or fails, the model gets `heldText`
  // with `IsError` set. Only the "held and allowed" case lets the tool's own text through,
  // unflagged.
  const Case cases[] = {
      {"plain result", fine, false, nullptr, "the text", false, false},
      {"failure shows the text, not the error", failed, false, nullptr, "what the model sees", true,
       false},
      {"unknown outcome is reported", unsure, false, nullptr, "maybe sent", false, true},
      {"held without a handler", fine, true, nullptr, "内容已在本地保留，未发送。", true, false},
      {"held and refused", fine, true, deny, "内容已在本地保留，未发送。", true, false},
      {"held and the handler fails", fine, true, broken, "内容已在本地保留，未发送。", true, false},
      {"held and allowed", fine, true, allow, "the text", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tool =
        std::make_shared<FakeTool>("memory_search", [&c](const core::Operation&) { return c.r; });
    Strings unknown;
    Result<std::vector<AgentTool>> tools = wrapTools(
        {tool}, [&unknown](const std::string& n) { unknown.push_back(n); },
        [&c](const core::ToolResult&) { return c.hold; }, [&c] { return c.handler; });
    ASSERT_TRUE(tools);
    Result<ToolOutput> out = (*tools)[0].Run(Background(), R"({"query":"x"})");
    ASSERT_TRUE(out) << "the run step never fails";
    EXPECT_EQ(llm::JoinText(out->Content), c.want);
    EXPECT_EQ(out->IsError, c.isError);
    // Only an `Unknown` status reports the tool's name. Failed and done results report nothing.
    EXPECT_EQ(unknown, c.unknown ? Strings{"memory_search"} : Strings{});
  }
}

TEST(Middleware, Freeze) {
  struct Case {
    const char* name;
    bool frozen;
    std::function<bool(const std::string&)> sideEffect;
    std::string tool;
    bool runs;
  };
  // Only `memory_search` counts as free of side effects; every other name counts as mutating.
  auto mutating = [](const std::string& name) { return name != "memory_search"; };
  const Case cases[] = {
      {"not frozen", false, nullptr, "task_start", true},
      {"frozen without a predicate refuses even a read", true, nullptr, "memory_search", false},
      {"frozen lets a read through", true, mutating, "memory_search", true},
      {"frozen refuses a side effect", true, mutating, "task_start", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chain chain;
    // The frozen lambda reads `c.frozen` on each call, so the state is whatever the case says at
    // the moment the step runs.
    ToolMiddleware m = freezeMiddleware([&c] { return c.frozen; }, c.sideEffect);
    Result<ToolOutput> r = m(Background(), call(c.tool), chain.Next());
    // A refused call must never reach the rest of the chain.
    EXPECT_EQ(chain.ran, c.runs ? 1 : 0);
    if (!c.runs) {
      EXPECT_EQ(outcome(r),
                "agentcore: playback was stopped, so a tool with side effects cannot run until "
                "the user speaks again");
    }
  }
}

TEST(Middleware, Approval) {
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> needs;
    ApproveFunc approve;
    std::string want;
  };
  // Every case calls `task_start`, so the approver in the approved case sees the preview
  // "task_start {}" built by `call`.
  auto always = [](const std::string&) { return true; };
  const Case cases[] = {
      {"no predicate", nullptr, nullptr, "ran"},
      {"not needed", [](const std::string&) { return false; }, nullptr, "ran"},
      {"needed, none configured", always, nullptr,
       "agentcore: this tool needs approval and none is configured"},
      {"approved", always,
       [](const Context&, const std::string& preview) -> Result<bool> {
         // Approval depends on the exact preview text, which shows that the middleware passes
         // `call.Preview` and not the raw arguments.
         return preview == "task_start {}";
       },
       "ran"},
      {"refused", always, [](const Context&, const std::string&) -> Result<bool> { return false; },
       "agentcore: the user refused this call"},
      {"asking failed", always,
       [](const Context&, const std::string&) -> Result<bool> { return qv::New("timed out"); },
       "agentcore: approval failed: timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chain chain;
    EXPECT_EQ(outcome(approvalMiddleware(c.needs, c.approve)(Background(), call("task_start"),
                                                             chain.Next())),
              c.want);
  }
}

TEST(Middleware, ToolCallCap) {
  // The counter starts at zero and is shared with the test, so the test can read the final count
  // after all four calls.
  auto counter = std::make_shared<std::atomic<int64_t>>(0);
  int reports = 0;
  // The limit is 2, so the third and fourth calls go over it.
  ToolMiddleware cap = toolCallCapMiddlewareWithCounter(counter, 2, [&reports] { ++reports; });
  Chain chain;
  Strings got;
  for (int i = 0; i < 4; ++i) got.push_back(outcome(cap(Background(), call("x"), chain.Next())));
  EXPECT_EQ(got, (Strings{"ran", "ran", "agentcore: this run reached its tool-call limit",
                          "agentcore: this run reached its tool-call limit"}));
  EXPECT_EQ(reports, 2);
  // The counter reaches 4, not 2, because refused calls also increment it.
  EXPECT_EQ(counter->load(), 4) << "refused calls count too";
}

TEST(Middleware, FrozenTurnRefusesEveryCallWithoutSideEffectPermission) {
  Fixture f;
  Runtime& rt = f.Make();
  // The freeze lifts at the start of a new turn, so it is set from inside this one.
  f.sink.hook = [&rt](const Event& e) -> Error {
    if (e.Kind == EventKind::MessageStart) rt.FreezeTools(true);
    return nullptr;
  };
  // The first answer asks for a read-only tool and a mutating tool; the second answer ends the
  // turn with text.
  f.provider->Push(ToolAnswer({{"c1", "memory_search", R"({"query":"a"})"},
                               {"c2", "task_start", R"({"instruction":"b"})"}}));
  f.provider->Push(TextAnswer({"ok"}));
  ASSERT_FALSE(f.Turn("go"));
  // Neither fake records a call, so even the read-only memory search was refused.
  EXPECT_TRUE(f.memory->Calls().empty());
  EXPECT_TRUE(f.tasks->Calls().empty());
  // The turn's event words are expected to report the first tool's end as an error.
  EXPECT_EQ(f.sink.Words()[2], "tool_end:memory_search:<the tool reported an error>");
}

TEST(Middleware, HeldResultsNeverReachTheModel) {
  // The same turn runs twice: once with no held handler, where the result must be replaced, and
  // once with a handler that allows it.
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow);
    Fixture f;
    f.memory = std::make_shared<FakeTool>("memory_search", [](const core::Operation&) {
      return core::ToolResult{"private notes", "memory", core::TaskStatus::Done, nullptr};
    });
    f.cfg.Tools = {f.memory};
    // Only results whose source is "memory" are held; the fake memory tool always returns that
    // source.
    f.cfg.HoldResult = [](const core::ToolResult& r) { return r.Source == "memory"; };
    Runtime& rt = f.Make();
    if (allow) {
      rt.SetHeldHandler(
          [](const Context&, const core::ToolResult&) -> Result<bool> { return true; });
    }
    f.provider->Push(ToolAnswer({{"c1", "memory_search", R"({"query":"a"})"}}));
    f.provider->Push(TextAnswer({"ok"}));
    ASSERT_FALSE(f.Turn("go"));
    // The second request to the provider carries the tool result, in the first block of its last
    // message.
    llm::Request second = f.provider->Requests()[1];
    std::string sent = llm::JoinText(second.Messages.back().Blocks[0].Content);
    EXPECT_EQ(sent, allow ? "private notes" : "内容已在本地保留，未发送。");
  }
}

}  // namespace
}  // namespace qv::agentcore
