// The conversation runtime's side of the run journal: the policy fingerprint, the journal of
// each new conversation run, the journalling of its messages, the tool state the journal's
// tool steps record and restore, the end of a journalled run and the sweep of old journals.

#include <algorithm>

#include "internal/agentcore/journal_tools.h"
#include "internal/agentcore/journal_writer.h"
#include "internal/agentcore/runtime.h"
#include "internal/agentcore/task_lane.h"
#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/llm/json_text.h"
#include "internal/llm/wire.h"
#include "internal/security/digest.h"

namespace qv::agentcore {

// Serialises the system blocks, the tools sorted by name with canonicalised schemas, the three
// limits and the policy ID into one JSON object and returns its SHA-256 hex. Sorting makes tool
// order irrelevant: tools given as b, a hash the same as a, b. The policy ID is required, so an
// unset one never yields a key.
Result<std::string> policyFingerprint(const std::vector<llm::Block>& system,
                                      std::vector<policyTool> tools, int64_t maxTurns,
                                      int64_t maxCalls, int64_t compactAt,
                                      std::string_view appPolicy) {
  if (appPolicy.empty()) return qv::New("runjournal: policy identity required");
  std::sort(tools.begin(), tools.end(),
            [](const policyTool& a, const policyTool& b) { return a.Name < b.Name; });
  Result<std::string> blocks = llm::EncodeBlocks(system);
  if (!blocks) return blocks.error();
  std::string out;
  llm::JSONOut w(&out);
  w.BeginObject().Key("System").Raw(*blocks).Key("Tools").BeginArray();
  for (const policyTool& t : tools) {
    w.BeginObject().Key("Name").String(t.Name).Key("Schema");
    // A blank or whitespace-only schema is written as null, so both give the same fingerprint.
    if (TrimSpace(t.Schema).empty()) {
      w.Null();
    } else {
      // A schema is a map: its members in sorted order.
      Result<std::string> schema = canonicalArgs(t.Schema);
      if (!schema) return schema.error();
      w.Raw(*schema);
    }
    w.EndObject();
  }
  w.EndArray().Key("MaxTurns").Int(maxTurns).Key("MaxCalls").Int(maxCalls);
  w.Key("CompactAt").Int(compactAt).Key("AppPolicy").String(appPolicy).EndObject();
  return security::sha256Hex(out);
}

// Returns empty when no policy ID is configured, or after reporting a fingerprint failure. An
// empty key never matches in prepareResume, so such a run can be journalled but never resumed.
std::string Runtime::journalPolicyKey() {
  if (journalPolicyID_.empty()) return std::string();
  AgentConfig ac = agent_->Config();
  std::vector<policyTool> tools;
  for (const AgentTool& t : ac.Tools) tools.push_back(policyTool{t.Name, t.Parameters});
  Result<std::string> key = policyFingerprint(ac.System, std::move(tools), maxTurns_,
                                              journalMaxToolCalls_, ac.CompactAt, journalPolicyID_);
  if (!key) {
    reportJournal(key.error());
    return std::string();
  }
  return *key;
}

// A null error or a missing hook is ignored, so callers can pass any result straight through.
void Runtime::reportJournal(const Error& err) {
  if (err && onJournalError_) onJournalError_(err);
}

// Unless always is set, an ask made within journalSweepEvery of the last accepted ask is dropped;
// the very first ask is always accepted. sweepAskedAt_ only moves on accepted asks. For example,
// after an accepted ask at T, an ask at T+1m is dropped, and the next one is accepted only once
// journalSweepEvery has passed since T.
void Runtime::sweepJournals(bool always) {
  if (runsDir_.empty()) return;
  const qv::Time at = now();
  {
    std::lock_guard<std::mutex> lock(sweepMu_);
    if (!always && sweepsAsked_ > 0 && at - sweepAskedAt_ < journalSweepEvery) return;
    ++sweepsAsked_;
    sweepAskedAt_ = at;
  }
  // Notifying after the lock is released wakes the sweeper thread without making it wait on
  // sweepMu_ at once.
  sweepCv_.notify_all();
}

// Waits until more sweeps were asked for than done; wait returns false only when a stop was
// requested while none is pending, and the loop then ends. Asks that arrive during a sweep raise
// sweepsAsked_ past the captured value, so they cause one more pass; several asks made before a
// pass share that pass.
void Runtime::sweeperLoop(std::stop_token stop) {
  for (;;) {
    uint64_t asked = 0;
    {
      std::unique_lock<std::mutex> lock(sweepMu_);
      if (!sweepCv_.wait(lock, stop, [this] { return sweepsAsked_ > sweepsDone_; })) return;
      asked = sweepsAsked_;
    }
    sweepOnce(stop);
    {
      std::lock_guard<std::mutex> lock(sweepMu_);
      sweepsDone_ = asked;
    }
    // Wakes waitForSweeps, which waits on the same condition variable.
    sweepCv_.notify_all();
  }
}

// Waits for every sweep asked for up to this call, not for later ones, or until sweepStopped_ is
// set.
void Runtime::waitForSweeps() {
  std::unique_lock<std::mutex> lock(sweepMu_);
  const uint64_t target = sweepsAsked_;
  sweepCv_.wait(lock, [&] { return sweepsDone_ >= target || sweepStopped_; });
}

// The hook is copied under the lock and called outside it, so a slow hook never holds sweepMu_
// against sweepJournals or waitForSweeps.
void Runtime::sweepOnce(std::stop_token stop) {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(sweepMu_);
    hook = sweepHook_;
  }
  if (hook) hook();
  std::shared_ptr<taskLane> tasks = lane();
  std::set<std::string> active;
  // Runs the task lane still has active are passed to sweepRuns, which keeps their journals.
  if (tasks) active = tasks->activeRunIDs();
  std::vector<std::string> removed;
  // A sweep failure is only reported; the loop keeps serving later asks.
  reportJournal(sweepRuns(runsDir_, taskDir_, active, now(), journalKeep, &removed, stop));
  // The archived tasks whose journals went must go from the list too.
  if (tasks && !removed.empty()) tasks->forgetArchived(removed);
}

