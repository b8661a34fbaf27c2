// Background tasks across a restart: a task run cut off after its tool step resumes under its
// old id without running the tool again, runs that may not resume stay listed as unknown, and
// tasks of earlier processes are listed from their journals.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "internal/agentcore/errors.h"
#include "internal/agentcore/task_lane.h"
#include "internal/agentcore/task_test.h"

namespace qv::agentcore {
namespace {

using namespace fakes;
using Strings = std::vector<std::string>;

// Runs a task that writes a file and answers, then cuts its journal back to just after the
// tool step, as if the process had died there. The task's stable id.
std::string interruptedTask(TaskFixture& f) {
  // Both answers are queued so that the task first finishes normally; only after that is its
  // journal cut back.
  Runtime& rt = f.Make();
  f.provider->Push(ToolAnswer({{"c1", "files_write", std::string(writeArgs)}}));
  f.provider->Push(TextAnswer({"written"}));
  Result<TaskInfo> t = rt.StartTask(Background(), "write a.txt", {}, nullptr);
  EXPECT_TRUE(t.has_value());
  if (!t) return "";
  f.WaitEnded(1);
  std::string path = f.JournalOf(t->ID);
  std::string kept;
  // Keeps lines up to and including the first tool record, so the journal ends after a recorded
  // tool result with no end record.
  for (const std::string& line : journaltest::Lines(path)) {
    kept += line + "\n";
    Result<journalRecord> r = decodeRecord(line);
    if (r && r->Kind == RecordTool) break;
  }
  std::ofstream(path, std::ios::trunc) << kept;
  std::lock_guard<std::mutex> lock(f.mu);
  // Clears the recorded ends so the next WaitEnded counts only the resumed run.
  f.ended.clear();
  return t->ID;
}

TEST(TaskResume, AnInterruptedTaskResumesUnderItsOldID) {
  TaskFixture f;
  std::string id = interruptedTask(f);
  ASSERT_FALSE(id.empty());
  // The start time is saved here to check that resuming keeps StartedAt.
  qv::Time started = f.clock.Now();
  // The writer fake counts files_write calls; the first run made exactly one.
  ASSERT_EQ(f.writer->Calls().size(), 1u);
  size_t requestsBefore = f.provider->Requests().size();

  // Five minutes pass, so a start time taken afresh on resume would differ from the saved one.
  f.clock.Advance(std::chrono::minutes(5));
  f.Make();
  // Only one answer is queued, because the first model call and the tool step are replayed from
  // the journal.
  f.provider->Push(TextAnswer({"written again"}));
  Error restored = f.rt->RestoreRuns(Background());
  EXPECT_FALSE(restored) << restored.Text();

  EXPECT_EQ(f.writer->Calls().size(), 1u) << "the recorded tool step ran again";
  EXPECT_EQ(f.provider->Requests().size(), requestsBefore + 1)
      << "only the unrecorded model call goes out";
  std::vector<std::pair<TaskInfo, bool>> ended = f.WaitEnded(1);
  EXPECT_EQ(ended[0].first.ID, id);
  EXPECT_EQ(ended[0].first.Status, "completed");
  EXPECT_EQ(ended[0].first.Result, "written again");
  EXPECT_EQ(ended[0].first.StartedAt, started) << "a resumed task keeps its start";
  {
    std::lock_guard<std::mutex> lock(f.mu);
    ASSERT_EQ(f.resumed.size(), 1u);
    EXPECT_EQ(f.resumed[0].ID, id);
    EXPECT_EQ(f.resumed[0].Status, "running");
    // The resumed hook saw the task as "running". Replayed tool steps raise no progress reports.
    EXPECT_TRUE(f.progress.empty()) << "a replayed tool step is not reported again";
  }

  runRead j = f.Journal(id);
  EXPECT_FALSE(j.Damage);
  // The second "task" record marks the resumed run's new output file; the replayed steps add no
  // records before it.
  EXPECT_EQ(StepKinds(j),
            (Strings{"start", "task", "llm", "tool_begin", "tool", "task", "llm", "end"}));
  EXPECT_EQ(j.Records.back().End->Status, "completed");

  std::vector<TaskInfo> list = f.rt->ListTasks();
  // The live and archived copies merge into one entry, and the listing shows the live "completed"
  // status.
  ASSERT_EQ(list.size(), 1u) << "a task both live and archived is listed once";
  EXPECT_EQ(list[0].ID, id);
  EXPECT_EQ(list[0].Status, "completed");
  Strings outputs;
  for (const journalRecord& r : j.Records) {
    if (r.Kind == RecordTask) outputs.push_back(r.OutputFile);
  }
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_NE(outputs[0], outputs[1]) << "the resumed run has an output file of its own";
  EXPECT_EQ(list[0].OutputFile, outputs[1]);

  // A later runtime finds nothing more to do.
  f.Make();
  // The journal now has an end, so a third runtime resumes nothing and lists the task from the
  // archive.
  EXPECT_FALSE(f.rt->RestoreRuns(Background()));
  EXPECT_EQ(f.rt->ListTasks().at(0).Status, "completed");
}

TEST(TaskResume, AChangedWorkerIsNotResumed) {
  TaskFixture f;
  std::string id = interruptedTask(f);
  ASSERT_FALSE(id.empty());
  // Different skills give a different policy key, so resumeOne refuses. RestoreRuns adds
  // "runjournal: restore <id>: " in front of the error.
  f.cfg.WorkerSkills = [] { return std::string("skill: sort photos"); };
  f.Make();
  Error err = f.rt->RestoreRuns(Background());
  EXPECT_EQ(err ? err.Text() : "",
            "runjournal: restore " + id +
                ": agentcore: the task policy changed since the run was recorded");
  EXPECT_EQ(f.writer->Calls().size(), 1u);
  std::vector<TaskInfo> list = f.rt->ListTasks();
  ASSERT_EQ(list.size(), 1u);
  // The refused run stays archived from its header with no end: unknown, with the interrupted
  // message.
  EXPECT_EQ(list[0].Status, "unknown");
  EXPECT_TRUE(list[0].Unknown);
  EXPECT_EQ(list[0].Error, "the task was interrupted before it finished");
  EXPECT_FALSE(f.Journal(id).Records.back().End) << "the run keeps its journal without an end";
}

TEST(TaskResume, CancellingRecoveryStopsTheResumedTask) {
  TaskFixture f;
  std::string id = interruptedTask(f);
  ASSERT_FALSE(id.empty());
  f.Make();
  // After the replay the worker goes on live into a call that waits.
  f.provider->Push(ToolAnswer({{"c2", "files_read", R"({"path":"a.txt"})"}}));
  auto [ctx, cancel] = WithCancel(Background());
  Error err;
  // RestoreRuns blocks inside resumeOne's wait, so it runs on its own thread while the test
  // cancels.
  std::thread restore([&, ctx = ctx] { err = f.rt->RestoreRuns(ctx); });
  ASSERT_TRUE(f.gate->WaitEntered(1));
  cancel();
  restore.join();
  // resumeOne stops the task and returns the context's error.
  EXPECT_TRUE(Is(err, ErrCanceled)) << (err ? err.Text() : "null");
  std::vector<std::pair<TaskInfo, bool>> ended = f.WaitEnded(1);
  EXPECT_EQ(ended[0].first.Status, "killed");
  runRead j = f.Journal(id);
  ASSERT_TRUE(j.Records.back().End);
  EXPECT_EQ(j.Records.back().End->Status, "canceled");
}

TEST(TaskResume, ATaskLeavesTheListWhenItsJournalIsSwept) {
  TaskFixture f;
  Runtime& first = f.Make();
  f.provider->Push(TextAnswer({"tidied"}));
  Result<TaskInfo> t = first.StartTask(Background(), "tidy the desk", {}, nullptr);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  f.WaitEnded(1);

  // The next runtime lists the task from its journal until the journal is a week old.
  f.clock.Advance(std::chrono::hours(6 * 24));
  Runtime& next = f.Make();
  ASSERT_FALSE(next.RestoreRuns(Background()));
  auto listed = [&next, id = t->ID] {
    for (const TaskInfo& info : next.ListTasks()) {
      if (info.ID == id) return true;
    }
    return false;
  };
  EXPECT_TRUE(listed());
  // Two more days make the journal eight days old, past the one-week limit.
  f.clock.Advance(std::chrono::hours(2 * 24));
  f.provider->Push(TextAnswer({"ok"}));
  ASSERT_FALSE(f.Turn("hello"));  // a conversation run ends with a sweep
  // Waits for the sweep that followed the turn before checking that the journal and the listing
  // entry are both gone.
  runtimeTestPeer::waitSweeps(next);
  EXPECT_FALSE(::access(f.JournalOf(t->ID).c_str(), F_OK) == 0) << "the journal stayed";
  EXPECT_FALSE(listed()) << "the task outlived its journal";
}

// Every header comes from journaltest::Start with the same input, so every description is "turn on
// the lamp".
TEST(TaskResume, ArchivedTasks) {
  qv::Time t0 = journaltest::At("2026-12-01T10:00:00Z");
  auto header = [&](std::string id, std::string_view lane) {
    runHeader h;
    h.Start = journaltest::Start(std::move(id), t0, lane);
    h.Start.Prompts.clear();
    h.Path = "/runs/" + h.Start.ID + ".jsonl";
    return h;
  };
  auto ended = [&](runHeader h, std::string status, std::string error = "") {
    // The runEnd fields are, in order: status, end time, result and error.
    h.End = runEnd{std::move(status), t0 + std::chrono::minutes(1), "the result", std::move(error)};
    return h;
  };
  struct Case {
    std::string name;
    runHeader h;
    std::string status, error, output;
    bool unknown;
  };
  runHeader twoOutputs = ended(header("a", LaneTask), "completed");
  // When there are two output files, the last one becomes OutputFile.
  twoOutputs.OutputFiles = {"/tasks/subagent-1-aa.jsonl", "/tasks/subagent-1-bb.jsonl"};
  runHeader unsure = ended(header("b", LaneTask), "completed");
  unsure.Unknown = true;
  unsure.Reason = "runjournal: unreadable or unrecorded run";
  // For "ended unknown", the status maps to unknown but Unknown stays false because the header is
  // not marked; for "completed but unsure", the mark turns completed into unknown.
  std::vector<Case> cases = {
      {"completed, resumed once", twoOutputs, "completed", "", "/tasks/subagent-1-bb.jsonl", false},
      {"canceled", ended(header("c", LaneTask), "canceled"), "killed", "", "", false},
      {"failed", ended(header("d", LaneTask), "failed", "no disk"), "failed", "no disk", "", false},
      {"completed but unsure", unsure, "unknown", "runjournal: unreadable or unrecorded run", "",
       true},
      {"ended unknown", ended(header("e", LaneTask), "unknown", "replay"), "unknown", "replay", "",
       false},
      {"interrupted", header("f", LaneTask), "unknown",
       "the task was interrupted before it finished", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskInfo t = archivedTaskInfo(c.h);
    EXPECT_EQ(t.ID, c.h.Start.ID);
    EXPECT_EQ(t.Description, "turn on the lamp");
    EXPECT_EQ(t.StartedAt, t0);
    EXPECT_EQ(t.Status, c.status);
    EXPECT_EQ(t.Error, c.error);
    EXPECT_EQ(t.OutputFile, c.output);
    EXPECT_EQ(t.Unknown, c.unknown);
  }

  // Only task runs are archived, a later header of one id replaces an earlier one, and a load
  // replaces what an earlier one left.
  TaskFixture f;
  f.Make();
  std::shared_ptr<taskLane> lane = runtimeTestPeer::lane(*f.rt);
  // The talk run "x" is skipped. The second "y" header, which has an end, overwrites the first.
  lane->loadJournalHeaders(
      {header("x", LaneTalk), header("y", LaneTask), ended(header("y", LaneTask), "completed")});
  std::vector<TaskInfo> list = f.rt->ListTasks();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, "y");
  EXPECT_EQ(list[0].Status, "completed");
  // Both refusals happen before any claim or journal read.
  EXPECT_EQ(lane->resumeOne(Background(), header("x", LaneTalk)).Text(),
            "agentcore: the run is not a task");
  EXPECT_EQ(lane->resumeOne(Background(), ended(header("y", LaneTask), "completed")).Text(),
            "agentcore: the task run cannot be resumed");
  lane->loadJournalHeaders({});
  EXPECT_TRUE(f.rt->ListTasks().empty());
}

}  // namespace
}  // namespace qv::agentcore
