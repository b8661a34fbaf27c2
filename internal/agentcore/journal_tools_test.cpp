/*
 * Tests the tool journaling middleware against real run files in a temporary folder: live calls
 * with their records, replay after a resume, mismatches that stop a resume, unknown outcomes,
 * ended contexts, and calls without a writer. The fixture's hooks read and overwrite one toolState
 * that the counting step also advances. That lets a test tell a tool that really ran, seen in
 * Step::runs, from state that was only restored, seen in state.Calls.
 */
#include "internal/agentcore/journal_tools.h"

#include <gtest/gtest.h>

#include "internal/agentcore/journal_test.h"
#include "internal/agentcore/journal_writer.h"
#include "internal/testing/temp_dir.h"

namespace qv::agentcore {
namespace {

using journaltest::At;

// A tool step that counts its runs and answers as told.
struct Step {
  int runs = 0;
  Error err;
  bool unknown = false;
  // Every real run bumps both counters, so after a replay runs stays put while Calls can still
  // change through Restore.
  ToolStep Fn(toolState* state) {
    return [this, state](const Context&, const ToolCall& call) -> Result<ToolOutput> {
      ++runs;
      ++state->Calls;
      if (unknown) state->Unknown = true;
      if (err) return err;
      return ToolOutput{{llm::TextBlock("ran " + call.Args)}, false, false};
    };
  }
};

struct toolsFixture {
  testing::TempDir tmp;
  std::string dir = tmp.Join("runs");
  toolState state;
  ToolMiddleware mw = journalToolMiddleware(
      journalToolHooks{[this] { return state; }, [this](const toolState& s) { state = s; }});
  Step step;

  toolsFixture() { journaltest::UseUTC(); }

  Result<ToolOutput> Call(const Context& ctx, std::string id, std::string args) {
    ToolCall c;
    c.ID = std::move(id);
    c.Name = "lamp";
    c.Args = std::move(args);
    return mw(ctx, c, step.Fn(&state));
  }
  std::vector<journalRecord> Records() {
    Result<runRead> r = readRun(dir + "/r1.jsonl");
    EXPECT_TRUE(r.has_value());
    EXPECT_FALSE(r->Damage) << r->Damage.Text();
    return r->Records;
  }
};

TEST(JournalTools, LiveCallsAreWrittenBeforeAndAfterAndReplayedWithoutRunning) {
  toolsFixture f;
  std::shared_ptr<runWriter> w =
      *createRun(f.dir, journaltest::Start("r1", At("2025-03-14T01:30:05Z")));
  Context ctx = withRun(Background(), w);
  ASSERT_TRUE(f.Call(ctx, "c1", R"({"b": 1, "a": [1, 2]})").has_value());
  f.step.err = qv::New("lamp: busy");
  EXPECT_EQ(f.Call(ctx, "c2", R"({"n":2})").error().Text(), "lamp: busy");
  f.step.err = nullptr;
  ASSERT_TRUE(f.Call(ctx, "c3", "{}").has_value());
  // The run's process ends here without an end record (the writer and its lock go).
  ctx = Background();
  w.reset();

  std::vector<journalRecord> recs = f.Records();
  // Seven records: the start, then a begin and a tool record for each of c1, c2 and c3, which puts
  // the tool records at 2, 4 and 6.
  ASSERT_EQ(recs.size(), 7u);
  EXPECT_EQ(recs[1].Kind, "tool_begin");
  EXPECT_EQ(recs[1].ToolBegin->Args, R"({"a":[1,2],"b":1})") << "recorded in canonical form";
  // The text comes from the raw arguments the step received; only the journal's identity uses the
  // canonical form.
  EXPECT_EQ(recs[2].Tool->Blocks, R"([{"type":"text","text":"ran {\"b\": 1, \"a\": [1, 2]}"}])");
  EXPECT_EQ(recs[4].Tool->Error, "lamp: busy");
  // A failed call's record stores encoded empty content, which reads back as "null".
  EXPECT_EQ(recs[4].Tool->Blocks, "null");
  EXPECT_EQ(recs[6].Tool->State.Calls, 3);