// A new run with the user's words gets a journal; a continuation of queued input does not,
// and no journal failure ever fails the turn.
Error Runtime::prepareJournal(const runOrder& order, std::shared_ptr<runWriter>* w,
                              std::vector<AgentMessage>* prompts, size_t* persisted) {
  *w = nullptr;
  *prompts = order.Prompts;
  *persisted = 0;
  // Resume errors are returned, unlike the failures of a new journal below, which are only
  // reported.
  if (!order.ResumeID.empty()) return prepareResume(order, w, prompts, persisted);
  // No runs folder, a pending continuation, or empty input means no journal. Blank input such as "
  // " is not empty here, so it reaches createRun, is refused there and becomes a report.
  if (runsDir_.empty() || order.Pending || order.Input.empty()) return nullptr;
  qv::Time started = now();
  Result<std::string> id = newRunID(started);
  if (!id) {
    reportJournal(id.error());
    return nullptr;
  }
  runStart start;
  start.ID = *id;
  start.Lane = std::string(LaneTalk);
  start.StartedAt = started;
  start.Input = order.Input;
  start.BaseHistory = agent_->History();
  start.Prompts = order.Prompts;
  // May be empty, in which case the run can be journalled but not resumed later.
  start.PolicyKey = journalPolicyKey();
  runOptions opts;
  opts.Report = [this](const Error& err) { reportJournal(err); };
  opts.Clock = clock_;
  Result<std::shared_ptr<runWriter>> created = createRun(runsDir_, start, std::move(opts));
  // The turn continues without a journal; *w stays null.
  if (!created) {
    reportJournal(created.error());
    return nullptr;
  }
  *w = std::move(*created);
  return nullptr;
}

// Every finished message of a conversation run goes to the run's journal, then to the
// conversation record (unless a resumed run's record holds it already).
Error Runtime::journalMessage(const AgentMessage& m) {
  // The writer, the restore flag and the prompt count are read together under mu_; the journal is
  // written outside the lock.
  std::shared_ptr<runWriter> w;
  bool restoring = false;
  int64_t promptsLeft = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    w = run_;
    restoring = restoring_;
    promptsLeft = journalPromptN_;
    // journalPromptN_ counts the order's prompts still expected; promptsLeft is the value before
    // this message takes one.
    if (journalPromptN_ > 0) --journalPromptN_;
  }
  if (w) {
    // Input that joined after the prompts is not something a replay could bring back.
    if (promptsLeft <= 0 && m.Role == llm::Role::User && m.Kind != KindResume) {
      w->markUnsafe(UnsafeFollowUp);
    }
    bool replayed = false;
    Error err = w->recordMessage(m, &replayed);
    // An error while the message was answered from the journal means the replay diverged; the
    // restore is aborted and the turn fails. A record error for a live message does not fail the
    // turn.
    if (replayed && err) {
      w->abortRestore(err);
      return err;
    }
    // While restoring, the first restorePersisted_ messages other than sensory notes are already
    // in the conversation record, so they are not appended again. For example, with
    // restorePersisted_ = 2 the first two such messages return here and the third is appended.
    // Sensory notes are left out of the count because restoreHistoryPlan drops them.
    if (restoring && m.Kind != KindSenseAttention) {
      std::lock_guard<std::mutex> lock(mu_);
      if (restorePersisted_ >= ++restoreSeen_) return nullptr;
    }
  }
  appendToLine(m);
  return nullptr;
}

