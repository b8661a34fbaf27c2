/*
 * Tests of the run journal writer, driven through a fixture whose options wrap every opened file
 * in `faultyFile`. Every file opened with one fixture's options shares a single `FileFaults`, so
 * writes and syncs are counted across all of them, including resumed writers. A test sets
 * `failWrite` or `failSync` to make the n-th call fail. Reports go into a vector rather than the
 * standard error stream. Each test then reads the file back with `readRun` and checks its damage,
 * record kinds and end, or it checks what `scanRuns`, `sweepRuns` and `removeRunOutput` leave on
 * disk.
 */
#include "internal/agentcore/journal_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>

#include "internal/agentcore/journal_test.h"
#include "internal/base/atomic_file.h"
#include "internal/testing/file_limit.h"
#include "internal/testing/temp_dir.h"

namespace qv::agentcore {
namespace {

using journaltest::At;
using journaltest::Lines;

// A file that counts its writes and syncs and fails the ones a test picks.
struct FileFaults {
  // Several writers of one fixture may use the same counters, so each counting step runs under
  // this lock.
  std::mutex mu;
  int writes = 0;
  int syncs = 0;
  // Compared with the count after it is incremented. The start line is write 1, so `failWrite = 3`
  // fails the third line written through this fixture.
  int failWrite = 0;  // the n-th write fails (0: none)
  int failSync = 0;   // the n-th sync fails (0: none)
};

class faultyFile final : public runFile {
 public:
  faultyFile(std::unique_ptr<runFile> inner, std::shared_ptr<FileFaults> f)
      : inner_(std::move(inner)), f_(std::move(f)) {}
  // A failing write returns before the inner file sees the data, so no byte of that line reaches
  // the disk, though it still counts.
  Result<size_t> Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(f_->mu);
    if (++f_->writes == f_->failWrite) return qv::New("disk full");
    return inner_->Write(data);
  }
  // The inner sync runs before the count is checked, so a "failed" sync leaves its line durably
  // written. The writer must still treat that line as unrecorded.
  Error Sync() override {
    std::lock_guard<std::mutex> lock(f_->mu);
    Error err = inner_->Sync();
    if (++f_->syncs == f_->failSync) return qv::New("sync failed");
    return err;
  }
  Error Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<runFile> inner_;
  std::shared_ptr<FileFaults> f_;
};

// The runs folder lies two levels below the temporary root, so `createRun` has to make both
// "state" and "runs".
struct writerFixture {
  std::unique_ptr<testing::TempDir> mem = journaltest::MemoryTempDir();
  testing::TempDir& tmp = *mem;
  std::string dir = tmp.Join("state/runs");
  std::shared_ptr<FileFaults> faults = std::make_shared<FileFaults>();
  std::vector<std::string> reports;
  qv::Time t0 = At("2025-03-14T01:30:05Z");

  writerFixture() { journaltest::UseUTC(); }

