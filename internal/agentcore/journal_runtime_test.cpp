// Conversation turns with a run folder: each turn with the user's words is journalled from its
// start to its end, and the journal's marks follow what happens during the turn.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "internal/agentcore/journal_test.h"
#include "internal/agentcore/runtime_peer_test.h"
#include "internal/testing/temp_dir.h"

namespace qv::agentcore {
namespace {

using namespace fakes;
using Strings = std::vector<std::string>;

// Adds a runs folder, a task folder and policy ID "policy-1", and keeps every journal error report
// as text.
struct JournalFixture : Fixture {
  testing::TempDir tmp;
  std::vector<std::string> reports;

  JournalFixture() {
    journaltest::UseUTC();
    cfg.RunsDir = tmp.Join("state/runs");
    cfg.TaskDir = tmp.Join("tasks");
    cfg.JournalPolicyKey = "policy-1";
    cfg.OnJournalError = [this](const Error& err) { reports.push_back(err.Text()); };
  }

  // Reads every journal in the folder and fails the test on any damage; the order follows the
  // directory listing, so tests find a run by its input.
  std::vector<runRead> Runs() {
    std::vector<runRead> out;
    for (const std::string& name : testing::ListDir(cfg.RunsDir)) {
      Result<runRead> r = readRun(cfg.RunsDir + "/" + name);
      EXPECT_TRUE(r.has_value());
      EXPECT_FALSE(r->Damage) << r->Damage.Text();
      out.push_back(*r);
    }
    return out;
  }
};

// Kinds of all records except the skipped kind, usually "message", so that tests compare the
// control records alone.
Strings kindsBut(const runRead& r, std::string_view skip) {
  Strings out;
  for (const journalRecord& rec : r.Records) {
    if (rec.Kind != skip) out.push_back(rec.Kind);
  }
  return out;
}

TEST(JournalRuntime, ATurnIsJournalledFromStartToEnd) {
  JournalFixture f;
  f.Make();
  f.provider->Push(ToolAnswer({{"c1", "memory_search", R"({"query": "cat"})"}}));
  f.provider->Push(TextAnswer({"Tofu."}));
  EXPECT_FALSE(f.Turn("what is my cat called"));
  std::vector<runRead> runs = f.Runs();
  ASSERT_EQ(runs.size(), 1u);
  const runRead r = runs[0];
  // A tool answer followed by a text answer: two model calls with the tool step between them,
  // framed by start and end.
  EXPECT_EQ(kindsBut(r, "message"), (Strings{"start", "llm", "tool_begin", "tool", "llm", "end"}));
  const runStart start = *r.Records[0].Start;
  EXPECT_EQ(start.Lane, "talk");
  EXPECT_EQ(start.Input, "what is my cat called");
  // The fingerprint is a 64-character SHA-256 hex.
  EXPECT_EQ(start.PolicyKey.size(), 64u);
  EXPECT_EQ(start.Prompts.back().Blocks[0].Text, "what is my cat called");
  // The clock never moves during the turn, so start and end times both equal Now.
  EXPECT_EQ(r.Records[0].Start->StartedAt, f.clock.Now());
  EXPECT_EQ(r.Records.back().End->Status, "completed");
  EXPECT_EQ(r.Records.back().End->EndedAt, f.clock.Now());
  size_t messages = 0;
  for (const journalRecord& rec : r.Records) {
    messages += rec.Kind == "message" && rec.Message->Kind != KindSenseAttention;
  }
  EXPECT_EQ(messages, f.thread->Appended().size())
      << "every message but the sensory note reaches the record once";
  // A completed run is refused for resumption.
  EXPECT_EQ(canResume(r, f.clock.Now()).Text(), "runjournal: run not resumable");
  EXPECT_TRUE(f.reports.empty());

  // The next turn starts from the history the first one left.
  f.provider->Push(TextAnswer({"ok"}));
  EXPECT_FALSE(f.Turn("thanks"));
  runs = f.Runs();
  ASSERT_EQ(runs.size(), 2u);
  // Which of the two runs is the second depends on the listing order, so it is picked by its
  // input.
  size_t second = runs[0].Records[0].Start->Input == "thanks" ? 0 : 1;
  size_t firstMessages = 0;
  for (const journalRecord& rec : r.Records) {
    if (rec.Kind == "message" && rec.Message->Kind != KindSenseAttention) ++firstMessages;
  }
  EXPECT_EQ(runs[second].Records[0].Start->BaseHistory.size(), firstMessages)
      << "the base history is the history before the turn, without sensory notes";

  // The fingerprint follows the policy text.
  std::string key = start.PolicyKey;
  // A new runtime built with a changed policy ID must write a different fingerprint.
  f.cfg.JournalPolicyKey = "policy-2";
  f.Make();
  f.provider->Push(TextAnswer({"ok"}));
  EXPECT_FALSE(f.Turn("again"));
  for (const runRead& run : f.Runs()) {
    if (run.Records[0].Start->Input == "again") {
      EXPECT_NE(run.Records[0].Start->PolicyKey, key);
    }
  }
}

TEST(JournalRuntime, CancelSteeringAndContinuations) {
  JournalFixture f;
  Runtime& rt = f.Make();
  // Steering during the answer marks the run; cancelling it ends the run "canceled".
  Script s = TextAnswer({"a", "b", "c"});
  // The hook runs as the scripted events go out: steering at event 1 and cancelling at event 3.
  s.hook = [&](size_t i) {
    if (i == 1) rt.Steer("and the lights", {});
    if (i == 3) rt.Cancel();
  };
  f.provider->Push(s);
  Error err = f.Turn("hello");
  EXPECT_TRUE(Is(err, ErrCanceled)) << (err ? err.Text() : "");
  std::vector<runRead> runs = f.Runs();
  ASSERT_EQ(runs.size(), 1u);
  Strings kinds = kindsBut(runs[0], "message");
  ASSERT_GE(kinds.size(), 3u);
  // The unsafe mark comes right after start, before the first llm record, because a model call is
  // only recorded once its done event has arrived.
  EXPECT_EQ(kinds[1], "unsafe");
  EXPECT_EQ(runs[0].Records.back().End->Status, "canceled");
  // closeJournal appends the cancel record just before the end record.
  EXPECT_EQ(kinds[kinds.size() - 2], "cancel");
  for (const journalRecord& rec : runs[0].Records) {
    if (rec.Kind == "unsafe") {
      EXPECT_EQ(rec.Reason, "steering input");
    }
    if (rec.Kind == "cancel") {
      EXPECT_EQ(rec.Reason, "run canceled");
    }
  }

  // A continuation of queued input and a blank turn are not journalled.
  f.agent().FollowUp({TextMessage(llm::Role::User, "task done", KindTaskNotification)});
  f.provider->Push(TextAnswer({"noted"}));
  EXPECT_FALSE(rt.RunPending(Background(), f.sink.Fn()));
  f.provider->Push(TextAnswer({"?"}));
  // Whitespace-only input is not empty, so it reaches createRun, which refuses it: one "invalid
  // start" report and no file.
  EXPECT_FALSE(f.Turn("   "));
  EXPECT_EQ(f.Runs().size(), 1u);
  EXPECT_EQ(f.reports, Strings{"runjournal: invalid start"});
}

TEST(JournalRuntime, OldJournalsAreSweptWhenTheRuntimeStarts) {
  JournalFixture f;
  // Started twice journalKeep ago and ended one second past journalKeep, so it is old enough to
  // sweep.
  runStart old = journaltest::Start("old", f.clock.Now() - journalKeep * 2);
  std::shared_ptr<runWriter> w = *createRun(f.cfg.RunsDir, old);
  ASSERT_FALSE(
      w->close(StatusCompleted, f.clock.Now() - journalKeep - std::chrono::seconds(1), "", ""));
  // Runs a kill interrupted: one that can no longer be resumed, and one that still may be.
  runStart open = journaltest::Start("open", f.clock.Now() - journalKeep * 2);
  ASSERT_TRUE(createRun(f.cfg.RunsDir, open).has_value());
  runStart young = journaltest::Start("young", f.clock.Now() - std::chrono::hours(1));
  ASSERT_TRUE(createRun(f.cfg.RunsDir, young).has_value());
  f.Make();
  // Waits for the sweep asked for at startup before listing the folder.
  runtimeTestPeer::waitSweeps(*f.rt);
  EXPECT_EQ(testing::ListDir(f.cfg.RunsDir), (Strings{"open.jsonl", "young.jsonl"}))
      << "a run without an end stays whatever its age";
}

TEST(JournalRuntime, NoTurnWaitsForTheSweep) {
  JournalFixture f;
  f.Make();
  runtimeTestPeer::waitSweeps(*f.rt);
  // The next sweep lasts until the turns are over (or, should a turn wait for it, ten seconds).
  qv::Event release;
  std::atomic<bool> outwaited{false};
  // Each sweep blocks in the hook until release is set, at most ten seconds; a turn that waited
  // for the sweep would run into that limit and set outwaited.
  runtimeTestPeer::setSweepHook(*f.rt, [&] {
    if (!release.WaitFor(std::chrono::seconds(10))) outwaited = true;
  });
  for (const char* words : {"first", "second", "third"}) {
    SCOPED_TRACE(words);
    // Each run's end asks for a sweep: the last one was asked long enough ago.
    f.clock.Advance(journalSweepEvery);
    f.provider->Push(TextAnswer({"ok"}));
    EXPECT_FALSE(f.Turn(words));
  }
  release.Set();
  runtimeTestPeer::waitSweeps(*f.rt);
  EXPECT_FALSE(outwaited.load()) << "a turn waited for the sweep";
  // All three runs are young and were kept.
  EXPECT_EQ(testing::ListDir(f.cfg.RunsDir).size(), 3u);
}

TEST(JournalRuntime, TurnsCloseTogetherAskForNoSweepUntilAnHourHasPassed) {
  JournalFixture f;
  f.Make();
  runtimeTestPeer::waitSweeps(*f.rt);
  std::atomic<int> sweeps{0};
  runtimeTestPeer::setSweepHook(*f.rt, [&] { ++sweeps; });
  struct Case {
    const char* words;
    Duration before;  // how far the clock moves on before the turn
    int sweepsAfter;
  };
  // After the startup ask at T, turns at T+1m and T+59m are expected to ask for no sweep, and the
  // turn at T+60m is. The one at T+60m+1s falls inside the interval of that new ask. The interval
  // is counted from the last accepted ask, not from the dropped ones.
  for (const Case& c :
       {Case{"first", std::chrono::minutes(1), 0}, Case{"second", std::chrono::minutes(58), 0},
        Case{"third", std::chrono::minutes(1), 1}, Case{"fourth", std::chrono::seconds(1), 1}}) {
    SCOPED_TRACE(c.words);
    f.clock.Advance(c.before);
    f.provider->Push(TextAnswer({"ok"}));
    EXPECT_FALSE(f.Turn(c.words));
    runtimeTestPeer::waitSweeps(*f.rt);
    EXPECT_EQ(sweeps.load(), c.sweepsAfter);
  }
}

// A finished turn's journal cut back to just after its tool step, and a conversation record
// holding what had reached it by then: what a crash at that point leaves.
struct Interrupted {
  // ID of the cut run, empty if no journal with that input was found.
  std::string id;
  std::shared_ptr<MemoryThread> thread = std::make_shared<MemoryThread>();
};

// Runs a full turn, finds its journal by the first record's input, and keeps the lines up to the
// tool record plus the message records directly after it. The file is rewritten with them, and a
// fresh record is built from the messages before the turn followed by the kept messages that are
// not sensory notes.
Interrupted interruptAfterTool(JournalFixture& f, std::string_view input) {
  f.provider->Push(ToolAnswer({{"c1", "memory_search", R"({"query": "cat"})"}}));
  f.provider->Push(TextAnswer({"Tofu."}));
  EXPECT_FALSE(f.Turn(std::string(input)));
  Interrupted out;
  for (const std::string& name : testing::ListDir(f.cfg.RunsDir)) {
    std::string path = f.cfg.RunsDir + "/" + name;
    std::vector<std::string> lines = journaltest::Lines(path);
    Result<journalRecord> first = decodeRecord(lines[0]);
    if (!first || first->Start->Input != input) continue;
    out.id = first->Start->ID;
    std::string kept;
    bool afterTool = false;
    for (const std::string& line : lines) {
      journalRecord r = *decodeRecord(line);
      // The first record after the tool step that is not a message ends what is kept.
      if (afterTool && r.Kind != "message") break;
      afterTool = afterTool || r.Kind == "tool";
      kept += line + "\n";
      if (r.Kind == "message" && r.Message->Kind != KindSenseAttention) {
        EXPECT_FALSE(out.thread->Append(*r.Message));
      }
    }
    std::ofstream(path, std::ios::trunc) << kept;
  }
  // The messages before the turn are in the record too.
  std::vector<AgentMessage> before;
  for (const AgentMessage& m : f.thread->Appended()) {
    // Messages before the turn are those appended before the one whose text is the input.
    if (MessageText(m) == input) break;
    before.push_back(m);
  }
  std::vector<AgentMessage> run = out.thread->Appended();
  out.thread->appended = before;
  out.thread->appended.insert(out.thread->appended.end(), run.begin(), run.end());
  return out;
}

TEST(JournalRuntime, AnInterruptedTurnResumesWithoutRunningItsToolAgain) {
  JournalFixture f;
  f.Make();
  Interrupted cut = interruptAfterTool(f, "what is my cat called");
  ASSERT_FALSE(cut.id.empty());
  ASSERT_EQ(f.memory->Calls().size(), 1u);
  size_t requests = f.provider->Requests().size();
  size_t recorded = cut.thread->Appended().size();

  // After a restart: a new runtime over the same folder and the record as it was.
  f.cfg.Thread = cut.thread;
  Runtime& rt = f.Make();
  f.provider->Push(TextAnswer({"It is Tofu."}));
  EXPECT_FALSE(rt.RestoreRuns(Background()));
  // The memory tool ran once during the original turn and is not run again; its recorded result is
  // replayed.
  EXPECT_EQ(f.memory->Calls().size(), 1u) << "the tool step was replayed, not run";
  // The first model call comes from the journal; only the second, unrecorded one is sent.
  EXPECT_EQ(f.provider->Requests().size(), requests + 1) << "only the unrecorded call went out";
  std::vector<AgentMessage> record = cut.thread->Appended();
  ASSERT_EQ(record.size(), recorded + 1) << "only the new answer joins the record";
  EXPECT_EQ(MessageText(record.back()), "It is Tofu.");
  EXPECT_EQ(f.agent().History().size(), record.size()) << "the history is the record's";
  Result<runRead> r = readRun(f.cfg.RunsDir + "/" + cut.id + ".jsonl");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Damage) << r->Damage.Text();
  EXPECT_EQ(r->Records.back().End->Status, "completed");
  EXPECT_TRUE(f.reports.empty()) << f.reports.front();
  EXPECT_TRUE(f.sink.Events().empty() || f.sink.Events().back().Kind == EventKind::RunEnd);