std::shared_ptr<runWriter> Runtime::currentRun() {
  std::lock_guard<std::mutex> lock(mu_);
  return run_;
}

// The flags live under mu_ and the call count in an atomic, so Snapshot and Restore each read or
// write the flags under the lock and the counter on its own.
journalToolHooks Runtime::journalHooks() {
  journalToolHooks h;
  h.Snapshot = [this] {
    toolState s;
    {
      std::lock_guard<std::mutex> lock(mu_);
      s.Unknown = unknown_;
      s.Limit = limitHit_;
    }
    s.Calls = toolCalls_->load();
    return s;
  };
  h.Restore = [this](const toolState& s) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      unknown_ = s.Unknown;
      limitHit_ = s.Limit;
    }
    toolCalls_->store(s.Calls);
  };
  return h;
}

// The status starts as failed or completed from result. A cancel appends a cancel record and sets
// canceled; otherwise a set unknown_ flag gives unknown. A kept restore failure then overrides all
// of them: a cancelled run whose restore failed ends unknown with the failure's text, although its
// cancel record is still written.
void Runtime::closeJournal(runWriter& w, const Error& result, bool cancelled) {
  std::string_view status = result ? StatusFailed : StatusCompleted;
  std::string errText = result ? result.Text() : std::string();
  bool unknown = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    unknown = unknown_;
  }
  if (cancelled) {
    journalRecord r;
    r.Kind = std::string(RecordCancel);
    r.Reason = std::string(CancelRun);
    w.appendRecord(std::move(r));
    status = StatusCanceled;
  } else if (unknown) {
    status = StatusUnknown;
  }
  if (Error failed = w.restoreFailure()) {
    status = StatusUnknown;
    errText = failed.Text();
  }
  w.close(status, now(), "", errText);
}

// Sensory notes are dropped from all three lists. The record must then be the base history
// followed by a prefix of the run's messages, and the prefix length is returned. For example, with
// base a,b and run c..g, a record of a,b,c,d gives 2. The parameters are taken by value so that
// filtering does not touch the caller's lists.
Result<size_t> restoreHistoryPlan(std::vector<AgentMessage> base, std::vector<AgentMessage> run,
                                  std::vector<AgentMessage> record) {
  base = WithoutKind(std::move(base), KindSenseAttention);
  run = WithoutKind(std::move(run), KindSenseAttention);
  record = WithoutKind(std::move(record), KindSenseAttention);
  // The short-circuit ensures record.size() >= base.size() before the subtraction, so it cannot
  // wrap. The second test refuses a record with more run messages than the run holds.
  if (record.size() < base.size() || record.size() - base.size() > run.size()) {
    return qv::New("runjournal: conversation history no longer matches run");
  }
  for (size_t i = 0; i < base.size(); ++i) {
    if (!sameJournalMessage(record[i], base[i])) return qv::New("runjournal: changed base history");
  }
  size_t n = record.size() - base.size();
  for (size_t i = 0; i < n; ++i) {
    if (!sameJournalMessage(record[base.size() + i], run[i])) {
      return qv::New("runjournal: changed run history");
    }
  }
  return n;
}

