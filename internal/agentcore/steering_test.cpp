// Steering, cancelling, compaction between turns, clearing and task ends, against a scripted
// model and an in-memory conversation record.

#include <gtest/gtest.h>

#include <thread>

#include "internal/agentcore/errors.h"
#include "internal/agentcore/runtime_peer_test.h"
#include "internal/base/sync.h"

namespace qv::agentcore {
namespace {

using namespace fakes;
using Strings = std::vector<std::string>;

// The text of each message, in order.
std::vector<std::string> texts(const std::vector<AgentMessage>& ms) {
  std::vector<std::string> out;
  for (const AgentMessage& m : ms) out.push_back(MessageText(m));
  return out;
}

// True when any message's joined text contains the given text.
bool mentions(const llm::Request& r, std::string_view text) {
  for (const llm::Message& m : r.Messages) {
    if (llm::JoinText(m.Blocks).find(text) != std::string::npos) return true;
  }
  return false;
}

TaskInfo task(std::string id, std::string status = "completed") {
  TaskInfo t;
  t.ID = std::move(id);
  t.Status = std::move(status);
  return t;
}

AgentMessage notice(std::string text) {
  return TextMessage(llm::Role::User, std::move(text), KindTaskNotification);
}

// Steering between turns is only queued, and Cancel drops it, so RunPending then sends nothing;
// later steering with a cut-short answer and a note sends three messages after the history: the
// speech-stopped notice, the sensory context holding the note, then the words.
TEST(Steering, QueuedBetweenTurnsAndDroppedByCancel) {
  Fixture f;
  Runtime& rt = f.Make();
  rt.Steer("also the weather", {});
  EXPECT_TRUE(runtimeTestPeer::steerQueued(rt));
  rt.Cancel();
  EXPECT_FALSE(runtimeTestPeer::steerQueued(rt));
  ASSERT_FALSE(f.agent().SetHistory({TextMessage(llm::Role::Assistant, "earlier")}));
  EXPECT_FALSE(rt.RunPending(Background(), f.sink.Fn()));
  EXPECT_TRUE(f.provider->Requests().empty()) << "nothing was left to answer";

  rt.SteerWithAttention("and then?", {true, "it was"}, R"({"items":[1]})");
  f.provider->Push(TextAnswer({"then this"}));
  EXPECT_FALSE(rt.RunPending(Background(), f.sink.Fn()));
  std::vector<llm::Message> sent = f.provider->Requests()[0].Messages;
  ASSERT_EQ(sent.size(), 5u) << "system, earlier, speech stopped, sensory context, words";
  EXPECT_NE(llm::JoinText(sent[2].Blocks).find("while you were still writing it"),
            std::string::npos);
  EXPECT_NE(llm::JoinText(sent[3].Blocks).find(R"({"items":[1]})"), std::string::npos);
  EXPECT_EQ(llm::JoinText(sent[4].Blocks), "and then?");
}

// Steering that arrives while a tool runs is in the very next request, and the answer to it lifts
// the freeze, so the task_start call from that answer runs.
TEST(Steering, JoinsTheRunningTurnAndLiftsTheFreeze) {
  Fixture f;
  f.memory = std::make_shared<FakeTool>("memory_search", [&f](const core::Operation&) {
    // The user stops playback, then speaks again while the tool runs.
    f.rt->FreezeTools(true);
    f.rt->Steer("use last week's notes", {});
    return core::ToolResult{"found", "", core::TaskStatus::Done, nullptr};
  });
  f.cfg.Tools = {f.memory, f.tasks};
  f.Make();
  f.provider->Push(ToolAnswer({{"c1", "memory_search", R"({"query":"a"})"}}));
  f.provider->Push(ToolAnswer({{"c2", "task_start", R"({"instruction":"b"})"}}));
  f.provider->Push(TextAnswer({"started"}));
  ASSERT_FALSE(f.Turn("find it"));
  EXPECT_TRUE(mentions(f.provider->Requests()[1], "use last week's notes"));
  EXPECT_EQ(f.tasks->Calls().size(), 1u) << "the answer after steering lifted the freeze";
  EXPECT_FALSE(runtimeTestPeer::steerQueued(*f.rt));
  EXPECT_FALSE(runtimeTestPeer::frozen(*f.rt));
}

TEST(Steering, LateSteeringIsAnsweredInTheSameTurn) {
  Fixture f;
  Runtime& rt = f.Make();
  int calls = 0;
  // continueLateSteering repeats its step while steering stays queued: the first call leaves the
  // flag up and the second lowers it, giving two calls.
  runtimeTestPeer::setSteerQueued(rt, true);
  EXPECT_FALSE(runtimeTestPeer::continueLateSteering(rt, [&]() -> Error {
    if (++calls == 2) runtimeTestPeer::setSteerQueued(rt, false);
    return nullptr;
  }));
  EXPECT_EQ(calls, 2);

  runtimeTestPeer::setSteerQueued(rt, true);
  // ErrNothingToContinue ends the loop without error, while any other error is returned as it is.
  EXPECT_FALSE(
      runtimeTestPeer::continueLateSteering(rt, [] { return Error(ErrNothingToContinue); }));
  Error boom = qv::New("model down");
  EXPECT_TRUE(Is(runtimeTestPeer::continueLateSteering(rt, [&] { return boom; }), boom));
}

// Cancelling inside a tool ends the turn with ErrCanceled and a last run_end event, drops the
// steering but keeps the task-end follow-up, which the next RunPending sends.
TEST(Steering, CancelDropsSteeringAndKeepsFollowUps) {
  Fixture f;
  qv::Event inTool, cancelled;
  f.memory = std::make_shared<FakeTool>("memory_search", [&](const core::Operation&) {
    inTool.Set();
    cancelled.Wait();
    return core::ToolResult{"found", "", core::TaskStatus::Done, nullptr};
  });
  f.cfg.Tools = {f.memory};
  Runtime& rt = f.Make();
  f.provider->Push(ToolAnswer({{"c1", "memory_search", R"({"query":"a"})"}}));

  Error turn;
  std::thread t([&] { turn = f.Turn("find it"); });
  inTool.Wait();
  rt.Steer("never mind", {});
  // Announced during the turn, the task end goes to the follow-ups.
  runtimeTestPeer::taskEnded(rt, task("t1", "completed"),
                             notice("The background task (x) has ended (completed)."), false);
  rt.Cancel();
  cancelled.Set();
  t.join();
  EXPECT_TRUE(Is(turn, ErrCanceled)) << turn.Text();
  EXPECT_EQ(f.sink.Words().back(), "run_end:<context canceled>");
  EXPECT_TRUE(f.agent().TakeSteering().empty());

  f.provider->Push(TextAnswer({"It finished."}));
  EXPECT_FALSE(rt.RunPending(Background(), f.sink.Fn()));
  ASSERT_EQ(f.provider->Requests().size(), 2u);
  EXPECT_TRUE(mentions(f.provider->Requests()[1], "has ended (completed)"));
  EXPECT_FALSE(mentions(f.provider->Requests()[1], "never mind"));
}

// While a restore runs, Cancel leaves queued steering in place.
TEST(Steering, CancelDuringAResumedRunLeavesTheQueues) {
  Fixture f;
  Runtime& rt = f.Make();
  runtimeTestPeer::setRecovery(rt, nullptr, nullptr, true);
  f.agent().Steer({TextMessage(llm::Role::User, "queued")});
  rt.Cancel();
  EXPECT_EQ(f.agent().TakeSteering().size(), 1u);
}

// Steering calls the recovery's cancel function once; the second steer finds none left.
TEST(Steering, SteeringEndsARecoveryFirst) {
  Fixture f;
  Runtime& rt = f.Make();
  auto done = std::make_shared<qv::Event>();
  std::atomic<int> cancels{0};
  runtimeTestPeer::setRecovery(
      rt,
      [&cancels, done] {
        ++cancels;
        done->Set();
      },
      done, false);
  rt.Steer("hello", {});
  EXPECT_EQ(cancels.load(), 1);
  EXPECT_TRUE(runtimeTestPeer::steerQueued(rt));
  rt.Steer("again", {});
  EXPECT_EQ(cancels.load(), 1) << "the recovery is cancelled once";

  // Close cancels a recovery and waits for it to end.
  auto done2 = std::make_shared<qv::Event>();
  runtimeTestPeer::setRecovery(
      rt, [done2] { done2->Set(); }, done2, false);
  EXPECT_FALSE(rt.Close());
  EXPECT_TRUE(done2->IsSet());
}

TEST(Compaction, CompactIfNeededAroundItsThreshold) {
  // Checked one token under the threshold and exactly at it.
  for (int64_t tokens : {betweenTurnsCompactAt - 1, betweenTurnsCompactAt}) {
    SCOPED_TRACE(tokens);
    Fixture f;
    f.cfg.ConversationModel = "fast-model";
    f.Make();
    // The estimate is a quarter of the bytes.
    std::vector<AgentMessage> history = {
        TextMessage(llm::Role::User, std::string(static_cast<size_t>(tokens * 4 - 4), 'q')),
        TextMessage(llm::Role::Assistant, "sense", KindSenseAttention),
        TextMessage(llm::Role::User, "last"),
    };
    // The sensory message gets an empty text block so it adds nothing; the first message's
    // tokens*4-4 bytes plus the 4 of "last" give tokens*4 bytes, which is tokens tokens.
    history[1].Blocks = {llm::TextBlock("")};
    ASSERT_EQ(EstimateTokens(history), tokens);
    ASSERT_FALSE(f.agent().SetHistory(history));
    f.provider->Push(TextAnswer({"they talked"}));
    ASSERT_FALSE(f.rt->CompactIfNeeded(Background()));
    if (tokens < betweenTurnsCompactAt) {
      EXPECT_TRUE(f.provider->Requests().empty());
      EXPECT_TRUE(f.thread->checkpoints.empty());
      continue;
    }
    ASSERT_EQ(f.provider->Requests().size(), 1u);
    // The summary call uses "m-1", not the conversation model "fast-model".
    EXPECT_EQ(f.provider->Requests()[0].Model, "m-1") << "summaries use the profile's model";
    ASSERT_EQ(f.thread->checkpoints.size(), 1u);
    Strings kinds;
    for (const AgentMessage& m : f.thread->checkpoints[0]) kinds.push_back(m.Kind);
    // The checkpoint holds the summary and "last" but not the sensory context, while the agent's
    // history keeps three messages.
    EXPECT_EQ(kinds, (Strings{"summary", ""})) << "no sensory context in the checkpoint";
    EXPECT_EQ(f.agent().History().size(), 3u);
    ASSERT_EQ(f.usage->Models().size(), 1u);
    EXPECT_EQ(f.usage->Models()[0].Model, "m-1");
    EXPECT_EQ(f.sink.Events().size(), 0u) << "no turn runs, no sink hears of it";
  }
}

// Inside a tool the gate is held, so compaction does nothing even with a 60000-byte history;
// afterwards a provider that cannot open makes compaction fail with a wrapped error and leaves the
// history unchanged.
TEST(Compaction, NotWhileATurnRunsAndFailuresAreReturned) {
  Fixture f;
  Error during;
  f.memory = std::make_shared<FakeTool>("memory_search", [&](const core::Operation&) {
    during = f.rt->CompactIfNeeded(Background());
    return core::ToolResult{"found", "", core::TaskStatus::Done, nullptr};
  });
  f.cfg.Tools = {f.memory};
  f.Make();
  std::vector<AgentMessage> big = {TextMessage(llm::Role::User, std::string(60000, 'q')),
                                   TextMessage(llm::Role::Assistant, "a")};
  ASSERT_FALSE(f.agent().SetHistory(big));
  f.provider->Push(ToolAnswer({{"c1", "memory_search", R"({"query":"a"})"}}));
  f.provider->Push(TextAnswer({"ok"}));
  ASSERT_FALSE(f.Turn("go"));
  EXPECT_FALSE(during);
  EXPECT_EQ(f.provider->Requests().size(), 2u) << "no summary call during the turn";

  Script down;
  down.openErr = qv::New("llm: unreachable");
  f.provider->Push(down);
  std::vector<AgentMessage> before = f.agent().History();
  Error err = f.rt->CompactIfNeeded(Background());
  EXPECT_EQ(err.Text(), "agentcore: summary: llm: unreachable");
  EXPECT_EQ(f.agent().History(), before);
}

// Clearing inside a tool fails with ErrBusy and leaves the four appended messages; a record that
// cannot clear keeps the history; a successful clear empties both, and a new runtime on the same
// record starts empty.
TEST(History, ClearHistory) {
  Fixture f;
  Error during;
  f.memory = std::make_shared<FakeTool>("memory_search", [&](const core::Operation&) {
    during = f.rt->ClearHistory();
    return core::ToolResult{"found", "", core::TaskStatus::Done, nullptr};
  });
  f.cfg.Tools = {f.memory};
  Runtime& rt = f.Make();
  f.provider->Push(ToolAnswer({{"c1", "memory_search", R"({"query":"a"})"}}));
  f.provider->Push(TextAnswer({"ok"}));
  ASSERT_FALSE(f.Turn("go"));
  EXPECT_TRUE(Is(during, ErrBusy));
  EXPECT_EQ(during.Text(), "agent is running");
  EXPECT_EQ(f.thread->Appended().size(), 4u) << "nothing changed";

  f.thread->failClear = qv::New("disk full");
  std::vector<AgentMessage> before = f.agent().History();
  EXPECT_EQ(rt.ClearHistory().Text(), "disk full");
  EXPECT_EQ(f.agent().History(), before) << "the history stays when the record cannot clear";

  f.thread->failClear = nullptr;
  EXPECT_FALSE(rt.ClearHistory());
  EXPECT_TRUE(f.agent().History().empty());
  EXPECT_TRUE(f.thread->Messages().empty());
  Fixture g;
  g.thread = f.thread;
  g.cfg.Thread = f.thread;
  g.Make();
  EXPECT_TRUE(g.agent().History().empty()) << "a later runtime loads the empty record";
}

// Each of the turn's two messages reports its failed append, and the turn still succeeds.
TEST(History, RecordFailuresDoNotStopTheTurn) {
  Fixture f;
  f.thread->failAppend = qv::New("disk full");
  f.Make();
  f.provider->Push(TextAnswer({"ok"}));
  EXPECT_FALSE(f.Turn("hi"));
  EXPECT_EQ(f.threadErrors.size(), 2u) << "one report per message";
}

// Between turns the notice is appended at once with the clock's time and the hook is told it was
// announced; the next run does not write it again, but the same text ending later is written
// again.
TEST(TaskEnd, BetweenTurnsIsRecordedOnce) {
  Fixture f;
  std::vector<std::pair<TaskInfo, bool>> told;
  f.cfg.OnTaskEnded = [&told](const TaskInfo& t, bool announced) {
    told.push_back({t, announced});
  };
  Runtime& rt = f.Make();
  ASSERT_FALSE(f.agent().SetHistory({TextMessage(llm::Role::Assistant, "earlier")}));
  AgentMessage n = notice("The background task (sort photos) has ended (completed).");
  runtimeTestPeer::taskEnded(rt, task("t1", "completed"), n, false);
  ASSERT_EQ(f.thread->Appended().size(), 1u) << "in the record at once";
  EXPECT_EQ(f.thread->Appended()[0].Time, f.clock.Now());
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first.ID, "t1");
  EXPECT_TRUE(told[0].second);

