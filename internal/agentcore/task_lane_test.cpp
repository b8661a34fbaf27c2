// The background task lane: starting, looking up, listing, stopping and steering tasks, and the
// announcement of their ends into the conversation.

#include "internal/agentcore/task_lane.h"

#include <gtest/gtest.h>

#include "internal/agentcore/errors.h"
#include "internal/agentcore/task_test.h"

namespace qv::agentcore {
namespace {

using namespace fakes;
using Strings = std::vector<std::string>;

constexpr std::string_view readArgs = R"({"path":"a.txt"})";

// Takes one task from a refused start to its announced end. A blank instruction is refused before
// anything is written. A padded instruction is trimmed into the description. The end is reported
// once and announced, and the journal holds every step in order.
TEST(TaskLane, ATaskRunsJournalledAndIsAnnounced) {
  TaskFixture f;
  Runtime& rt = f.Make();

  // " \n\t" is blank once trimmed, so the start is refused with no journal file created.
  Result<TaskInfo> blank = rt.StartTask(Background(), " \n\t", {}, nullptr);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Text(), "agentcore: a task needs an instruction");
  EXPECT_TRUE(testing::ListDir(f.cfg.RunsDir).empty()) << "a refused start writes nothing";

  // The first scripted answer calls files_write and the second gives the final text; the text's
  // outer spaces are trimmed before it becomes the task result.
  f.provider->Push(ToolAnswer({{"c1", "files_write", std::string(writeArgs)}}));
  f.provider->Push(TextAnswer({"  Wrote a.txt.  "}));
  Result<TaskInfo> t = rt.StartTask(Background(), "  write a.txt\n", {}, f.Progress());
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(t->Status, "running");
  EXPECT_TRUE(validRunID(t->ID)) << t->ID;
  EXPECT_EQ(t->Description, "write a.txt");
  // The first runtime id is "subagent-1", built from the request type and a counter. The output
  // file takes that id, a dash and a random hex suffix, and is created inside TaskDir.
  EXPECT_TRUE(t->OutputFile.starts_with(f.cfg.TaskDir + "/subagent-1-")) << t->OutputFile;
  EXPECT_TRUE(t->OutputFile.ends_with(".jsonl"));

  // WaitEnded returns one pair per ended task: its final info and whether it was announced. This
  // task is not silent, so the flag is true.
  std::vector<std::pair<TaskInfo, bool>> ended = f.WaitEnded(1);
  const TaskInfo& done = ended[0].first;
  EXPECT_TRUE(ended[0].second);
  EXPECT_EQ(done.ID, t->ID);
  EXPECT_EQ(done.Status, "completed");
  EXPECT_EQ(done.Result, "Wrote a.txt.");
  EXPECT_FALSE(done.Unknown);
  EXPECT_EQ(::access(t->OutputFile.c_str(), F_OK), 0) << "the output file is made";

  // Either id finds it, blanks around it or not.
  for (std::string id : {"  " + t->ID + " ", std::string("subagent-1")}) {
    // Two kinds of id are tried: the stable run id padded with spaces, and the runtime id
    // "subagent-1". Both resolve to the same task, so the lookup trims the id and maps between the
    // two kinds.
    std::optional<TaskInfo> st = rt.TaskStatus(id);
    ASSERT_TRUE(st.has_value()) << id;
    EXPECT_EQ(st->ID, t->ID);
    EXPECT_EQ(st->Status, "completed");
  }
  // A blank id matches no task instead of matching the first one.
  EXPECT_FALSE(rt.TaskStatus("   ").has_value());
  // The runtime stops only entries whose status is still "running".
  EXPECT_FALSE(rt.StopTask(t->ID)) << "an ended task is not stopped";
  {
    // The worker thread appends progress reports, so they are read under the fixture's lock.
    std::lock_guard<std::mutex> lock(f.mu);
    ASSERT_EQ(f.progress.size(), 1u);
    // One report per tool call, carrying the stable task id, the tool name and its raw arguments.
    EXPECT_EQ(f.progress[0], (ToolProgress{t->ID, "files_write", std::string(writeArgs)}));
  }

