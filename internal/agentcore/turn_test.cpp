// Conversation turns as the host sees them: the event sequences, the end of a turn, the limits,
// the turn gate and the messages for the memory pass.

#include <gtest/gtest.h>

#include <thread>

#include "internal/agentcore/errors.h"
#include "internal/agentcore/runtime_peer_test.h"
#include "internal/base/sync.h"
#include "internal/llm/errors.h"

namespace qv::agentcore {
namespace {

using namespace fakes;
using Strings = std::vector<std::string>;

constexpr std::string_view query = R"({"query": "cat"})";

// Builds a tool result that defaults to a finished call with no error.
core::ToolResult result(std::string text, core::TaskStatus status = core::TaskStatus::Done,
                        Error err = nullptr) {
  core::ToolResult r;
  r.Text = std::move(text);
  r.Status = status;
  r.Err = std::move(err);
  return r;
}

TEST(Turn, TextOnly) {
  Fixture f;
  f.Make();
  // The empty middle piece is dropped by translate, so only two text events appear.
  f.provider->Push(TextAnswer({"Hel", "", "lo"}));
  EXPECT_FALSE(f.Turn("hi"));
  EXPECT_EQ(f.sink.Words(), (Strings{"message_start", "text:Hel", "text:lo", "run_end"}));
}

TEST(Turn, ToolThenText) {
  Fixture f;
  f.Make();
  f.provider->Push(ToolAnswer({{"c1", "memory_search", std::string(query)}}));
  f.provider->Push(TextAnswer({"Tofu."}));
  EXPECT_FALSE(f.Turn("what is my cat called"));
  EXPECT_EQ(f.sink.Words(),
            (Strings{"message_start", "tool_start:memory_search", "tool_end:memory_search",
                     "message_start", "text:Tofu.", "run_end"}));
  Event start = f.sink.Events()[1];
  ASSERT_TRUE(start.Operation);
  // translate builds the event's operation from the name and arguments only, so its id stays
  // empty.
  EXPECT_EQ(*start.Operation, (core::Operation{"", "memory_search", std::string(query), "", {}}));
  ASSERT_EQ(f.memory->Calls().size(), 1u);
  EXPECT_EQ(f.memory->Calls()[0],
            (core::Operation{"", "memory_search", std::string(query), "", {}}));
}

// Each case checks the events that follow message_start and tool_start, what the model reads back
// as the tool's output, and whether that output is flagged as an error.
TEST(Turn, ToolOutcomes) {
  struct Case {
    const char* name;
    core::ToolResult r;
    Strings words;
    std::string modelSees;
    bool isError;
  };
  const Case cases[] = {
      {"unknown outcome",
       result("sent, maybe", core::TaskStatus::Unknown),
       {"tool_end:memory_search:unknown:<the tool reported an unknown outcome>",
        "tool_end:memory_search", "message_start", "text:ok", "run_end:unknown"},
       "sent, maybe",
       false},
      {"tool failure",
       result("could not read the index", core::TaskStatus::Failed, qv::New("secret path /x")),
       {"tool_end:memory_search:<the tool reported an error>", "message_start", "text:ok",
        "run_end"},
       "could not read the index",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.memory =
        std::make_shared<FakeTool>("memory_search", [&c](const core::Operation&) { return c.r; });
    f.cfg.Tools = {f.memory};
    f.Make();
    f.provider->Push(ToolAnswer({{"c1", "memory_search", std::string(query)}}));
    f.provider->Push(TextAnswer({"ok"}));
    f.Turn("go");
    Strings words = f.sink.Words();
    EXPECT_EQ(Strings(words.begin() + 2, words.end()), c.words);
    // The second model request ends with the tool's result block.
    llm::Block seen = f.provider->Requests()[1].Messages.back().Blocks[0];
    EXPECT_EQ(llm::JoinText(seen.Content), c.modelSees) << "the text of Err never reaches it";
    EXPECT_EQ(seen.IsError, c.isError);
  }
}

// With MaxTurns at 3, the third tool answer ends the turn before "never" is reached. Counted
// calls: memory_search for c1, c3 and c4, and task_start once.
TEST(Turn, TurnLimitReport) {
  Fixture f;
  f.cfg.MaxTurns = 3;
  f.Make();
  f.provider->Push(ToolAnswer({{"c1", "memory_search", "{\"query\":\"a\"}"}}));
  f.provider->Push(ToolAnswer({{"c2", "task_start", "{\"instruction\":\"b\"}"},
                               {"c3", "memory_search", "{\"query\":\"c\"}"}}));
  f.provider->Push(ToolAnswer({{"c4", "memory_search", "{\"query\":\"d\"}"}}));
  f.provider->Push(TextAnswer({"never"}));
  Error err = f.Turn("dig");
  // The summary lists memory_search ×3 ahead of task_start ×1, because the counts sort in
  // descending order.
  EXPECT_EQ(err.Text(), "这一轮我连着做了 3 步（memory_search ×3、task_start ×1），先停下了");
  EXPECT_TRUE(Is(err, ErrTurnLimit));
  EXPECT_EQ(f.sink.Events().back().Kind, EventKind::RunEnd);
  EXPECT_EQ(f.sink.Events().back().Err.Text(), err.Text());

  EXPECT_EQ(turnLimitError(40, "").Text(), "这一轮我连着做了 40 步，先停下了");
}

TEST(Turn, ToolSummaryOrder) {
  Fixture f;
  Runtime& rt = f.Make();
  for (auto [name, n] : std::vector<std::pair<std::string, int>>{
           {"a", 2}, {"b", 2}, {"c", 5}, {"d", 1}, {"e", 1}, {"  ", 4}}) {
    for (int i = 0; i < n; ++i) runtimeTestPeer::countTool(rt, name);
  }
  // The blank name with 4 calls is never counted, which leaves five names: three are shown and the
  // other 2 are counted in the suffix.
  EXPECT_EQ(runtimeTestPeer::toolSummary(rt), "c ×5、a ×2、b ×2、等 2 种");
}

// With a cap of 2, the first answer's two calls run. The second answer's two calls are refused
// with error results, and the fixed limit text replaces the run's result.
TEST(Turn, ToolCallCapEndsTheTurnWithItsReport) {
  Fixture f;
  f.cfg.MaxToolCalls = 2;
  f.Make();
  f.provider->Push(ToolAnswer({{"c1", "memory_search", "{\"query\":\"a\"}"},
                               {"c2", "memory_search", "{\"query\":\"b\"}"}}));
  f.provider->Push(ToolAnswer({{"c3", "memory_search", "{\"query\":\"c\"}"},
                               {"c4", "memory_search", "{\"query\":\"d\"}"}}));
  f.provider->Push(TextAnswer({"I stopped."}));
  Error err = f.Turn("search a lot");
  EXPECT_EQ(err.Text(), "一次任务里的工具调用超过上限，已停止");
  EXPECT_EQ(f.memory->Calls().size(), 2u);
  // The third request ends with the two refused results.
  std::vector<llm::Message> last = f.provider->Requests()[2].Messages;
  for (size_t i : {last.size() - 2, last.size() - 1}) {
    EXPECT_EQ(llm::JoinText(last[i].Blocks[0].Content),
              "agentcore: this run reached its tool-call limit");
    EXPECT_TRUE(last[i].Blocks[0].IsError);
  }
  EXPECT_EQ(f.sink.Events().back().Err.Text(), "一次任务里的工具调用超过上限，已停止");
}

// Twenty-five calls in one answer: the default cap lets 24 of them run and refuses the last.
TEST(Turn, DefaultToolCallCap) {
  Fixture f;
  f.Make();
  std::vector<Call> calls;
  for (int i = 0; i < 25; ++i) {
    calls.push_back({"c" + std::to_string(i), "memory_search", R"({"query":"a"})"});
  }
  f.provider->Push(ToolAnswer(calls));
  f.provider->Push(TextAnswer({"enough"}));
  Error err = f.Turn("search everything");
  EXPECT_EQ(f.memory->Calls().size(), 24u);
  EXPECT_EQ(err.Text(), "一次任务里的工具调用超过上限，已停止");
  // The refused call's result is the last message of the second request.
  llm::Block refused = f.provider->Requests()[1].Messages.back().Blocks[0];
  EXPECT_EQ(llm::JoinText(refused.Content), "agentcore: this run reached its tool-call limit");
}

TEST(Turn, RunMessagesOnceAndNotAfterCompaction) {
  Fixture f;
  Runtime& rt = f.Make();
  f.provider->Push(ToolAnswer({{"c1", "memory_search", std::string(query)}}));
  f.provider->Push(TextAnswer({"Tofu."}));
  // The emotion and cut-short values add notes to the prompts; runMessages filters them out, which
  // leaves four messages.
  ASSERT_FALSE(rt.Run(Background(), "cat?", {"happy", 0.9, ""}, {true, "it was"}, f.sink.Fn()));
  std::vector<core::Message> got = rt.TakeRunMessages();
  ASSERT_EQ(got.size(), 4u) << "the notes stay out";
  EXPECT_EQ(got[0].Role, "user");
  EXPECT_EQ(got[0].Content, "cat?");
  EXPECT_EQ(got[1].Role, "assistant");
  ASSERT_EQ(got[1].ToolCalls.size(), 1u);
  EXPECT_EQ(got[1].ToolCalls[0],
            (core::Operation{"c1", "memory_search", std::string(query), "", {}}));
  EXPECT_EQ(got[2].Role, "tool");
  EXPECT_EQ(got[2].ToolCallID, "c1");
  EXPECT_EQ(got[2].Content, "memory_search ran");
  EXPECT_EQ(got[3].Content, "Tofu.");
  // TakeRunMessages empties the pending list, so a second call gets nothing.
  EXPECT_TRUE(rt.TakeRunMessages().empty());

  // A turn that compacts its history hands over nothing.
  Fixture g;
  g.Make();
  std::vector<AgentMessage> big;
  for (int i = 0; i < 4; ++i) {
    big.push_back(TextMessage(llm::Role::User, std::string(30000, 'q')));
    big.push_back(TextMessage(llm::Role::Assistant, std::string(30000, 'a')));
  }
  // The large history makes the agent compact first: the first scripted answer becomes the summary
  // and the second answers the turn, which makes two requests.
  ASSERT_FALSE(g.agent().SetHistory(big));
  g.provider->Push(TextAnswer({"the summary"}));
  g.provider->Push(TextAnswer({"ok"}));
  ASSERT_FALSE(g.Turn("and now?"));
  EXPECT_EQ(g.provider->Requests().size(), 2u);
  EXPECT_TRUE(g.rt->TakeRunMessages().empty());
}

// A summary message passes through with an empty source; the three note kinds are dropped.
TEST(Turn, TaskNotificationKeepsItsSource) {
  std::vector<core::Message> got = runMessages({
      TextMessage(llm::Role::User, "The background task (x) has ended (completed).",
                  KindTaskNotification),
      TextMessage(llm::Role::User, "tone", KindSpeakerTone),
      TextMessage(llm::Role::User, "stopped", KindSpeechStopped),
      TextMessage(llm::Role::Assistant, "sense", KindSenseAttention),
      TextMessage(llm::Role::User, "summary", KindSummary),
  });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Source, "task_notification");
  EXPECT_EQ(got[1].Source, "");
}

TEST(Turn, TurnsWaitForTheGate) {
  Fixture f;
  qv::Event inTool, release;
  f.memory = std::make_shared<FakeTool>("memory_search", [&](const core::Operation&) {
    inTool.Set();
    release.Wait();
    return result("found");
  });
  f.cfg.Tools = {f.memory};
  f.Make();
  f.provider->Push(ToolAnswer({{"c1", "memory_search", std::string(query)}}));
  f.provider->Push(TextAnswer({"first"}));
  f.provider->Push(TextAnswer({"second"}));

  Sink second;
  std::thread one([&] { f.Turn("one"); });
  inTool.Wait();
  // While the first turn holds the gate, a second whose context ends gives up without events.
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(20));
  EXPECT_TRUE(Is(f.rt->Run(ctx, "impatient", {}, {}, second.Fn()), ErrDeadlineExceeded));
  cancel();
  EXPECT_TRUE(second.Events().empty());
  // This turn blocks on the gate until the first one finishes, then takes the third scripted
  // answer.
  std::thread two([&] { f.rt->Run(Background(), "two", {}, {}, second.Fn()); });
  release.Set();
  one.join();
  two.join();
  EXPECT_EQ(f.sink.Words().back(), "run_end");
  EXPECT_EQ(second.Words(), (Strings{"message_start", "text:second", "run_end"}));
  EXPECT_EQ(f.provider->Requests().size(), 3u);
}

// A null sink is refused before the gate is taken, and an already-cancelled context is refused
// before the gate as well; neither sends an event.
TEST(Turn, RefusedBeforeItBegins) {
  Fixture f;
  Runtime& rt = f.Make();
  EXPECT_EQ(rt.Run(Background(), "x", {}, {}, nullptr).Text(),
            "agentcore: an event sink is required");
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_TRUE(Is(f.Turn("x", ctx), ErrCanceled));
  EXPECT_TRUE(f.sink.Events().empty());

  // The gate came back: a turn still runs, and a failing model ends it with "run_end".
  Script down;
  // A failing model still ends the turn with a single run_end, and the status error can still be
  // found in the returned error.
  down.openErr = MakeError<llm::StatusError>(402);
  f.provider->Push(down);
  Error err = f.Turn("x");
  ASSERT_NE(As<llm::StatusError>(err), nullptr) << "the host still finds the payment failure";
  EXPECT_EQ(f.sink.Words(), (Strings{"run_end:<llm: provider answered HTTP 402>"}));

  // After Close, the closed check refuses the turn before any event, so the sink still holds only
  // the earlier run_end.
  EXPECT_FALSE(rt.Close());
  EXPECT_EQ(f.Turn("after close").Text(), "agentcore: runtime is closed");
  EXPECT_EQ(f.sink.Events().size(), 1u);
}

TEST(Turn, RunPending) {
  Fixture f;
  Runtime& rt = f.Make();
  // Nothing queued after an answer: no model call, one clean "run_end".
  ASSERT_FALSE(f.agent().SetHistory({TextMessage(llm::Role::Assistant, "done")}));
  EXPECT_FALSE(rt.RunPending(Background(), f.sink.Fn()));
  EXPECT_EQ(f.sink.Words(), (Strings{"run_end"}));
  EXPECT_TRUE(f.provider->Requests().empty());
}

// A new turn resets the freeze and the call count. RunPending takes the pending path, so the
// freeze and the count of 1 survive it.
TEST(Turn, NewTurnLiftsTheFreezeButAContinuationKeepsIt) {
  Fixture f;
  Runtime& rt = f.Make();
  rt.FreezeTools(true);
  f.provider->Push(TextAnswer({"ok"}));
  ASSERT_FALSE(f.Turn("hi"));
  EXPECT_FALSE(runtimeTestPeer::frozen(rt));

  f.provider->Push(ToolAnswer({{"c1", "memory_search", std::string(query)}}));
  f.provider->Push(TextAnswer({"ok"}));
  ASSERT_FALSE(f.Turn("search"));
  EXPECT_EQ(runtimeTestPeer::toolCalls(rt), 1);
  rt.FreezeTools(true);
  f.agent().FollowUp({TextMessage(llm::Role::User, "task ended", KindTaskNotification)});
  f.provider->Push(TextAnswer({"about it"}));
  ASSERT_FALSE(rt.RunPending(Background(), f.sink.Fn()));
  EXPECT_TRUE(runtimeTestPeer::frozen(rt));
  EXPECT_EQ(runtimeTestPeer::toolCalls(rt), 1);
}

TEST(Turn, UsageAndTheConversationRecord) {
  Fixture f;
  f.Make();
  f.provider->Push(ToolAnswer({{"c1", "memory_search", std::string(query)}}));
  f.provider->Push(TextAnswer({"Tofu."}));
  ASSERT_FALSE(f.Turn("cat?"));
  std::vector<core::ModelUsage> u = f.usage->Models();
  // One usage record is kept per model call: the tool answer and the text answer.
  ASSERT_EQ(u.size(), 2u);
  EXPECT_EQ(u[0].Provider, "deepseek") << "the profile's provider";
  EXPECT_EQ(u[0].Model, "model-a") << "the model that answered";
  EXPECT_EQ(u[0].Input, 20);
  EXPECT_EQ(u[1].Output, 5);

  std::vector<std::string> kinds;
  // The conversation record gets every finished message of the turn, with no kind tags.
  for (const AgentMessage& m : f.thread->Appended()) {
    kinds.push_back(std::string(llm::RoleText(m.Role)) + (m.Kind.empty() ? "" : "/" + m.Kind));
  }
  EXPECT_EQ(kinds, (Strings{"user", "assistant", "tool", "assistant"}))
      << "every finished message but the sensory context";
}

TEST(Turn, SinkFailureEndsTheTurn) {
  Fixture f;
  f.Make();
  Error gone = qv::New("host: gone");
  // The sink fails on the first text event. The turn stops, run_end carries the wrapped failure,
  // and Is still finds the original error.
  f.sink.hook = [&gone](const Event& e) -> Error {
    return e.Kind == EventKind::Text ? gone : nullptr;
  };
  f.provider->Push(TextAnswer({"a", "b"}));
  Error err = f.Turn("hi");
  EXPECT_TRUE(Is(err, gone));
  EXPECT_EQ(f.sink.Words(), (Strings{"message_start", "text:a",
                                     "run_end:<agentcore: event subscriber: host: gone>"}));
}

}  // namespace
}  // namespace qv::agentcore