  f.provider->Push(TextAnswer({"Your photos are sorted."}));
  EXPECT_FALSE(rt.RunPending(Background(), f.sink.Fn()));
  EXPECT_EQ(texts(f.thread->Appended()), (Strings{MessageText(n), "Your photos are sorted."}))
      << "not written a second time";

  // The same text ending again later is written again.
  runtimeTestPeer::taskEnded(rt, task("t2"), n, false);
  EXPECT_EQ(f.thread->Appended().size(), 3u);
}

// The tool ends a task while the turn holds the gate, so the notice is written only when the turn
// takes it as a follow-up, after "found it", and it is then answered; the two empty texts are the
// tool call and its result.
TEST(TaskEnd, DuringATurnIsRecordedWhenTheTurnTakesIt) {
  Fixture f;
  f.memory = std::make_shared<FakeTool>("memory_search", [&](const core::Operation&) {
    runtimeTestPeer::taskEnded(*f.rt, task("t1"), notice("task ended"), false);
    return core::ToolResult{"found", "", core::TaskStatus::Done, nullptr};
  });
  f.cfg.Tools = {f.memory};
  f.Make();
  f.provider->Push(ToolAnswer({{"c1", "memory_search", R"({"query":"a"})"}}));
  f.provider->Push(TextAnswer({"found it"}));
  f.provider->Push(TextAnswer({"and the task ended"}));
  ASSERT_FALSE(f.Turn("go"));
  EXPECT_EQ(texts(f.thread->Appended()),
            (Strings{"go", "", "", "found it", "task ended", "and the task ended"}));
}

// A silent end tells the hook it was not announced and writes and queues nothing.
TEST(TaskEnd, SilentTaskLeavesNoTrace) {
  Fixture f;
  bool announced = true;
  f.cfg.OnTaskEnded = [&announced](const TaskInfo&, bool a) { announced = a; };
  Runtime& rt = f.Make();
  runtimeTestPeer::taskEnded(rt, task("t1"), notice("quiet"), true);
  EXPECT_FALSE(announced);
  EXPECT_TRUE(f.thread->Appended().empty());
  EXPECT_TRUE(f.agent().TakeFollowUps().empty());
}

// Whatever the interleaving, each turn either ends with ErrCanceled and no events or emits exactly
// one RunEnd, as its last event.
TEST(Steering, ConcurrentSteeringCancellingAndFreezing) {
  // Threads poke the runtime while turns run; the sanitizers watch.
  Fixture f;
  Runtime& rt = f.Make();
  // Twenty tool-and-text pairs give the ten turns enough answers even when some turns end early.
  for (int i = 0; i < 20; ++i) {
    f.provider->Push(ToolAnswer({{"c" + std::to_string(i), "memory_search", R"({"query":"a"})"}}));
    f.provider->Push(TextAnswer({"ok"}));
  }
  std::atomic<bool> stop{false};
  std::thread poker([&] {
    int n = 0;
    while (!stop.load()) {
      switch (n++ % 4) {
        case 0:
          rt.Steer("more", {});
          break;
        case 1:
          rt.FreezeTools(n % 8 == 1);
          break;
        case 2:
          rt.CompactIfNeeded(Background());
          break;
        case 3:
          rt.Cancel();
          break;
      }
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 10; ++i) {
    {
      // Cleared under the sink's lock, so each turn's events are counted alone.
      std::lock_guard<std::mutex> lock(f.sink.mu);
      f.sink.events.clear();
    }
    Error err = f.Turn("go");
    std::vector<Event> events = f.sink.Events();
    if (events.empty()) {
      // A cancel that lands after the gate was taken but before the loop starts ends the turn
      // before it began: its error and no events.
      EXPECT_TRUE(Is(err, ErrCanceled)) << (err ? err.Text() : "no error");
      continue;
    }
    EXPECT_EQ(events.back().Kind, EventKind::RunEnd);
    int ends = 0;
    for (const Event& e : events) ends += e.Kind == EventKind::RunEnd;
    EXPECT_EQ(ends, 1);
  }
  stop.store(true);
  poker.join();
}

}  // namespace
}  // namespace qv::agentcore