  // Each call builds fresh options that still share this fixture's counters and report list. A
  // resume given these options therefore counts and reports into the same place.
  runOptions Options() {
    runOptions o;
    o.Report = [this](const Error& err) { reports.push_back(err.Text()); };
    // Captures the shared counters by value, so the wrapper holds its own reference for as long as
    // the writer keeps the file.
    o.WrapFile = [f = faults](std::unique_ptr<runFile> inner) -> std::unique_ptr<runFile> {
      return std::make_unique<faultyFile>(std::move(inner), f);
    };
    return o;
  }
  // Returns null after recording a test failure, so callers that assert on the writer stop there.
  std::shared_ptr<runWriter> Create(std::string id = "r1") {
    Result<std::shared_ptr<runWriter>> w = createRun(dir, journaltest::Start(id, t0), Options());
    EXPECT_TRUE(w.has_value()) << w.error().Text();
    return w ? *w : nullptr;
  }
  // On a read error it returns an empty `runRead`, so the test goes on and fails on its later
  // checks instead of crashing.
  runRead Read(const std::string& path) {
    Result<runRead> r = readRun(path);
    EXPECT_TRUE(r.has_value());
    return r ? *r : runRead{};
  }
};

// Only the kind and reason are set; `appendRecord` fills in "version" and "seq".
journalRecord unsafe(std::string reason) {
  journalRecord r;
  r.Kind = std::string(RecordUnsafe);
  r.Reason = std::move(reason);
  return r;
}

// The fixture gives no clock, so the zero end time passed to `close` takes the real clock's now.
// The three writes are the start, unsafe and end lines, each followed by a sync.
TEST(JournalWriter, CreatesPrivateFilesExclusivelyAndSyncsEveryLine) {
  writerFixture f;
  std::shared_ptr<runWriter> w = f.Create();
  ASSERT_TRUE(w);
  struct stat st {};
  ASSERT_EQ(stat(f.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(f.tmp.Join("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "parents are private too";
  std::string path = f.dir + "/r1.jsonl";
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_FALSE(w->appendRecord(unsafe("steering input")));
  EXPECT_FALSE(w->close(StatusCompleted, qv::Time{}, "", ""));
  EXPECT_EQ(f.faults->writes, 3);
  EXPECT_EQ(f.faults->syncs, 3) << "one write and one sync per line";
  runRead r = f.Read(path);
  EXPECT_FALSE(r.Damage);
  EXPECT_EQ(journaltest::Kinds(r), (std::vector<std::string>{"start", "unsafe", "end"}));
  EXPECT_NE(r.Records.back().End->EndedAt, qv::Time{}) << "no end time means now";

  // The exclusive create refuses an existing id with `ErrExist` and leaves its lines byte for byte
  // as they were.
  std::vector<std::string> before = Lines(path);
  Result<std::shared_ptr<runWriter>> again =
      createRun(f.dir, journaltest::Start("r1", f.t0), f.Options());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), ErrExist)) << again.error().Text();
  EXPECT_EQ(Lines(path), before) << "the existing file is untouched";

  // These calls pass no fixture options and fail before any file is opened. That is why the
  // fixture's report list stays empty at the end.
  Result<std::shared_ptr<runWriter>> noDir = createRun("", journaltest::Start("r2", f.t0));
  EXPECT_EQ(noDir.error().Text(), "runjournal: directory required");
  runStart bad = journaltest::Start("r2", f.t0);
  bad.Prompts.clear();
  EXPECT_EQ(createRun(f.dir, bad).error().Text(), "runjournal: invalid start");
  EXPECT_TRUE(f.reports.empty());
}

// With `failWrite = 3` the start line is write 1, "a" is write 2, and "b" is write 3, which fails.
// So "b" never reaches the file and the write count stays at 3.
TEST(JournalWriter, ABrokenWriterReportsOnceAndEndsUnrecorded) {
  writerFixture f;
  std::shared_ptr<runWriter> w = f.Create();
  f.faults->failWrite = 3;
  EXPECT_FALSE(w->appendRecord(unsafe("a")));
  Error first = w->appendRecord(unsafe("b"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first.Text(), "disk full");
  Error second = w->appendRecord(unsafe("c"));
  EXPECT_EQ(second.Text(), "disk full") << "the first failure again";
  // A later failure neither replaces the kept error nor is reported, so the list still holds just
  // one entry.
  w->fail(qv::New("other"));
  EXPECT_EQ(f.reports, std::vector<std::string>{"disk full"}) << "reported once";
  EXPECT_EQ(f.faults->writes, 3) << "nothing written after the failure";

  // `close` returns the kept failure and repairs the file. The end carries status "unrecorded",
  // the kept error text, an empty result and the end time that was given.
  Error closed = w->close(StatusCompleted, f.t0, "the result", "");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed.Text(), "disk full");
  EXPECT_EQ(w->close(StatusFailed, f.t0, "", "x").Text(), "disk full") << "same result again";
  EXPECT_EQ(f.reports.size(), 2u) << "the close reports once more";
  EXPECT_EQ(w->appendRecord(unsafe("d")).Text(), "runjournal: closed");

  runRead r = f.Read(f.dir + "/r1.jsonl");
  EXPECT_FALSE(r.Damage);
  ASSERT_EQ(journaltest::Kinds(r), (std::vector<std::string>{"start", "unsafe", "end"}));
  const runEnd& end = *r.Records.back().End;
  EXPECT_EQ(end.Status, "unrecorded");
  EXPECT_EQ(end.Error, "disk full");
  EXPECT_EQ(end.Result, "") << "an unrecorded end carries no result";
  EXPECT_EQ(end.EndedAt, f.t0);
}

// The start line's sync is number 1, so `failSync = 2` hits the end line. That line is already on
// disk, and the repair replaces it, still at seq 2, so exactly one end remains.
TEST(JournalWriter, AFailedEndSyncIsRepairedToOneUnrecordedEnd) {
  writerFixture f;
  std::shared_ptr<runWriter> w = f.Create();
  f.faults->failSync = 2;  // the end line's
  Error err = w->close(StatusCompleted, f.t0, "", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "sync failed");
  runRead r = f.Read(f.dir + "/r1.jsonl");
  EXPECT_FALSE(r.Damage);
  ASSERT_EQ(journaltest::Kinds(r), (std::vector<std::string>{"start", "end"}));
  EXPECT_EQ(r.Records.back().End->Status, "unrecorded");
  EXPECT_EQ(r.Records.back().Seq, 2);
}

// A reason of `journalLineLimit` characters plus its JSON framing passes the line limit, so the
// record is refused before any write. The one counted write is the start line.
TEST(JournalWriter, SizeLimits) {
  writerFixture f;
  std::shared_ptr<runWriter> w = f.Create();
  Error big = w->appendRecord(unsafe(std::string(static_cast<size_t>(journalLineLimit), 'x')));
  ASSERT_TRUE(big);
  EXPECT_EQ(big.Text(), "runjournal: size limit exceeded");
  EXPECT_EQ(f.faults->writes, 1) << "an oversized record is not written";

  // An end whose result would pass 32 MiB: the repair's own end is short enough.
  std::shared_ptr<runWriter> w2 = f.Create("r2");
  // Worked numbers: 4 × 7,900,000 = 31,600,000 bytes of reasons, plus a 2,000,000-byte result,
  // gives 33,600,000 bytes. That is above 33,554,432 (32 MiB), while each single line still fits
  // the line limit.
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(w2->appendRecord(unsafe(std::string(7900000, 'y'))));
  Error err = w2->close(StatusCompleted, f.t0, std::string(2000000, 'z'), "");
  ASSERT_TRUE(err);
  runRead r = f.Read(f.dir + "/r2.jsonl");
  EXPECT_FALSE(r.Damage);
  const runEnd& end = *r.Records.back().End;
  EXPECT_EQ(end.Status, "unrecorded");
  EXPECT_EQ(end.Error, "runjournal: end exceeds size limit");
  EXPECT_EQ(end.Result, "");
}

// `nextLLMIndex` on a fresh writer gives 1, which the replayed record later shows. The
// "tool_begin" and "tool" records become the single tool step that follows the model step on the
// tape.
TEST(JournalWriter, ResumeReplaysTheTapeInOrder) {
  writerFixture f;
  std::shared_ptr<runWriter> w = f.Create();
  w->recordLLM(llmRecord{w->nextLLMIndex(), "k1", {}, R"({"blocks":null})"});
  journalRecord begin;
  begin.Kind = std::string(RecordToolBegin);
  begin.ToolBegin = toolIdentity{1, "c1", "lamp", R"({"a":1,"b":2})"};
  ASSERT_FALSE(w->appendRecord(begin));
  journalRecord tool;
  tool.Kind = std::string(RecordTool);
  tool.Tool = toolRecord{*begin.ToolBegin, "null", false, false, "", toolState{false, false, 1}};
  ASSERT_FALSE(w->appendRecord(tool));
  AgentMessage m = TextMessage(llm::Role::Assistant, "ok");
  m.Time = f.t0;
  bool replayed = true;
  ASSERT_FALSE(w->recordMessage(m, &replayed));
  EXPECT_FALSE(replayed);
  // Dropping the last reference releases the file without an end line, so `resumeRun` can take it
  // up (compare `ALiveRunIsTakenUpByNoSecondWriter`).
  w.reset();  // the process stops: no end

  Result<std::shared_ptr<runWriter>> r = resumeRun(f.dir, "r1", f.Options());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  std::shared_ptr<runWriter> rw = *r;
  EXPECT_TRUE(rw->restoring());
  EXPECT_TRUE(rw->hasReplaySteps());
  // A mismatch does not consume the step: the next call with the right key still gets it.
  EXPECT_EQ(rw->nextLLM("other").error().Text(), "runjournal: model replay mismatch");
  Result<std::optional<llmRecord>> l = rw->nextLLM("k1");
  ASSERT_TRUE(l.has_value() && l->has_value());
  EXPECT_EQ((*l)->Index, 1);
  EXPECT_EQ(rw->nextLLM("k1").error().Text(), "runjournal: model replay mismatch")
      << "a tool step is next";
  EXPECT_EQ(rw->nextToolIndex(), 1);
  Result<std::optional<toolRecord>> t = rw->nextTool(*begin.ToolBegin);
  ASSERT_TRUE(t.has_value() && t->has_value());
  EXPECT_EQ((*t)->State.Calls, 1);
  EXPECT_FALSE(rw->hasReplaySteps());
  // The tape is used up: calls go live, numbered after the replayed ones.
  Result<std::optional<llmRecord>> live = rw->nextLLM("k2");
  ASSERT_TRUE(live.has_value());
  EXPECT_FALSE(live->has_value());
  EXPECT_EQ(rw->nextLLMIndex(), 2);
  EXPECT_EQ(rw->nextToolIndex(), 2);

  // "other" is refused while the recorded message is pending and does not consume it. The same
  // text at a later time then matches, and only after that is "other" appended as a new "message".
  AgentMessage other = TextMessage(llm::Role::Assistant, "no");
  EXPECT_EQ(rw->recordMessage(other, &replayed).Text(), "runjournal: message replay mismatch");
  EXPECT_TRUE(replayed);
  AgentMessage sameLater = m;
  sameLater.Time = f.t0 + std::chrono::hours(1);
  EXPECT_FALSE(rw->recordMessage(sameLater, &replayed)) << "times do not count";
  EXPECT_TRUE(replayed);
  EXPECT_FALSE(rw->recordMessage(other, &replayed));
  EXPECT_FALSE(replayed) << "past the recording, messages are written";

  // `abortRestore` keeps only the first error but calls the cancel function on every call, each
  // time with its own error. Later cursor calls return the kept one.
  Error cancelledWith;
  rw->setRestoreCancel([&](const Error& e) { cancelledWith = e; });
  rw->abortRestore(qv::New("first"));
  rw->abortRestore(qv::New("second"));
  EXPECT_EQ(rw->restoreFailure().Text(), "first");
  EXPECT_EQ(cancelledWith.Text(), "second") << "each abort cancels the run";
  EXPECT_EQ(rw->nextLLM("k3").error().Text(), "first");
  EXPECT_FALSE(rw->close(StatusUnknown, f.t0, "", "first"));

  runRead after = f.Read(f.dir + "/r1.jsonl");
  EXPECT_FALSE(after.Damage) << after.Damage.Text();
  EXPECT_EQ(journaltest::Kinds(after),
            (std::vector<std::string>{"start", "llm", "tool_begin", "tool", "message", "message",
                                      "end"}));
  // A run whose file ends with an "end" record is never resumed.
  EXPECT_EQ(resumeRun(f.dir, "r1").error().Text(), "runjournal: run already ended");
}

// The fixture's writer for "r1" is dropped at once, so the lock is free. The cut line, written
// with no newline, is damage, and a damaged run is refused.
TEST(JournalWriter, ResumeRefusals) {
  writerFixture f;
  f.Create("r1");
  std::string path = f.dir + "/r1.jsonl";
  std::ofstream(path, std::ios::app) << R"({"version":1,"seq":2,"kind":"unsa)";
  EXPECT_EQ(resumeRun(f.dir, "r1").error().Text(), "runjournal: truncated or oversized line");
  // The id is rejected before any file is opened, so "../" cannot reach outside the runs folder.
  EXPECT_EQ(resumeRun(f.dir, "../r1").error().Text(), "runjournal: invalid id");
  f.Create("r2");
  // The file is now named "r3" while its start record names "r2". The check of identity against
  // the file name refuses it.
  ASSERT_EQ(::rename((f.dir + "/r2.jsonl").c_str(), (f.dir + "/r3.jsonl").c_str()), 0);
  EXPECT_EQ(resumeRun(f.dir, "r3").error().Text(), "runjournal: invalid run identity");
}

TEST(JournalWriter, ScanJudgesEveryFile) {
  writerFixture f;
  qv::Time now = f.t0 + std::chrono::hours(1);
  // A folder that does not exist yields an empty list, not an error.
  Result<std::vector<runHeader>> none = scanRuns(f.tmp.Join("missing"), now);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // The writers for "a" and "b" are still held while the scan reads their files; the scan takes no
  // lock.
  std::shared_ptr<runWriter> a = f.Create("a");
  a->recordLLM(llmRecord{1, "k", {}, "{}"});  // interrupted, resumable
  std::shared_ptr<runWriter> b = f.Create("b");
  journalRecord task;
  task.Kind = std::string(RecordTask);
  task.OutputFile = "/x/b.log";
  ASSERT_FALSE(b->appendRecord(task));
  ASSERT_FALSE(b->close(StatusUnknown, f.t0, "", "lost"));
  // The returned writers are dropped at once, leaving each file with only its start line.
  f.Create("c");  // interrupted with no model call
  f.Create("d");
  ASSERT_EQ(::rename((f.dir + "/d.jsonl").c_str(), (f.dir + "/e.jsonl").c_str()), 0);
  // A zero-byte ".jsonl" file still counts as a run and gets a header without a start. "notes.txt"
  // is skipped because only ".jsonl" files are listed, which leaves five entries.
  std::ofstream(f.dir + "/empty.jsonl");
  std::ofstream(f.dir + "/notes.txt") << "x";

  Result<std::vector<runHeader>> hs = scanRuns(f.dir, now);
  ASSERT_TRUE(hs.has_value()) << hs.error().Text();
  std::map<std::string, const runHeader*> byName;
  // Keyed by the file name after the last slash.
  for (const runHeader& h : *hs) byName[h.Path.substr(h.Path.rfind('/') + 1)] = &h;
  ASSERT_EQ(byName.size(), 5u) << "other files are ignored";
  EXPECT_EQ(hs->front().Path, f.dir + "/empty.jsonl") << "a header without start comes first";
  EXPECT_EQ(byName["empty.jsonl"]->Reason, "runjournal: unreadable start in empty.jsonl");
  EXPECT_FALSE(byName["a.jsonl"]->Unknown) << byName["a.jsonl"]->Reason;
  EXPECT_TRUE(byName["a.jsonl"]->Start.Prompts.empty()) << "no histories in a header";
  // "b" ended with status unknown, so its header is Unknown, its reason is the end's error text,
  // and its output files come from its "task" records.
  EXPECT_TRUE(byName["b.jsonl"]->Unknown);
  EXPECT_EQ(byName["b.jsonl"]->Reason, "lost");
  EXPECT_EQ(byName["b.jsonl"]->OutputFiles, std::vector<std::string>{"/x/b.log"});
  EXPECT_EQ(byName["c.jsonl"]->Reason, "runjournal: no completed model call or unfinished tool");
  EXPECT_EQ(byName["e.jsonl"]->Reason, "runjournal: no completed model call or unfinished tool")
      << "a later check replaces the identity reason";
  EXPECT_TRUE(byName["e.jsonl"]->Unknown);
}

// Every run starts at `t0`; only the end times differ. "recent" ended six days before `now`, which
// this test expects to be inside the keep.
TEST(JournalWriter, SweepRemovesOnlyRunsThatEndedPastTheirKeepWithTheirOutputs) {
  writerFixture f;
  std::string tasks = f.tmp.Join("tasks");
  ASSERT_FALSE(EnsureDir(tasks));
  qv::Time now = f.t0 + journalKeep + std::chrono::hours(48);
  const qv::Time longAgo = now - journalKeep - std::chrono::hours(1);
  std::vector<std::shared_ptr<runWriter>> live;
  auto run = [&](std::string id, std::optional<qv::Time> endedAt, bool keepWriting = false) {
    std::shared_ptr<runWriter> w = f.Create(id);
    std::string out = tasks + "/" + id + ".log";
    std::ofstream(out) << "output";
    journalRecord task;
    task.Kind = std::string(RecordTask);
    task.OutputFile = out;
    EXPECT_FALSE(w->appendRecord(task));
    if (endedAt) {
      EXPECT_FALSE(w->close(StatusCompleted, *endedAt, "", ""));
    }
    if (keepWriting) live.push_back(w);
    return f.dir + "/" + id + ".jsonl";
  };
  // Reads at most 1 MiB (`1 << 20`), which is enough for these small files, then truncates the
  // file and writes back the edited text.
  auto rewrite = [](const std::string& path, const std::function<std::string(std::string)>& edit) {
    std::string data = *ReadFile(path, 1 << 20);
    std::ofstream(path, std::ios::trunc | std::ios::binary) << edit(data);
  };
  run("old", now - journalKeep - std::chrono::seconds(1));
  run("recent", now - std::chrono::hours(6 * 24));
  run("active", now - journalKeep * 2);
  // Started before the keep, without an end: a kill ended its process.
  run("open", std::nullopt);
  // Ended before the keep, but a kill cut its end line in half.
  rewrite(run("torn", longAgo), [](std::string d) { return d.substr(0, d.size() - 20); });
  // Renamed when its journal failed and could not be repaired: no end record.
  const std::string failed = run("failed", std::nullopt);
  // The renamed file no longer ends in ".jsonl", so the sweep does not treat it as a run. Its
  // output file stays.
  ASSERT_EQ(::rename(failed.c_str(), (f.dir + "/failed.unrecorded").c_str()), 0);
  // Ended before the keep, and then a person edited a line in its middle: its reading has damage.
  rewrite(run("edited", longAgo), [](std::string d) {
    const size_t at = d.find(R"("kind":"task")");
    return d.replace(at, 13, R"("kind":"tusk")");
  });
  // Without an end, and its writer still goes on.
  run("live", std::nullopt, true);

  std::vector<std::string> removed;
  // Only "old" qualifies: it ended keep + 1 s ago, its id is not active, and its reading is clean.
  // Its task output is removed along with it.
  ASSERT_FALSE(sweepRuns(f.dir, tasks, {"active"}, now, journalKeep, &removed));
  EXPECT_EQ(removed, (std::vector<std::string>{"old"}));
  EXPECT_EQ(testing::ListDir(f.dir),
            (std::vector<std::string>{"active.jsonl", "edited.jsonl", "failed.unrecorded",
                                      "live.jsonl", "open.jsonl", "recent.jsonl", "torn.jsonl"}));
  EXPECT_EQ(testing::ListDir(tasks),
            (std::vector<std::string>{"active.log", "edited.log", "failed.log", "live.log",
                                      "open.log", "recent.log", "torn.log"}));
}

// The lock is checked before the file is read. While `w` holds the file, the refusal is "in use"
// even though the file already has a cut line; once `w` is dropped, the damage is what refuses it.
TEST(JournalWriter, ALiveRunIsTakenUpByNoSecondWriter) {
  writerFixture f;
  std::shared_ptr<runWriter> w = f.Create("r1");
  std::ofstream(f.dir + "/r1.jsonl", std::ios::app) << R"({"version":1,"seq":2,"ki)";
  EXPECT_EQ(resumeRun(f.dir, "r1").error().Text(), "runjournal: run in use");
  w.reset();
  EXPECT_EQ(resumeRun(f.dir, "r1").error().Text(), "runjournal: truncated or oversized line")
      << "a run whose last line a kill cut is never taken up";
}