  runRead j = f.Journal(t->ID);
  EXPECT_FALSE(j.Damage);
  // The order is: start, a "task" record for the output file, a model call, a tool_begin/tool
  // pair, a second model call, and the end.
  EXPECT_EQ(StepKinds(j), (Strings{"start", "task", "llm", "tool_begin", "tool", "llm", "end"}));
  EXPECT_EQ(j.Records[0].Start->Lane, "task");
  EXPECT_EQ(j.Records[0].Start->Input, "write a.txt");
  // The recorded policy key has 64 characters. resumeOne later compares it with the current key.
  EXPECT_EQ(j.Records[0].Start->PolicyKey.size(), 64u);
  // The "task" record carries the output file path; archivedTaskInfo recovers OutputFile from it.
  EXPECT_EQ(j.Records[1].OutputFile, t->OutputFile);
  EXPECT_EQ(j.Records.back().End->Status, "completed");
  EXPECT_EQ(j.Records.back().End->Result, "Wrote a.txt.");

  // The announcement is in the conversation record and waits for the conversation agent.
  std::string want =
      "The background task (write a.txt) has ended (completed).\nResult: Wrote a.txt.\nTask id: " +
      t->ID + "\n";
  // The same text is appended once to the conversation record and queued once as a follow-up for
  // the agent.
  std::vector<AgentMessage> record = f.thread->Appended();
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(record[0].Kind, KindTaskNotification);
  EXPECT_EQ(MessageText(record[0]), want);
  std::vector<AgentMessage> followUps = f.agent().TakeFollowUps();
  ASSERT_EQ(followUps.size(), 1u);
  EXPECT_EQ(MessageText(followUps[0]), want);
}

// taskDescription trims the instruction, then keeps at most 80 characters and adds "…" only when
// it cut something.
TEST(TaskLane, DescriptionsAreCutAfterEightyCharacters) {
  struct Case {
    std::string name, instruction, want;
  } cases[] = {
      {"80 stay whole", std::string(80, 'a'), std::string(80, 'a')},
      {"81 are cut", std::string(81, 'a'), std::string(80, 'a') + "…"},
      {"characters, not bytes",
       "  " +
           [] {
             std::string s;
             // Each "字" takes three bytes in UTF-8, so 81 of them make 243 bytes; the cut must
             // count characters, or it would split one in the middle.
             for (int i = 0; i < 81; ++i) s += "字";
             return s;
           }() +
           " ",
       [] {
         std::string s;
         for (int i = 0; i < 80; ++i) s += "字";
         return s + "…";
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(taskDescription(c.instruction), c.want);
  }
}

// Shows that a task outlives its starter's context and can be stopped exactly once.
TEST(TaskLane, StoppingATaskAndCancellingItsStarter) {
  TaskFixture f;
  Runtime& rt = f.Make();
  f.provider->Push(ToolAnswer({{"c1", "files_read", std::string(readArgs)}}));
  auto [ctx, cancel] = WithCancel(Background());
  Result<TaskInfo> t = rt.StartTask(ctx, "read a.txt", {}, nullptr);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  // Waits until the worker is blocked in the gated read, so the task is surely running.
  ASSERT_TRUE(f.gate->WaitEntered(1));

  // The starter's context is not the task's.
  cancel();
  // taskRuntime::Start derives the task context from WithoutCancel(ctx), so the starter's cancel
  // never reaches the worker.
  EXPECT_FALSE(f.gate->LastContext().Err()) << "cancelling the starter stopped the task";
  EXPECT_EQ(rt.TaskStatus(t->ID)->Status, "running");

  // The padded id is trimmed. The first stop marks the slot stopped and cancels the task context.
  EXPECT_TRUE(rt.StopTask(" " + t->ID));
  // The slot is already marked stopped, so a second stop returns false.
  EXPECT_FALSE(rt.StopTask(t->ID)) << "a task is stopped once";
  std::vector<std::pair<TaskInfo, bool>> ended = f.WaitEnded(1);
  // run() checks the stopped flag before the work's error, so a stopped task reads "killed" with
  // an empty error even though its work returned because of the cancel.
  EXPECT_EQ(ended[0].first.Status, "killed");
  EXPECT_EQ(ended[0].first.Error, "");
  std::vector<TaskInfo> list = rt.ListTasks();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Status, "killed");

  runRead j = f.Journal(t->ID);
  Strings kinds = StepKinds(j);
  ASSERT_GE(kinds.size(), 2u);
  // The journal uses its own words: a "cancel" record with a reason, then an end of "canceled",
  // where the lane says "killed".
  EXPECT_EQ(kinds[kinds.size() - 2], "cancel");
  EXPECT_EQ(j.Records[j.Records.size() - 2].Reason, "task canceled");
  EXPECT_EQ(j.Records.back().End->Status, "canceled");

  std::string text = MessageText(f.thread->Appended().at(0));
  // A killed task is announced as "stopped" with an explanation line instead of "It produced no
  // result.".
  EXPECT_NE(text.find("has ended (stopped).\n"), std::string::npos) << text;
  EXPECT_NE(text.find("It was stopped; it did not finish on its own.\n"), std::string::npos);
  EXPECT_EQ(text.find("It produced no result."), std::string::npos) << text;
}

// Each case sets WorkerMaxToolCalls to cap and queues exactly the answers the run should use up.
TEST(TaskLane, OutcomesOfTheWorker) {
  struct Case {
    std::string name;
    int cap;
    std::vector<Script> answers;
    std::string status, error, journalEnd;
    bool unknown;
  } cases[] = {
      {"no final text", 0, {TextAnswer({" "})}, "completed", "", "completed", false},
      {"the tool-call cap",
       1,
       {ToolAnswer({{"c1", "files_write", std::string(writeArgs)},
                    {"c2", "files_write", std::string(writeArgs)}}),
        TextAnswer({"gave up"})},
       "failed",
       "tool calls in one task exceeded the limit; the task stopped",
       "failed",
       false},
      {"a model failure",
       0,
       {Script{{}, qv::New("scripted: service unavailable"), nullptr, nullptr}},
       "failed",
       "",
       "failed",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskFixture f;
    // The cap is set before Make so the new runtime picks it up.
    f.cfg.WorkerMaxToolCalls = c.cap;
    Runtime& rt = f.Make();
    for (const Script& s : c.answers) f.provider->Push(s);
    Result<TaskInfo> t = rt.StartTask(Background(), "write a.txt twice", {}, nullptr);
    ASSERT_TRUE(t.has_value());
    TaskInfo done = f.WaitEnded(1)[0].first;
    EXPECT_EQ(done.Status, c.status);
    if (!c.error.empty()) {
      EXPECT_EQ(done.Error, c.error);
    }
    if (c.status == "completed") {
      // A final answer of only blanks still completes; the result is simply empty.
      EXPECT_EQ(done.Result, "");
    }
    EXPECT_EQ(done.Unknown, c.unknown);
    EXPECT_EQ(f.Journal(t->ID).Records.back().End->Status, c.journalEnd);
    // Every queued answer was used: with cap 1, the second tool call is refused and the failure
    // ends the run before any unconsumed answer is left.
    EXPECT_EQ(f.provider->Left(), 0u);
  }
}

// The task is held at its first read so that steering texts queue up while it runs.
TEST(TaskLane, SteeringARunningTask) {
  TaskFixture f;
  Runtime& rt = f.Make();
  f.provider->Push(ToolAnswer({{"c1", "files_read", std::string(readArgs)}}));
  f.provider->Push(TextAnswer({"done"}));
  Result<TaskInfo> t = rt.StartTask(Background(), "read a.txt", {}, nullptr);
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE(f.gate->WaitEntered(1));

  std::string longest;
  // MaxSteerRunes copies of the two-byte "é" sit exactly at the limit, which shows the limit
  // counts characters.
  for (size_t i = 0; i < MaxSteerRunes; ++i) longest += "é";
  struct Case {
    std::string name, id, text;
    const Sentinel* want;  // null: accepted
    bool found;
  } cases[] = {
      {"blank text, before the id is looked at", "no-such-task", "  \n", &ErrSteerEmpty, false},
      {"one character too many", t->ID, longest + "é", &ErrSteerTooLong, false},
      {"no such task", "no-such-task", "also b", &ErrSteerNoTask, false},
      {"2000 characters", t->ID, longest, nullptr, true},
      {"by runtime id", "subagent-1", " also b ", nullptr, true},
      {"third", t->ID, "also c", nullptr, true},
      {"a fourth waiting one", t->ID, "also d", &ErrSteerFull, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The returned info carries the task id whenever the task was found, even when the text is
    // refused because the queue is full.
    auto [info, err] = rt.SteerTask(c.id, c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_TRUE(Is(err, *c.want)) << (err ? err.Text() : "null");
    }
    EXPECT_EQ(info.ID, c.found ? t->ID : "");
  }

  // Releasing the gate lets the read finish; the worker then takes the queued texts before its
  // next model call.
  f.gate->Release();
  TaskInfo done = f.WaitEnded(1)[0].first;
  EXPECT_EQ(done.Status, "completed");
  // All three accepted texts were read before the end, so none is left Unread.
  EXPECT_TRUE(done.Unread.empty());
  // The worker read the three at its next poll, in order.
  std::vector<llm::Request> requests = f.provider->Requests();
  // The second request is the one made after the poll, so the steering texts appear only there.
  ASSERT_EQ(requests.size(), 2u);
  Strings added;
  for (const llm::Message& m : requests[1].Messages) {
    std::string text = llm::JoinText(m.Blocks);
    if (text.starts_with("The user added this while the task was running: ")) added.push_back(text);
  }
  EXPECT_EQ(added, (Strings{"The user added this while the task was running: " + longest,
                            "The user added this while the task was running: also b",
                            "The user added this while the task was running: also c"}));
  runRead j = f.Journal(t->ID);
  bool unsafe = false;
  for (const journalRecord& r : j.Records)
    unsafe |= r.Kind == "unsafe" && r.Reason == "task steering";
  EXPECT_TRUE(unsafe) << "a steered run cannot be resumed";

  auto [info, err] = rt.SteerTask(t->ID, "too late");
  // Once the task has ended, steering is refused with ErrSteerEnded and the info shows the final
  // status.
  EXPECT_TRUE(Is(err, ErrSteerEnded));
  EXPECT_EQ(info.Status, "completed");
}

// announcement builds the message from TaskInfo alone, so each case changes a copy of one base.
TEST(TaskLane, Announcements) {
  TaskInfo base;
  base.ID = "abc-01234567";
  base.Description = "sort the photos";
  struct Case {
    std::string name;
    std::function<void(TaskInfo&)> change;
    std::string want;
  } cases[] = {
      {"completed with a result",
       [](TaskInfo& t) {
         t.Status = "completed";
         // The result is trimmed: " 12 photos sorted \n" becomes "12 photos sorted".
         t.Result = " 12 photos sorted \n";
       },
       "The background task (sort the photos) has ended (completed).\nResult: 12 photos "
       "sorted\nTask id: abc-01234567\n"},
      {"stopped without a result, late instructions dropped",
       [](TaskInfo& t) { t.Status = "killed"; },
       "The background task (sort the photos) has ended (stopped).\nIt was stopped; it did not "
       "finish on its own.\nTask id: abc-01234567\n"},
      {"no description",
       [](TaskInfo& t) {
         t.Status = "completed";
         // A blank description is shown as "this job", and an empty result adds "It produced no
         // result.".
         t.Description = "  ";
       },
       "The background task (this job) has ended (completed).\nIt produced no result.\nTask id: "
       "abc-01234567\n"},
      {"an unconfirmed outcome",
       [](TaskInfo& t) {
         t.Status = "failed";
         // Unknown replaces the status word "failed" with "unknown", and Error appears as the step
         // that did not finish.
         t.Unknown = true;
         t.Error = "the outcome of one operation could not be confirmed";
       },
       "The background task (sort the photos) has ended (unknown).\nStep that did not finish: the "
       "outcome of one operation could not be confirmed\nTask id: abc-01234567\n"},
      {"unread instructions",
       [](TaskInfo& t) {
         t.Status = "completed";
         t.Result = "done";
         // Unread instructions are joined with "; " into one line after the result.
         t.Unread = {"skip the blurry ones", "keep the dates"};
       },
       "The background task (sort the photos) has ended (completed).\nResult: done\nInstructions "
       "that arrived after it finished and were not acted on: skip the blurry ones; keep the "
       "dates\nTask id: abc-01234567\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskInfo t = base;
    c.change(t);
    AgentMessage m = announcement(t);
    // The announcement is a user-role message of kind KindTaskNotification.
    EXPECT_EQ(m.Role, llm::Role::User);
    EXPECT_EQ(m.Kind, KindTaskNotification);
    EXPECT_EQ(MessageText(m), c.want);
  }
}

TEST(TaskLane, ASilentTaskEndsUnannounced) {
  TaskFixture f;
  Runtime& rt = f.Make();
  f.provider->Push(TextAnswer({"quietly done"}));
  TaskOptions opts;
  opts.Silent = true;
  Result<TaskInfo> t = rt.StartTask(Background(), "tidy up", opts, nullptr);
  ASSERT_TRUE(t.has_value());
  std::pair<TaskInfo, bool> end = f.WaitEnded(1)[0];
  // The second field is false: a silent task's end is not announced, and nothing reaches the
  // record or the follow-ups.
  EXPECT_FALSE(end.second);
  EXPECT_EQ(end.first.Result, "quietly done");
  EXPECT_TRUE(f.thread->Appended().empty());
  EXPECT_TRUE(f.agent().TakeFollowUps().empty());
  // Silent is stored in the start record; resumeOne reads it back, so a resumed task stays silent.
  EXPECT_TRUE(f.Journal(t->ID).Records[0].Start->Silent);
}

TEST(TaskLane, ListingClosingAndTheTasksOfAnEarlierProcess) {
  TaskFixture f;
  Runtime& rt = f.Make();
  f.provider->Push(ToolAnswer({{"c1", "files_read", std::string(readArgs)}}));
  f.provider->Push(ToolAnswer({{"c1", "files_read", std::string(readArgs)}}));
  Result<TaskInfo> a = rt.StartTask(Background(), "first", {}, nullptr);
  Result<TaskInfo> b = rt.StartTask(Background(), "second", {}, nullptr);
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_TRUE(f.gate->WaitEntered(2));
  // Both tasks wait at the gate, so activeRunIDs holds both stable ids.
  std::set<std::string> active = runtimeTestPeer::lane(rt)->activeRunIDs();
  EXPECT_EQ(active, (std::set<std::string>{a->ID, b->ID}));

  // The clock stands still: equal start times are ordered by id.
  std::vector<TaskInfo> list = rt.ListTasks();
  ASSERT_EQ(list.size(), 2u);
  // The fixture clock has not moved, so both StartedAt values are equal and the list falls back to
  // id order.
  EXPECT_LT(list[0].ID, list[1].ID);
  EXPECT_EQ(list[0].Status, "running");

  // A zero wait still stops every task, and each stop is announced.
  rt.CloseTasks(Duration::zero());
  std::vector<std::pair<TaskInfo, bool>> ended = f.WaitEnded(2);
  for (const auto& [t, announced] : ended) {
    EXPECT_EQ(t.Status, "killed");
    EXPECT_TRUE(announced) << "tasks stopped by closing are announced";
  }

  // After a restart the tasks are listed from their journals.
  f.Make();
  // Both journals end "canceled", so nothing is resumable and no error comes back. Both are
  // archived, and archivedTaskInfo maps canceled to "killed".
  EXPECT_FALSE(f.rt->RestoreRuns(Background()));
  list = f.rt->ListTasks();
  ASSERT_EQ(list.size(), 2u);
  for (const TaskInfo& t : list) {
    SCOPED_TRACE(t.ID);
    EXPECT_TRUE(t.ID == a->ID || t.ID == b->ID);
    EXPECT_EQ(t.Status, "killed");
    // Archived tasks are not live: stopping returns false, and steering returns ErrSteerEnded with
    // the info's ID still filled in.
    EXPECT_FALSE(f.rt->StopTask(t.ID));
    auto [info, err] = f.rt->SteerTask(t.ID, "more");
    EXPECT_TRUE(Is(err, ErrSteerEnded));
    EXPECT_EQ(info.ID, t.ID);
  }
}

// With no worker tools there is no lane. Start fails, stop and status find nothing, the list is
// empty, steering reports ErrSteerNoTask, and closing does nothing.
TEST(TaskLane, WithoutWorkerToolsThereIsNoLane) {
  TaskFixture f;
  f.cfg.WorkerTools.clear();
  Runtime& rt = f.Make();
  Result<TaskInfo> t = rt.StartTask(Background(), "do it", {}, nullptr);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Text(), "agentcore: no background task lane is configured");
  EXPECT_FALSE(rt.StopTask("x"));
  EXPECT_FALSE(rt.TaskStatus("x").has_value());
  EXPECT_TRUE(rt.ListTasks().empty());
  EXPECT_TRUE(Is(rt.SteerTask("x", "y").second, ErrSteerNoTask));
  rt.CloseTasks(Duration::zero());
}

}  // namespace
}  // namespace qv::agentcore