  // Resumed: the calls are answered from the journal, the tool does not run, the state returns.
  f.state = toolState{};
  int runs = f.step.runs;
  // The resume succeeds because the writer released its lock on reset and no end record was
  // written.
  std::shared_ptr<runWriter> rw = *resumeRun(f.dir, "r1");
  Context rctx = withRun(Background(), rw);
  // Only member order and spacing differ, so the canonical arguments match the recorded identity.
  Result<ToolOutput> first = f.Call(rctx, "c1", R"({"a":[1,2],  "b":1})");
  ASSERT_TRUE(first.has_value()) << "another member order and spacing still match";
  EXPECT_EQ(llm::JoinText(first->Content), R"(ran {"b": 1, "a": [1, 2]})");
  EXPECT_EQ(f.Call(rctx, "c2", R"({"n":2})").error().Text(), "lamp: busy")
      << "a recorded error keeps its text";
  ASSERT_TRUE(f.Call(rctx, "c3", "{}").has_value());
  EXPECT_EQ(f.step.runs, runs) << "no tool ran again";
  // Three, restored from the last replayed record, although the tool ran no further times after
  // the reset.
  EXPECT_EQ(f.state.Calls, 3) << "the cap counter continues from the recording";

  // The fourth call is live with index 4.
  ASSERT_TRUE(f.Call(rctx, "c4", "{}").has_value());
  EXPECT_EQ(f.step.runs, runs + 1);
  EXPECT_EQ(f.state.Calls, 4);
  // Replay set the tool index to 3, so the first live call after it takes index 4.
  EXPECT_EQ(f.Records().back().Tool->Call.Index, 4);
}

TEST(JournalTools, MismatchesAndBrokenArgumentsStopTheResume) {
  toolsFixture f;
  std::shared_ptr<runWriter> w =
      *createRun(f.dir, journaltest::Start("r1", At("2025-03-14T01:30:05Z")));
  ASSERT_TRUE(f.Call(withRun(Background(), w), "c1", R"({"n":2})").has_value());
  w.reset();
  struct Case {
    const char* name;
    std::string id;
    std::string args;
    std::string err;
  };
  // "2.0" and "2" canonicalize differently, a new id breaks the identity, and trailing text fails
  // before the tape is even consulted.
  const Case cases[] = {
      {"another spelling of a number", "c1", R"({"n":2.0})", "runjournal: tool replay mismatch"},
      {"another call id", "c9", R"({"n":2})", "runjournal: tool replay mismatch"},
      {"trailing arguments", "c1", R"({"n":2} 1)", "runjournal: trailing tool arguments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case resumes afresh; no failed call appends anything, so every case reads the same
    // single recorded call.
    std::shared_ptr<runWriter> rw = *resumeRun(f.dir, "r1");
    Error cancelled;
    rw->setRestoreCancel([&](const Error& e) { cancelled = e; });
    Context ctx = withRun(Background(), rw);
    int runs = f.step.runs;
    EXPECT_EQ(f.Call(ctx, c.id, c.args).error().Text(), c.err);
    EXPECT_EQ(cancelled.Text(), c.err);
    // The first failure is kept, so even the correct identity is refused afterwards.
    EXPECT_EQ(f.Call(ctx, "c1", R"({"n":2})").error().Text(), c.err)
        << "later calls fail with the kept failure";
    EXPECT_EQ(f.step.runs, runs);
  }
}

TEST(JournalTools, UnknownOutcomesMarkTheRunAndEndedContextsRecordNothing) {
  toolsFixture f;
  std::shared_ptr<runWriter> w =
      *createRun(f.dir, journaltest::Start("r1", At("2025-03-14T01:30:05Z")));
  auto [ctx, cancel] = WithCancel(withRun(Background(), w));
  f.step.unknown = true;
  ASSERT_TRUE(f.Call(ctx, "c1", "{}").has_value());
  cancel();
  // The ended context is caught before the writer is consulted, so no begin record is written and
  // the tool does not run again.
  EXPECT_TRUE(Is(f.Call(ctx, "c2", "{}").error(), ErrCanceled));
  EXPECT_EQ(f.step.runs, 1);
  w.reset();
  std::vector<journalRecord> recs = f.Records();
  // The unsafe mark follows the tool record, because the middleware appends it only after writing
  // the call's result.
  ASSERT_EQ(journaltest::Kinds(runRead{recs, 0, nullptr}),
            (std::vector<std::string>{"start", "tool_begin", "tool", "unsafe"}));
  EXPECT_TRUE(recs[2].Tool->State.Unknown);
  EXPECT_EQ(recs[3].Reason, "unconfirmed tool outcome");

  // Without a writer the chain runs untouched.
  ASSERT_TRUE(f.Call(Background(), "c3", "not json").has_value());
  EXPECT_EQ(f.step.runs, 2);
}

}  // namespace
}  // namespace qv::agentcore