Error Runtime::prepareResume(const runOrder& order, std::shared_ptr<runWriter>* w,
                             std::vector<AgentMessage>* prompts, size_t* persisted) {
  // Errors up to resumeRun are returned as they are, since no writer exists yet to abort.
  std::string path = runsDir_ + "/" + order.ResumeID + std::string(journalExt);
  Result<runRead> read = readRun(path);
  if (!read) return read.error();
  if (Error err = canResume(*read, now())) return err;
  runOptions opts;
  opts.Report = [this](const Error& err) { reportJournal(err); };
  opts.Clock = clock_;
  Result<std::shared_ptr<runWriter>> resumed = resumeRun(runsDir_, order.ResumeID, opts);
  if (!resumed) return resumed.error();
  *w = *resumed;
  runWriter& writer = **resumed;
  // From here on a failure ends the run "unknown".
  auto fail = [&writer](Error err) {
    writer.abortRestore(err);
    return err;
  };
  // The history check below reads thread_->Messages(), so recovery without a thread store is
  // refused.
  if (!thread_) return fail(qv::New("runjournal: conversation recovery requires a thread store"));
  std::string key = journalPolicyKey();
  // An empty key counts as a changed policy as well.
  if (key.empty() || key != writer.start().PolicyKey) {
    return fail(qv::New("runjournal: changed conversation policy"));
  }
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Queued steering and follow-ups are taken only to check for them and are handed back at once
    // under the same lock, so no queued input is lost.
    std::vector<AgentMessage> steering = agent_->TakeSteering();
    std::vector<AgentMessage> followUps = agent_->TakeFollowUps();
    queued = !steering.empty() || !followUps.empty();
    if (!steering.empty()) agent_->Steer(std::move(steering));
    if (!followUps.empty()) agent_->FollowUp(std::move(followUps));
  }
  if (queued) return fail(qv::New("runjournal: new input queued before recovery"));
  Result<size_t> plan = restoreHistoryPlan(writer.start().BaseHistory, writer.recordedMessages(),
                                           thread_->Messages());
  if (!plan) return fail(plan.error());
  *prompts = writer.start().Prompts;
  *persisted = *plan;
  return nullptr;
}

Error Runtime::RestoreRuns(const Context& ctx) {
  // call_once makes every later call return the first call's result without scanning again.
  std::call_once(restoreOnce_, [&] { restoreResult_ = restoreRuns(ctx); });
  return restoreResult_;
}

Error Runtime::restoreRuns(const Context& ctx) {
  bool suppressed = false;
  Context batch;
  CancelFunc cancel;
  auto done = std::make_shared<qv::Event>();
  {
    // The closed check, the suppression flag and the publication of the batch's cancel function
    // and done event happen under one lock, so the batch is either refused or visible through
    // restoreCancel_.
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return qv::New("runjournal: runtime closed");
    suppressed = restoreSuppressed_;
    std::tie(batch, cancel) = WithCancel(ctx);
    restoreCancel_ = cancel;
    restoreDone_ = done;
  }
  // Runs on every return below: it cancels the batch, clears restoreCancel_ and sets the done
  // event.
  struct endBatch {
    Runtime* rt;
    CancelFunc cancel;
    std::shared_ptr<qv::Event> done;
    ~endBatch() {
      cancel();
      {
        std::lock_guard<std::mutex> lock(rt->mu_);
        rt->restoreCancel_ = nullptr;
      }
      done->Set();
    }
  } end{this, cancel, done};

  // Without a runs folder there is nothing to restore, though the batch is still ended by
  // endBatch.
  if (runsDir_.empty()) return nullptr;
  // The sweep of the runtime's start goes first, so that no run it removes is listed as an
  // archived task.
  waitForSweeps();
  Result<std::vector<runHeader>> headers = scanRuns(runsDir_, now());
  if (!headers) return headers.error();
  std::shared_ptr<taskLane> tasks = lane();
  // Headers reach the task lane even when restores are suppressed, so archived tasks are still
  // listed.
  if (tasks) tasks->loadJournalHeaders(*headers);
  if (suppressed) return nullptr;
  std::vector<Error> failures;
  // Events of resumed conversation runs are discarded; no caller is waiting for them.
  EventSink drop = [](const Event&) -> Error { return nullptr; };
  for (const runHeader& h : *headers) {
    if (Error err = batch.Err()) return err;
    // A header marked unknown is reported again at every recovery while it has no end record, and
    // it is never resumed.
    if (h.Unknown) {
      if (!h.End && !h.Reason.empty()) reportJournal(qv::New(h.Reason));
      continue;
    }
    if (h.End) continue;
    Error err;
    // Task runs go to the task lane and conversation runs to runAgent with a ResumeID, which goes
    // through prepareResume; any other lane is skipped.
    if (h.Start.Lane == LaneTask) {
      if (!tasks) continue;
      err = tasks->resumeOne(batch, h);
    } else if (h.Start.Lane == LaneTalk) {
      runOrder order;
      order.ResumeID = h.Start.ID;
      err = runAgent(batch, order, drop);
    } else {
      continue;
    }
    // A cancelled batch stops the loop with its own error, not a per-run failure.
    if (Error stopped = batch.Err()) return stopped;
    // Each failure is wrapped with the run's ID and the loop goes on to the next run; Join returns
    // them all together.
    if (err) failures.push_back(Errorf("runjournal: restore %s: %w", h.Start.ID, err));
  }
  return Join(failures);
}

}  // namespace qv::agentcore
