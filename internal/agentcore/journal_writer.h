#pragma once
// The owner of run journal files: `createRun` makes a run's file and `runWriter` appends its
// records, one synced line at a time; `resumeRun` reopens an interrupted run, and the same
// writer then hands the recorded model steps, tool steps and messages back in order (the replay
// cursor) until the recording is used up and the run goes on live; `close` writes the end, or
// repairs a file whose journal failed so that it ends "unrecorded". `scanRuns` lists the run
// folder, and `sweepRuns` removes runs that ended long ago with their task output files. A run
// file is never repaired after a crash: a cut last line is damage, and such a run is neither
// resumed nor swept, and is reported at every recovery while its file stays.
//
// A writer holds its file locked (flock) from creating or reopening it until it closes it, so a
// run is written by one writer at a time, and the sweep never touches a live run.
//
// A run's writer travels in the run's context (`withRun`, `runFrom`); code that journals finds
// it there, and a run without one is simply not journalled. A journal failure never fails the
// run: the writer reports it once and is broken from then on.
//
// Threads: every writer operation may be called from any thread; one lock (`mu_`) guards the
// writer's fields and is held across the file writes, so records of one run are written one at
// a time in "seq" order. The reporter and the restore-cancel function are called with no lock
// held. `readRun`, `scanRuns` and `sweepRuns` take no lock.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentcore/journal_format.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace qv::agentcore {

// Receives journal failures. Absent: one line on the standard error stream.
using journalReporter = std::function<void(const Error& err)>;

// The open journal file. The real one writes to a file descriptor; tests wrap it to fail or to
// stop the process at a chosen point.
class runFile {
 public:
  virtual ~runFile() = default;
  virtual Result<size_t> Write(std::string_view data) = 0;
  virtual Error Sync() = 0;
  virtual Error Close() = 0;
};

struct runOptions {
  journalReporter Report;      // absent: the standard error stream
  qv::Clock* Clock = nullptr;  // the time of an end given none; null: the real clock
  // Wraps the opened file (tests).
  std::function<std::unique_ptr<runFile>(std::unique_ptr<runFile>)> WrapFile;
};

// One recorded step of the tape: a model call or a tool call.
struct replayStep {
  std::optional<llmRecord> LLM;
  std::optional<toolRecord> Tool;
};

class runWriter {
 public:
  runWriter(const runWriter&) = delete;
  runWriter& operator=(const runWriter&) = delete;
  ~runWriter();

  // Appends `r` ("version" and "seq" are set here) as one line, synced.
  Error appendRecord(journalRecord r);
  // Breaks the writer with `err` (the first failure only) and reports it once.
  void fail(const Error& err);
  // Appends an "unsafe" record; its failure was reported already.
  void markUnsafe(std::string_view reason);
  // Ends the run (a zero `end` means now); repairs the file when the journal failed. Only the
  // first call writes; later calls return the same result.
  Error close(std::string_view status, qv::Time end, std::string result, std::string errText);

  // The replay cursor.
  // The recorded body when the next step is this model call (`replayed` true); nothing when
  // the tape is used up; "runjournal: model replay mismatch" or the kept failure otherwise.
  Result<std::optional<llmRecord>> nextLLM(std::string_view key);
  int64_t nextLLMIndex();
  // Appends an "llm" record; an append failure is reported through `fail`.
  void recordLLM(llmRecord body);
  void setLastLLMReplayed(bool replayed);
  bool lastLLMReplayed();
  int64_t nextToolIndex();
  // The recorded tool record when the next step is this call; nothing when the tape is used up
  // (the call goes live); "runjournal: tool replay mismatch" or the kept failure otherwise.
  Result<std::optional<toolRecord>> nextTool(const toolIdentity& id);
  // While recorded messages remain: compares (*replayed true; "runjournal: message replay
  // mismatch" when they differ); afterwards appends a "message" record (*replayed false; the
  // append's failure, which was reported already).
  Error recordMessage(const AgentMessage& m, bool* replayed);
  // Keeps the first replay failure and cancels the run with it.
  void abortRestore(const Error& err);
  Error restoreFailure();
  bool hasReplaySteps();
  // How the run is cancelled when its replay fails; set by the run's owner.
  void setRestoreCancel(std::function<void(const Error&)> cancel);