  // Once per runtime; a later runtime finds nothing left to resume.
  EXPECT_FALSE(rt.RestoreRuns(Background()));
  f.Make();
  EXPECT_FALSE(f.rt->RestoreRuns(Background()));
  EXPECT_EQ(f.provider->Requests().size(), requests + 1);
}

TEST(JournalRuntime, ARunCutInTheMiddleOfARecordStaysAsItIsAndIsReportedAtEveryRecovery) {
  JournalFixture f;
  f.Make();
  Interrupted cut = interruptAfterTool(f, "what is my cat called");
  ASSERT_FALSE(cut.id.empty());
  const std::string path = f.cfg.RunsDir + "/" + cut.id + ".jsonl";
  // The kill came in the middle of the next record's write: its line has no line feed.
  const int64_t seq = static_cast<int64_t>(journaltest::Lines(path).size()) + 1;
  std::ofstream(path, std::ios::app)
      << R"({"version":1,"seq":)" << seq << R"(,"kind":"llm","llm":{"index":2,"ke)";
  const std::string before = *ReadFile(path, 1 << 20);
  const size_t requests = f.provider->Requests().size();
  f.cfg.Thread = cut.thread;

  // At every recovery, also once the run is older than a week and a sweep went by.
  for (Duration later : {Duration(0), Duration(std::chrono::minutes(5)), journalKeep * 2}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::minutes>(later).count());
    f.clock.Advance(later);
    f.reports.clear();
    Runtime& rt = f.Make();
    runtimeTestPeer::waitSweeps(rt);
    EXPECT_FALSE(rt.RestoreRuns(Background()));
    // The cut run is reported, never resumed, never removed and never rewritten at each recovery.
    EXPECT_EQ(f.reports, Strings{"runjournal: unreadable or unrecorded run"});
    EXPECT_EQ(f.provider->Requests().size(), requests) << "the cut run was resumed";
    Result<std::string> now = ReadFile(path, 1 << 20);
    ASSERT_TRUE(now) << "the cut run was removed";
    EXPECT_EQ(*now, before) << "the cut run was changed";
  }
}

