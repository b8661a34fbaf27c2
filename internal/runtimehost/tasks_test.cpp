// Background tasks in the host: the card and the running count, the limit and its reason, the
// task a vague request means, the end of a task spoken or noted, and the four task tools with
// their reports.

#include <gtest/gtest.h>

#include <fstream>

#include "internal/agentcore/errors.h"
#include "internal/base/gofmt.h"
#include "internal/i18n/messages.h"
#include "internal/runtimehost/host.h"
#include "internal/runtimehost/host_fixture_test.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/temp_dir.h"

namespace qv::runtimehost {
namespace {

using Strings = std::vector<std::string>;

// Builds a TaskInfo with the given id and status; an empty description becomes "job <id>", which
// is why the expected texts below read "b (job b)" and "t1: job t1".
TaskInfo task(std::string id, std::string status, std::string description = "") {
  TaskInfo t;
  t.ID = std::move(id);
  t.Status = std::move(status);
  t.Description = description.empty() ? "job " + t.ID : std::move(description);
  return t;
}

// A task runtime whose list the test sets; starts append a running task.
class fakeTasks final : public TaskCommand {
 public:
  // Only records each timeout it is given, so the Close check at the end of Reports can see
  // exactly what the host passed.
  void CloseTasks(Duration d) override {
    std::lock_guard<std::mutex> lock(mu);
    closed.push_back(d);
  }
  std::vector<TaskInfo> ListTasks() override {
    std::lock_guard<std::mutex> lock(mu);
    return list;
  }
  // The new id is "t" plus the list size after this append would be counted, so with two tasks
  // listed the next start is "t3". A blank instruction is refused with the runtime-style text that
  // the "start with no instruction" tool case expects to see passed through unchanged.
  Result<TaskInfo> StartTask(const Context&, std::string_view instruction, const TaskOptions&,
                             std::function<void(const ToolProgress&)>) override {
    std::lock_guard<std::mutex> lock(mu);
    if (TrimSpace(instruction).empty()) return qv::New("agentcore: a task needs an instruction");
    TaskInfo t = task("t" + std::to_string(list.size() + 1), "running", std::string(instruction));
    list.push_back(t);
    return t;
  }
  // Records "id:text" for every call and always reports the task as running, paired with whatever
  // steerErr the test set. The test can then choose which refusal the host has to turn into a
  // sentence.
  std::pair<TaskInfo, Error> SteerTask(std::string_view id, std::string_view text) override {
    std::lock_guard<std::mutex> lock(mu);
    steered.emplace_back(std::string(id) + ":" + std::string(text));
    return {task(std::string(id), "running"), steerErr};
  }
  // Every asked id is recorded, even unknown ones, but true comes back only for a listed task
  // whose status is "running". So `stopped` shows what the host asked for, and the return value
  // shows whether it took.
  bool StopTask(std::string_view id) override {
    std::lock_guard<std::mutex> lock(mu);
    stopped.emplace_back(id);
    for (const TaskInfo& t : list) {
      if (t.ID == id && t.Status == "running") return true;
    }
    return false;
  }
  // The first listed task with this id, whatever its status; nullopt for an id not in the list.
  std::optional<TaskInfo> TaskStatus(std::string_view id) override {
    std::lock_guard<std::mutex> lock(mu);
    for (const TaskInfo& t : list) {
      if (t.ID == id) return t;
    }
    return std::nullopt;
  }

  // All fields below are read and written by the host's calls and by the test body, so tests take
  // this lock themselves when they read or reset them.
  std::mutex mu;
  std::vector<TaskInfo> list;    // guarded by mu
  Strings steered, stopped;      // guarded by mu
  Error steerErr;                // guarded by mu
  std::vector<Duration> closed;  // guarded by mu
};

class taskTest : public hostTest {
 protected:
  // Each test starts with the fake installed and a limit of three running tasks.
  void SetUp() override {
    hostTest::SetUp();
    tasks = std::make_shared<fakeTasks>();
    host->SetTasks(tasks);
    host->SetTaskLimit(3);
  }