  std::string path();
  const runStart& start() const { return start_; }
  bool restoring() const { return restoring_; }
  // The recorded messages of a resumed run.
  std::vector<AgentMessage> recordedMessages();

 private:
  friend Result<std::shared_ptr<runWriter>> createRun(const std::string& dir, const runStart& start,
                                                      runOptions opts);
  friend Result<std::shared_ptr<runWriter>> resumeRun(const std::string& dir, const std::string& id,
                                                      runOptions opts);
  friend struct journalTestPeer;
  runWriter() = default;

  Error appendLocked(journalRecord r, std::string_view limitText);
  void report(const Error& err);

  std::mutex mu_;
  std::unique_ptr<runFile> file_;                    // guarded by mu_
  std::string path_;                                 // guarded by mu_
  runStart start_;                                   // set before the writer is shared
  int64_t seq_ = 0;                                  // guarded by mu_
  int64_t size_ = 0;                                 // guarded by mu_
  bool closed_ = false;                              // guarded by mu_
  Error broken_;                                     // guarded by mu_
  Error closeErr_;                                   // guarded by mu_
  journalReporter report_;                           // set before the writer is shared
  qv::Clock* clock_ = nullptr;                       // set before the writer is shared
  std::vector<replayStep> tape_;                     // set before the writer is shared
  size_t nextStep_ = 0;                              // guarded by mu_
  std::vector<AgentMessage> messages_;               // set before the writer is shared
  size_t nextMessage_ = 0;                           // guarded by mu_
  int64_t llmIndex_ = 0;                             // guarded by mu_
  int64_t toolIndex_ = 0;                            // guarded by mu_
  bool lastReplay_ = false;                          // guarded by mu_
  bool restoring_ = false;                           // set before the writer is shared
  Error restoreErr_;                                 // guarded by mu_
  std::function<void(const Error&)> restoreCancel_;  // guarded by mu_
};

// The run's file `dir`/<id>.jsonl, created exclusively (mode 0600, folders 0700) with its
// "start" record, the folder synced.
Result<std::shared_ptr<runWriter>> createRun(const std::string& dir, const runStart& start,
                                             runOptions opts = {});
// Reopens an interrupted run for appending, positioned for replay.
Result<std::shared_ptr<runWriter>> resumeRun(const std::string& dir, const std::string& id,
                                             runOptions opts = {});

// Replaces the last "end" of the file at `path` (if any) by `end` with status as given and its
// result emptied, after the good records; the damage after them is cut away.
Error finishUnrecorded(const std::string& path, const runEnd& end);
Error syncRunDir(const std::string& dir);

// One run as a scan sees it.
struct runHeader {
  runStart Start;  // without histories
  std::string Path;
  std::optional<runEnd> End;
  std::vector<std::string> OutputFiles;
  bool Unknown = false;  // not known to have finished well
  std::string Reason;
};

// The runs of `dir`, oldest start first; a folder that does not exist has none.
Result<std::vector<runHeader>> scanRuns(const std::string& dir, qv::Time now);
// Removes, with their task output files, the runs that ended more than `keep` before `now`;
// never a run without an end, one whose reading has damage, one whose id is active or one whose
// live writer holds it. Runs are chosen by their last line, read from the file's end, and only
// those chosen are read whole; a run file that cannot be read ends the sweep with its error
// before anything is removed. *removed gets the ids of the runs removed, also when a failure
// ended the sweep. A stop asked of `stop` ends the sweep before the next file.
Error sweepRuns(const std::string& dir, const std::string& taskDir,
                const std::set<std::string>& active, qv::Time now, Duration keep,
                std::vector<std::string>* removed, std::stop_token stop = {});
// Removes one task output file, which must lie inside `taskDir`.
Error removeRunOutput(const std::string& taskDir, const std::string& path);

// Whether two messages are the same apart from their times.
bool sameJournalMessage(const AgentMessage& a, const AgentMessage& b);

// The run's context carrying its writer, and the writer a context carries (null: none).
Context withRun(const Context& ctx, std::shared_ptr<runWriter> w);
std::shared_ptr<runWriter> runFrom(const Context& ctx);

}  // namespace qv::agentcore