TEST(JournalRuntime, RecoveryRefusalsAndSuppression) {
  JournalFixture f;
  f.Make();
  Interrupted cut = interruptAfterTool(f, "what is my cat called");
  f.cfg.Thread = cut.thread;
  std::string path = f.cfg.RunsDir + "/" + cut.id + ".jsonl";

  // New input before recovery began leaves the run for a later runtime.
  Runtime& first = f.Make();
  f.provider->Push(TextAnswer({"hi"}));
  EXPECT_FALSE(f.Turn("hello"));
  EXPECT_FALSE(first.RestoreRuns(Background()));
  EXPECT_EQ(readRun(path)->Records.back().Kind, "message") << "left without an end";

  // A changed policy: the run is not resumed and ends "unknown".
  f.cfg.Thread = interruptAfterTool(f, "second question").thread;
  f.cfg.JournalPolicyKey = "policy-2";
  f.reports.clear();
  Runtime& changed = f.Make();
  Error err = changed.RestoreRuns(Background());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("runjournal: changed conversation policy"), std::string::npos)
      << err.Text();
  EXPECT_TRUE(err.Text().starts_with("runjournal: restore ")) << err.Text();

  Runtime& closed = f.Make();
  // RestoreRuns on a closed runtime is refused before any batch starts.
  closed.Close();
  EXPECT_EQ(closed.RestoreRuns(Background()).Text(), "runjournal: runtime closed");
}