// The size limit is held only for the one append, so the later repair can write again.
TEST(JournalWriter, AShortWriteBreaksTheWriter) {
  writerFixture f;
  std::shared_ptr<runWriter> w = f.Create("r1");
  journalRecord big;
  big.Kind = std::string(RecordUnsafe);
  big.Reason = std::string(100000, 'x');
  Error err;
  {
    // The file may grow by a little more than half the line: the one write takes part of it.
    struct stat st {};
    ASSERT_EQ(::stat((f.dir + "/r1.jsonl").c_str(), &st), 0);
    testing::FileSizeLimit limit(st.st_size + 50000);
    err = w->appendRecord(big);
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "runjournal: short write");
  EXPECT_EQ(f.reports, std::vector<std::string>{err.Text()});
  EXPECT_EQ(w->appendRecord(unsafe("later")).Text(), err.Text()) << "the writer stays broken";
  // The run ends "unrecorded" with that reason, without the part of the line that got in.
  Error closed = w->close(StatusCompleted, f.t0, "", "");
  EXPECT_TRUE(closed);
  runRead r = f.Read(f.dir + "/r1.jsonl");
  EXPECT_FALSE(r.Damage);
  ASSERT_EQ(r.Records.size(), 2u);
  EXPECT_EQ(r.Records[1].End->Status, StatusUnrecorded);
  EXPECT_EQ(r.Records[1].End->Error, err.Text());
}