  // Replaces the whole list at once; tests use it to set what the runtime would report before they
  // call a host hook about that change.
  void setTasks(std::vector<TaskInfo> list) {
    std::lock_guard<std::mutex> lock(tasks->mu);
    tasks->list = std::move(list);
  }
  core::ToolResult call(std::string_view name, std::string args) {
    return hostTest::call(host->TaskTools(), name, std::move(args));
  }
  // The task card in the state snapshot; nullopt while no card is shown.
  std::optional<core::Task> card() { return state->Snapshot().Task; }

  std::shared_ptr<fakeTasks> tasks;
};

// The Unknown flag turns a completed card into Unknown but leaves a running one Running, and it
// never changes the report word. "killed" is reported as "stopped".
TEST(Tasks, CardAndReportStatuses) {
  struct Case {
    std::string status;
    bool unknown;
    core::TaskStatus card;
    std::string report;
  } cases[] = {
      {"running", false, core::TaskStatus::Running, "running"},
      {"running", true, core::TaskStatus::Running, "running"},
      {"completed", false, core::TaskStatus::Done, "completed"},
      {"completed", true, core::TaskStatus::Unknown, "completed"},
      {"failed", false, core::TaskStatus::Failed, "failed"},
      {"killed", false, core::TaskStatus::Stopped, "stopped"},
      {"unknown", false, core::TaskStatus::Unknown, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + (c.unknown ? " unknown" : ""));
    TaskInfo t = task("a", c.status);
    t.Unknown = c.unknown;
    EXPECT_EQ(cardStatus(t), c.card);
    EXPECT_EQ(reportStatus(t), c.report);
  }
  EXPECT_FALSE(MutatingTool("task_output"));
  EXPECT_FALSE(MutatingTool("memory_search"));
  EXPECT_TRUE(MutatingTool("files_write"));
}

// Seven running at a limit of seven: the reason names only the first five and counts the rest as
// "and 2 more".
TEST_F(taskTest, TheLimitAndItsReason) {
  std::vector<TaskInfo> seven;
  for (int i = 1; i <= 7; ++i) seven.push_back(task("t" + std::to_string(i), "running"));
  EXPECT_EQ(fullReason(seven, 7),
            "7 tasks are already running; the limit is 7 (t1: job t1; t2: job t2; t3: job t3; t4: "
            "job t4; t5: job t5; and 2 more). Stop one or wait for them.");

  // A limit of 0 or below acts as 1. With one running task (b) the start is refused, and the
  // reason counts and lists only running tasks, so the completed "a" is left out. The same reason
  // is also written to the transcript as a system line.
  for (int limit : {0, -4}) {
    SCOPED_TRACE(limit);
    host->SetTaskLimit(limit);
    setTasks({task("a", "completed"), task("b", "running")});
    Result<TaskInfo> t = host->StartTask("one more");
    ASSERT_FALSE(t.has_value());
    const std::string reason =
        "1 tasks are already running; the limit is 1 (b: job b). Stop one or wait for them.";
    EXPECT_EQ(t.error().Text(), reason);
    EXPECT_EQ(transcriptLines(*state).back(), "system: " + reason);
  }
  // At a limit of two with one running, the start succeeds. The fake appends "t3" (two listed plus
  // one), and that newest running task takes the card.
  host->SetTaskLimit(2);
  Result<TaskInfo> t = host->StartTask("one more");
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(state->Snapshot().RunningTasks, 2);
  ASSERT_TRUE(card());
  EXPECT_EQ(card()->ID, t->ID) << "the newest running task takes the card";
  EXPECT_EQ(card()->Status, core::TaskStatus::Running);

  // With no task command set, a start fails with an error, while a stop and a status lookup simply
  // report nothing, even for a blank id.
  host->SetTasks(nullptr);
  EXPECT_EQ(host->StartTask("x").error().Text(),
            "runtimehost: no background task lane is configured");
  EXPECT_FALSE(host->StopTask(""));
  EXPECT_FALSE(host->TaskStatus("").has_value());
}

// The list runs from oldest to newest, so b is the newest running task. The resumed a does not
// take the card, and the completed c is not counted.
TEST_F(taskTest, TheMeantTaskAndTheCardThroughTaskEnds) {
  setTasks({task("a", "running"), task("b", "running"), task("c", "completed")});
  host->OnTaskResumed(task("a", "running"));
  ASSERT_TRUE(card());
  EXPECT_EQ(card()->ID, "b") << "the most recently started running task";
  EXPECT_EQ(state->Snapshot().RunningTasks, 2);

  // Progress reaches the card only for the task it shows; an empty tool name changes nothing.
  host->OnTaskProgress(ToolProgress{"b", "files_read", R"({"path":"x"})"});
  host->OnTaskProgress(ToolProgress{"b", "  ", "{}"});
  host->OnTaskProgress(ToolProgress{"a", "files_write", "{}"});
  // Only b's named step is kept: the blank tool name is dropped after trimming, and a's progress
  // is ignored because a is not on the card.
  EXPECT_EQ(card()->Steps, Strings{"files_read"});
  EXPECT_EQ(card()->Operation->Name, "files_read");

  // A blank id means the running task on the card, else the newest running one.
  EXPECT_EQ(host->TaskStatus(" ")->ID, "b");
  // The blank id resolves to b, the running task on the card, and the fake reports it stopped
  // because b is listed as running.
  EXPECT_TRUE(host->StopTask(""));
  EXPECT_EQ(tasks->stopped, Strings{"b"});

  // b ends while a runs: a takes the card at once.
  setTasks({task("a", "running"), task("b", "killed"), task("c", "completed")});
  // The second argument false keeps the end out of the transcript; the card moves at once to a,
  // the one task still running.
  host->OnTaskEnded(task("b", "killed"), false);
  EXPECT_EQ(card()->ID, "a");
  EXPECT_EQ(card()->Status, core::TaskStatus::Running);
  EXPECT_EQ(state->Snapshot().RunningTasks, 1);

  // The last one ends unconfirmed: its card keeps the final status until the next run.
  TaskInfo a = task("a", "failed");
  // Unknown on a failed task gives an Unknown card, the same as in the status table above.
  a.Unknown = true;
  setTasks({a, task("b", "killed"), task("c", "completed")});
  host->OnTaskEnded(a, false);
  EXPECT_EQ(card()->ID, "a");
  EXPECT_EQ(card()->Status, core::TaskStatus::Unknown);
  EXPECT_EQ(state->Snapshot().RunningTasks, 0);
  EXPECT_TRUE(transcriptLines(*state).empty()) << "a silent end is not written";
  // With nothing running, a status lookup for a blank id falls back to the newest listed task (c),
  // but a blank stop finds nothing to stop.
  EXPECT_EQ(host->TaskStatus("")->ID, "c") << "with none running, the newest task";
  EXPECT_FALSE(host->StopTask(""));
}

// With no open session, an end passed with true is only noted in the transcript with its card
// status word; no agent run is queued.
TEST_F(taskTest, AnEndedTaskIsNotedWithoutASessionAndSpokenWithOne) {
  setTasks({task("a", "completed", "sort the photos")});
  host->OnTaskEnded(task("a", "completed", "sort the photos"), true);
  EXPECT_EQ(transcriptLines(*state),
            Strings{"system: Background task finished: sort the photos (Done)"});
  EXPECT_EQ(runtime->read(&fakeRuntime::pendingRuns), 0);

  // Once a session is open, the same end becomes an agent run. Its text is written to the
  // transcript and spoken, and the host is idle again afterwards.
  openSession();
  {
    std::lock_guard<std::mutex> lock(runtime->mu);
    AgentEvent text;
    text.Kind = AgentEventKind::Text;
    text.Text = "The photos are sorted.";
    runtime->pendingEvents = {text};
  }
  host->OnTaskEnded(task("a", "completed", "sort the photos"), true);
  ASSERT_TRUE(runtime->waitPendingRuns(1));
  ASSERT_TRUE(probe->waitRunDone());
  EXPECT_EQ(transcriptLines(*state).back(), "assistant: The photos are sorted.");
  EXPECT_EQ(speaker->spokenCopy(), Strings{"The photos are sorted."});
  EXPECT_FALSE(host->Running());

  // The hooks the task runtime is given do nothing once the host is gone.
  Host::taskHooks hooks = host->TaskHooks();
  host.reset();
  hooks.Ended(task("a", "completed", "sort the photos"), true);
  hooks.Progress(ToolProgress{"a", "files_read", "{}"});
  hooks.Resumed(task("a", "running"));
}

// The blocked run stands in for a user turn still in progress. The announcement polls on the fake
// clock and queues no run while the user is heard. After hearing stops, one more poll still finds
// the turn busy, and only release() lets the announcement run.
TEST_F(taskTest, AnAnnouncementWaitsForTheUserAndThenForTheTurn) {
  openSession();
  {
    std::lock_guard<std::mutex> lock(runtime->mu);
    runtime->next.block = true;
  }
  ASSERT_FALSE(host->Input(Background(), said("plan my day")));
  ASSERT_TRUE(runtime->waitRuns(1));
  state->SetHearing(true);
  setTasks({task("a", "completed", "sort the photos")});
  host->OnTaskEnded(task("a", "completed", "sort the photos"), true);

  // While the user is heard, it polls every 100 ms.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(milliseconds(100));
  }
  EXPECT_EQ(runtime->read(&fakeRuntime::pendingRuns), 0);
  // Then it waits for the user's turn to end, and speaks.
  state->SetHearing(false);
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(milliseconds(100));
  EXPECT_EQ(runtime->read(&fakeRuntime::pendingRuns), 0);
  runtime->release();
  ASSERT_TRUE(runtime->waitPendingRuns(1));
  ASSERT_TRUE(probe->waitRunDone());
}

TEST_F(taskTest, SpokenCancelStopsTheMeantTaskAndSaysSo) {
  openSession();
  struct Case {
    const char* name;
    std::vector<TaskInfo> list;
    std::string card;  // the running task the card shows; empty: a finished one
    Strings stopped;
    std::string line;
  };
  // In cases where the card is empty, the shown card is a finished "c", so the meant task is the
  // newest running one. The stop line and the count of others still running are joined with no
  // space between them.
  const Case cases[] = {
      {"the task on the card, two others still running",
       {task("a", "running"), task("b", "running"), task("c", "running")},
       "b",
       {"b"},
       "Stopped b (job b).2 more still running."},
      {"the card shows a finished task: the newest running one",
       {task("a", "running"), task("b", "running"), task("c", "completed")},
       "",
       {"b"},
       "Stopped b (job b).1 more still running."},
      {"the only one running",
       {task("a", "completed"), task("b", "running")},
       "",
       {"b"},
       "Stopped b (job b)."},
      {"none running", {task("a", "completed")}, "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setTasks(c.list);
    {
      std::lock_guard<std::mutex> lock(tasks->mu);
      tasks->stopped.clear();
    }
    core::Task shown;
    shown.ID = c.card.empty() ? "c" : c.card;
    shown.Title = "shown";
    shown.Status = c.card.empty() ? core::TaskStatus::Done : core::TaskStatus::Running;
    // SetTask returns an Error, so ASSERT_FALSE here means the card was set without an error.
    ASSERT_FALSE(state->SetTask(shown));
    state->ClearTranscript();
    // The count taken before the cancel means only this case's new speech is compared, since the
    // speaker keeps everything it has spoken.
    const size_t spoken = speaker->spokenCopy().size();

    // In the "none running" case nothing is stopped and no system line is written, so only the
    // user's line appears.
    ASSERT_FALSE(host->Input(Background(), said("cancel")));
    {
      std::lock_guard<std::mutex> lock(tasks->mu);
      EXPECT_EQ(tasks->stopped, c.stopped);
    }
    Strings lines{"user: cancel"};
    Strings voiced;
    if (!c.line.empty()) {
      lines.push_back("system: " + c.line);
      voiced.push_back(c.line);
    }
    EXPECT_EQ(transcriptLines(*state), lines);
    const Strings all = speaker->spokenCopy();
    EXPECT_EQ(Strings(all.begin() + static_cast<std::ptrdiff_t>(spoken), all.end()), voiced);
  }
}

// Cancel during a blocked run ends the run first ("Cancelled."), then stops the running task, and
// both lines are written and spoken in that order.
TEST_F(taskTest, SpokenCancelEndsTheRunAndTheTask) {
  openSession();
  {
    std::lock_guard<std::mutex> lock(runtime->mu);
    runtime->next.block = true;
  }
  ASSERT_FALSE(host->Input(Background(), said("sort my photos in the background")));
  ASSERT_TRUE(runtime->waitRuns(1));
  setTasks({task("t1", "running", "sort the photos")});
  ASSERT_FALSE(host->Input(Background(), said("cancel")));
  EXPECT_TRUE(probe->waitRunDone());
  {
    std::lock_guard<std::mutex> lock(tasks->mu);
    EXPECT_EQ(tasks->stopped, Strings{"t1"});
  }
  const Strings lines = transcriptLines(*state);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(Strings(lines.end() - 2, lines.end()),
            (Strings{"system: Cancelled.", "system: Stopped t1 (sort the photos)."}));
  const Strings spoken = speaker->spokenCopy();
  ASSERT_GE(spoken.size(), 2u);
  EXPECT_EQ(Strings(spoken.end() - 2, spoken.end()),
            (Strings{"Cancelled.", "Stopped t1 (sort the photos)."}));
}

// The cases below run in order against one fake, so the two starts create t1 and t2, and the
// output, stop and steer cases that follow see both of them running.
TEST_F(taskTest, TheFourTools) {
  Strings names;
  for (const auto& t : host->TaskTools()) names.push_back(t->Name());
  EXPECT_EQ(names, (Strings{"task_start", "task_output", "task_stop", "task_steer"}));

  struct Case {
    std::string name, tool, args;
    std::string text;
    bool failed;
  } cases[] = {
      {"start needs arguments", "task_start", "",
       "task_start: could not parse the arguments: ", true},
      {"start with no instruction is the runtime's to refuse", "task_start", "{}",
       "agentcore: a task needs an instruction", true},
      {"start", "task_start", R"({"Instruction": "sort the photos", "x": 1})",
       "Handed t1 (sort the photos) to the background. Keep talking.", false},
      {"a second start counts", "task_start", R"({"instruction": "tidy the desk"})",
       "Handed t2 (tidy the desk) to the background. Keep talking. 2 are running now.", false},
      {"output of all", "task_output", "",
       "2 running:t1 sort the photos (running); t2 tidy the desk (running).", false},
      {"output of an unknown id", "task_output", R"({"task_id": "zz"})", "No task to report", true},
      {"stop which one", "task_stop", "{}",
       "2 tasks are running; say which one: t1 (sort the photos); t2 (tidy the desk)", true},
      {"steer which one", "task_steer", R"({"text": "faster"})",
       "2 tasks are running; say which one: t1 (sort the photos); t2 (tidy the desk)", true},
      {"steer", "task_steer", R"({"task_id": "t1", "text": "faster"})",
       "Passed to t1 (job t1). It reads it before its next step.", false},
      {"stop one", "task_stop", R"({"task_id": "t1"})",
       "Asked it to stop. If it is stuck in an operation that ignores the stop, the card stays on "
       "\"running\" and I will not say it stopped.",
       false},
      {"stop nothing", "task_stop", R"({"task_id": "zz"})", "Nothing is running to stop", true},
  };
  // A failing result is compared only by prefix because the parser's own message follows it. Its
  // Text must also equal the error's text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::ToolResult r = call(c.tool, c.args);
    EXPECT_EQ(static_cast<bool>(r.Err), c.failed);
    if (c.failed) {
      EXPECT_TRUE(r.Text.starts_with(c.text)) << r.Text;
      EXPECT_EQ(r.Text, r.Err.Text());
    } else {
      EXPECT_EQ(r.Text, c.text);
    }
  }

  // Each steer refusal the runtime returns is turned into its own sentence, and any other error
  // passes through as its text. Each call is still a failure.
  struct SteerCase {
    Error err;
    std::string text;
  } steers[] = {
      {agentcore::ErrSteerEnded,
       "That task has already ended; nothing was passed. Offer to start a new task with the new "
       "instruction."},
      {agentcore::ErrSteerNoTask, "No running task to pass this to."},
      {agentcore::ErrSteerFull,
       "That task already has 3 instructions it has not read yet; wait for it to read them."},
      {agentcore::ErrSteerEmpty, "The instruction is empty."},
      {agentcore::ErrSteerTooLong, "The instruction is longer than 2000 characters; shorten it."},
      {qv::New("agentcore: something else"), "agentcore: something else"},
  };
  for (const SteerCase& c : steers) {
    SCOPED_TRACE(c.text);
    {
      std::lock_guard<std::mutex> lock(tasks->mu);
      tasks->steerErr = c.err;
    }
    core::ToolResult r = call("task_steer", R"({"task_id": "t2", "text": "x"})");
    EXPECT_EQ(r.Text, c.text);
    EXPECT_TRUE(r.Err);
  }

  // Without a task command, steering and output fall back to the same no-task texts.
  host->SetTasks(nullptr);
  EXPECT_EQ(call("task_steer", R"({"text": "x"})").Text, "No running task to pass this to.");
  EXPECT_EQ(call("task_output", "").Text, "No task to report");
}

TEST_F(taskTest, Reports) {
  testing::TempDir tmp;
  std::string path = tmp.Join("out.jsonl");
  {
    std::ofstream out(path);
    for (int i = 0; i < 100; ++i) out << std::string(99, 'a' + i % 26) << "\n";  // 10,000 bytes
  }
  std::string tail = readTail(path, 4096);
  ASSERT_TRUE(tail.starts_with("[earlier output omitted]\n")) << tail.substr(0, 40);
  EXPECT_EQ(tail.size(), std::string("[earlier output omitted]\n").size() + 4000 - 1)
      << "the cut first line goes, the last line feed too";
  // A missing file and a blank path both give an empty tail.
  EXPECT_EQ(readTail(tmp.Join("missing"), 4096), "");
  EXPECT_EQ(readTail("  ", 4096), "");

  // Durations are truncated: 59.9 s gives "59s", and 61 min 59 s gives "61min".
  EXPECT_EQ(roundDuration(std::chrono::milliseconds(59900)), "59s");
  EXPECT_EQ(roundDuration(minutes(61) + seconds(59)), "61min");

  TaskInfo done = task("a", "completed", "sort the photos");
  // A finished task with no answer starts with that remark. The running one below adds its elapsed
  // time, its error and the output tail, in that order.
  EXPECT_EQ(probe->describeTask(done),
            "It gave no answer.\nTask a: completed\nWhat it is doing: sort the photos");
  TaskInfo running = task("b", "running", "tidy");
  running.StartedAt = clock.Now() - std::chrono::milliseconds(59900);
  running.Error = "disk full";
  running.OutputFile = path;
  EXPECT_EQ(probe->describeTask(running),
            "Task b: running\nWhat it is doing: tidy\nRunning for 59s\nError: disk full\nEnd of "
            "the output:\n" +
                tail);

  // Only the seven running tasks are counted, not the failed t8, and only the first five are
  // named.
  std::vector<TaskInfo> seven;
  for (int i = 1; i <= 7; ++i) seven.push_back(task("t" + std::to_string(i), "running"));
  seven.push_back(task("t8", "failed"));
  setTasks(seven);
  EXPECT_EQ(probe->backgroundLine(),
            "(7 background tasks are running:t1 \"job t1\" (running); t2 \"job t2\" (running); t3 "
            "\"job t3\" (running); t4 \"job t4\" (running); t5 \"job t5\" (running); and 2 more. "
            "Call task_output once when asked for progress, task_stop to stop, task_start for new "
            "work. Do not read this line out.)");
  // With none running there is no background line at all, but the running report still names
  // recently finished tasks.
  setTasks({task("x", "completed")});
  EXPECT_EQ(probe->backgroundLine(), "");
  EXPECT_EQ(probe->describeRunning(), "Nothing is running.Recently finished: x completed.");
  // Closing the host stops the tasks and waits for them at most three seconds.
  EXPECT_FALSE(host->Close());
  std::lock_guard<std::mutex> lock(tasks->mu);
  EXPECT_EQ(tasks->closed, std::vector<Duration>{seconds(3)});
}

}  // namespace
}  // namespace qv::runtimehost