TEST(JournalRuntime, RestoreHistoryPlan) {
  auto msg = [](std::string text, std::string_view kind = {}) {
    return TextMessage(llm::Role::User, std::move(text), kind);
  };
  std::vector<AgentMessage> base = {msg("a"), msg("b")};
  // The sensory note at the front of the run is dropped by the plan, leaving c to g, five
  // messages.
  std::vector<AgentMessage> run = {
      msg("s", KindSenseAttention), msg("c"), msg("d"), msg("e"), msg("f"), msg("g")};
  struct Case {
    const char* name;
    std::vector<AgentMessage> record;
    std::string want;  // a count, or the failure
  };
  const Case cases[] = {
      {"base only", {msg("a"), msg("b")}, "0"},
      {"two of five", {msg("a"), msg("b"), msg("c"), msg("d")}, "2"},
      {"all of them", {msg("a"), msg("b"), msg("c"), msg("d"), msg("e"), msg("f"), msg("g")}, "5"},
      {"changed second",
       {msg("a"), msg("b"), msg("c"), msg("x")},
       "runjournal: changed run history"},
      {"changed base", {msg("a"), msg("x"), msg("c")}, "runjournal: changed base history"},
      {"shorter than the base",
       {msg("a")},
       "runjournal: conversation history no longer matches run"},
      {"more than the run",
       {msg("a"), msg("b"), msg("c"), msg("d"), msg("e"), msg("f"), msg("g"), msg("h")},
       "runjournal: conversation history no longer matches run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<size_t> got = restoreHistoryPlan(base, run, c.record);
    EXPECT_EQ(got ? std::to_string(*got) : got.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace qv::agentcore