// Uses an on-disk temporary folder, because the cases depend on symbolic links.
TEST(JournalWriter, OutputRemovalStaysInsideTheTaskFolder) {
  testing::TempDir tmp;
  std::string tasks = tmp.Join("tasks");
  std::string outside = tmp.Join("outside");
  ASSERT_FALSE(EnsureDir(tasks));
  ASSERT_FALSE(EnsureDir(outside));
  std::ofstream(outside + "/keep.txt") << "x";
  ASSERT_EQ(::symlink((outside + "/keep.txt").c_str(), (tasks + "/link.log").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (tasks + "/sub").c_str()), 0);

  struct Case {
    const char* name;
    std::string path;
    std::string err;
  };
  // Paths are judged by where they really lie. A route through the linked "sub" folder or through
  // ".." ends outside and is refused. A missing folder gives no error, and "link.log" is removed
  // as a link while its target stays.
  const Case cases[] = {
      {"outside", outside + "/keep.txt", "runjournal: output outside task directory"},
      {"through a linked folder", tasks + "/sub/keep.txt",
       "runjournal: output outside task directory"},
      {"climbing out", tasks + "/../outside/keep.txt", "runjournal: output outside task directory"},
      {"the folder itself", tasks, "runjournal: output outside task directory"},
      {"missing folder", tasks + "/nothing/x.log", ""},
      {"a link inside goes, not its target", tasks + "/link.log", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = removeRunOutput(tasks, c.path);
    // An empty text stands for success.
    EXPECT_EQ(err ? err.Text() : "", c.err);
  }
  EXPECT_EQ(testing::ListDir(outside), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(testing::ListDir(tasks), std::vector<std::string>{"sub"});
  // An empty task folder is refused before any path is looked at.
  EXPECT_EQ(removeRunOutput("", tasks + "/x").Text(), "runjournal: task directory missing");
}

TEST(JournalWriter, TheWriterTravelsInTheRunContext) {
  writerFixture f;
  EXPECT_EQ(runFrom(Background()), nullptr);
  std::shared_ptr<runWriter> w = f.Create();
  Context ctx = withRun(Background(), w);
  // A child made by `WithCancel` still yields the writer, so the lookup goes through parent
  // contexts.
  auto [child, cancel] = WithCancel(ctx);
  EXPECT_EQ(runFrom(child), w);
  cancel();
}

}  // namespace
}  // namespace qv::agentcore
