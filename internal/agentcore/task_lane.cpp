// The background task lane: starting, running, looking up, listing and stopping tasks, and the
// two ids of each task.

#include "internal/agentcore/task_lane.h"

#include <algorithm>

#include "internal/agentcore/agent.h"
#include "internal/agentcore/journal_writer.h"
#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"

namespace qv::agentcore {
namespace {

// Runs background worker tasks on a taskRuntime and journals each run through a runWriter when a
// runs folder is set. Start builds the run's start record, claims its stable id and opens the
// journal, then startWithID hands work to the runner; work runs on the task's thread, calls
// runTask for the worker, and its end guard writes the end record and frees the claim on every
// return. Each task has a runner id and a stable run id: bind keeps stable_ and reverse_ as a
// two-way map, so lookups accept either id and reports show the stable one. Every map is guarded
// by mu_, and owned_ lets only one task own a run id at a time.
constexpr size_t descriptionRunes = 80;

// What a worker run came to.
struct outcome {
  // The worker run's error, or the context's error when the worker never ran.
  Error err;
  // Copied from unknown_ after the worker run, and read by taskEnd.
  bool unknown = false;
  std::string result;
};

}  // namespace

// Trims before counting, so surrounding spaces cost nothing; a 100-rune instruction becomes its
// first 80 runes plus "…", 81 in all.
std::string taskDescription(std::string_view instruction) {
  std::string_view s = TrimSpace(instruction);
  if (RuneCount(s) <= descriptionRunes) return std::string(s);
  return TruncateRunes(s, descriptionRunes) + "…";
}

// The status is chosen in order: a writer restore failure or `unknown` beats everything, even
// success; then completed needs both no error and a live work context; then a cancel, a deadline
// or a cancelled context gives canceled; anything else is failed. For example, a null err with a
// cancelled context gives canceled.
runEnd taskEnd(const Error& err, const Context& work, runWriter* w, bool unknown,
               std::string result, qv::Time now) {
  runEnd end;
  end.EndedAt = now;
  end.Result = std::move(result);
  end.Error = err ? err.Text() : std::string();
  if ((w != nullptr && w->restoreFailure()) || unknown) {
    end.Status = std::string(StatusUnknown);
  } else if (!err && !work.Err()) {
    end.Status = std::string(StatusCompleted);
  } else if (Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded) || work.Err()) {
    end.Status = std::string(StatusCanceled);
  } else {
    end.Status = std::string(StatusFailed);
  }
  return end;
}

// The runner's end callback captures this lane, which is why the destructor resets tasks_ before
// the maps go.
taskLane::taskLane(taskLaneOptions opts) : opts_(std::move(opts)) {
  tasks_ = std::make_unique<taskRuntime>(
      opts_.TaskDir, [this](const AgentMessage& m) { onEnd(m); }, opts_.Clock);
}

// The runner goes first: it stops and joins the task threads, whose end handling still uses
// the lane's maps.
taskLane::~taskLane() { tasks_.reset(); }

// A blank instruction is refused before an id is made. If journal creation fails with ErrExist,
// another run already holds the id, so the claim is released and the error returned. Any other
// journal failure is only reported, and the task runs unjournalled with a null writer.
Result<TaskInfo> taskLane::Start(const Context& ctx, std::string_view instruction,
                                 const TaskOptions& opts,
                                 std::function<void(const ToolProgress&)> progress) {
  std::string input(TrimSpace(instruction));
  if (input.empty()) return qv::New("agentcore: a task needs an instruction");
  qv::Time now = opts_.Clock != nullptr ? opts_.Clock->Now() : RealClock().Now();
  Result<std::string> id = newRunID(now);
  if (!id) return Errorf("agentcore: task id: %w", id.error());
  if (!claimRun(*id)) return qv::New("runjournal: task id already owned");
  std::string skills = opts_.Skills ? opts_.Skills() : std::string();

  auto start = std::make_shared<runStart>();
  start->ID = *id;
  start->Lane = std::string(LaneTask);
  start->StartedAt = now;
  start->Input = input;
  start->Silent = opts.Silent;
  AgentMessage prompt = TextMessage(llm::Role::User, input);
  prompt.Time = now;
  start->Prompts = {std::move(prompt)};
  start->PolicyKey = opts_.PolicyKey ? opts_.PolicyKey(skills) : std::string();

  std::shared_ptr<runWriter> w;
  if (!opts_.RunsDir.empty()) {
    runOptions ro;
    ro.Report = opts_.ReportJournal;
    ro.Clock = opts_.Clock;
    Result<std::shared_ptr<runWriter>> created = createRun(opts_.RunsDir, *start, std::move(ro));
    if (created) {
      w = std::move(*created);
    } else if (Is(created.error(), ErrExist)) {
      releaseRun(*id);
      return created.error();
    } else if (opts_.ReportJournal) {
      opts_.ReportJournal(created.error());
    }
  }
  startArgs a;
  a.Writer = std::move(w);
  a.Silent = opts.Silent;
  a.Progress = std::move(progress);
  a.Skills = std::move(skills);
  a.Start = std::move(start);
  a.Caller = ctx;
  return startWithID(a);
}

// A resumed start record marked silent keeps the task silent whatever the caller passed. If the
// runner refuses the task, the journal is closed as failed and the steer queue and claim are
// released, so nothing stays held for an id that never ran.
Result<TaskInfo> taskLane::startWithID(const startArgs& a) {
  const std::string& id = a.Start->ID;
  openSteer(id);
  startArgs args = a;
  args.Silent = a.Silent || a.Start->Silent;
  taskRequest request{"subagent", "worker", taskDescription(a.Start->Input), a.Start->Input};
  Result<taskEntry> e = tasks_->Start(
      a.Caller, [this, args](const Context& ctx, taskHandle& h) { return work(args, ctx, h); },
      request);
  if (!e) {
    if (a.Writer) {
      qv::Time now = opts_.Clock != nullptr ? opts_.Clock->Now() : RealClock().Now();
      a.Writer->close(StatusFailed, now, "", e.error().Text());
    }
    dropSteer(id);
    releaseRun(id);
    return e.error();
  }
  bind(e->ID, id);
  return infoOf(*e);
}

// The endStep guard below runs on every return. It appends a cancel record when the status is
// canceled, closes the journal, drops the caller registration, cancels workCtx and releases the
// claim.
Error taskLane::work(const startArgs& a, const Context& taskCtx, taskHandle& task) {
  const std::string& stableID = a.Start->ID;
  bind(task.ID(), stableID);
  markSilent(task.ID(), a.Silent);
  Context ctx = taskCtx;
  if (a.Writer) {
    ctx = withRun(ctx, a.Writer);
    recordOutput(*a.Writer, task);
    // A resumed run keeps its journalled start time instead of the time the runner restarted it.
    if (a.Writer->restoring()) {
      qv::Time at = a.Start->StartedAt;
      task.Update([at](taskEntry& e) { e.StartedAt = at; });
    }
  }
  auto [workCtx, cancel] = WithCancel(ctx);
  // A failure while restoring the journal cancels the work, so the worker stops.
  if (a.Writer) a.Writer->setRestoreCancel([cancel = cancel](const Error&) { cancel(); });

  outcome out;
  Context::Registration caller;
  struct endStep {
    taskLane* lane;
    const startArgs& a;
    const Context& work;
    CancelFunc cancel;
    outcome& out;
    Context::Registration& caller;
    ~endStep() {
      if (a.Writer) {
        qv::Time now = lane->opts_.Clock != nullptr ? lane->opts_.Clock->Now() : RealClock().Now();
        runEnd end = taskEnd(out.err, work, a.Writer.get(), out.unknown, out.result, now);
        if (end.Status == StatusCanceled) {
          journalRecord r;
          r.Kind = std::string(RecordCancel);
          r.Reason = std::string(CancelTask);
          a.Writer->appendRecord(std::move(r));
        }
        a.Writer->close(end.Status, end.EndedAt, end.Result, end.Error);
      }
      caller.Release();
      cancel();
      lane->releaseRun(a.Start->ID);
    }
  } end{this, a, workCtx, cancel, out, caller};

  // For a resumption, the end of the recovery's context stops the task. A context that has already
  // ended fails the task at once.
  const bool resuming = a.Writer && a.Writer->restoring();
  if (resuming) {
    if (Error err = a.Caller.Err()) {
      out.err = err;
      return err;
    }
    // The end of the recovery that resumed the task stops it, as a stop by the user would.
    caller = a.Caller.OnDone([this, id = task.ID(), cancel = cancel] {
      tasks_->Stop(id);
      cancel();
    });
  }
  // A context cancelled before the worker is built ends the task without calling Build.
  if (Error err = workCtx.Err()) {
    out.err = err;
    return err;
  }
  if (resuming && opts_.OnResumed) {
    if (std::optional<TaskInfo> t = Get(stableID)) opts_.OnResumed(*t);
  }
  out.err = runTask(a, workCtx, task, &out.result);
  out.unknown = isUnknown(task.ID());
  return out.err;
}

// The relay puts the stable id into progress reports and mutes them while journalled steps are
// replayed. After the run, the result is the trimmed text of the last assistant message. Errors
// take precedence in this order: journal restore failure, unconfirmed outcome, tool-call limit,
// then the agent's own error. The last two checks apply only when the agent returned no error.
Error taskLane::runTask(const startArgs& a, const Context& ctx, taskHandle& task,
                        std::string* result) {
  const std::string stableID = a.Start->ID;
  std::shared_ptr<runWriter> w = a.Writer;
  std::function<void(const ToolProgress&)> progress = a.Progress;
  auto relay = [w, progress, stableID](const ToolProgress& p) {
    // The steps a resumption replays were reported when they first ran.
    if (w && w->hasReplaySteps()) return;
    if (progress) progress(ToolProgress{stableID, p.Tool, p.Args});
  };
  Result<workerConfig> wc = opts_.Build ? opts_.Build(ctx, relay, a.Skills)
                                        : Result<workerConfig>(qv::New("agentcore: no worker"));
  if (!wc) {
    closeSteer(stableID);
    return wc.error();
  }
  wc->Config.Steering = steeringSource(stableID, w);
  Agent agent(wc->Config, a.Start->BaseHistory);
  if (wc->OnEvent) agent.Subscribe(wc->OnEvent);
  Error err = agent.Run(ctx, a.Start->Prompts);
  closeSteer(stableID);

  std::vector<AgentMessage> history = agent.History();
  // Searches from the newest message, so only the final assistant answer counts.
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->Role == llm::Role::Assistant) {
      *result = std::string(TrimSpace(MessageText(*it)));
      break;
    }
  }
  // An empty answer leaves the entry's earlier result as it was.
  if (!result->empty()) {
    std::string r = *result;
    task.Update([&r](taskEntry& e) { e.Result = r; });
  }
  if (w) {
    if (Error failed = w->restoreFailure()) {
      markUnknown(task.ID());
      return failed;
    }
  }
  if (!err && wc->Unknown && wc->Unknown()) {
    markUnknown(task.ID());
    return qv::New("the outcome of one operation could not be confirmed");
  }
  if (!err && wc->Limit && wc->Limit()) {
    return qv::New("tool calls in one task exceeded the limit; the task stopped");
  }
  return err;
}

// The output path is read inside Update so the read happens under the runner's own handling of the
// entry. A task without an output file gets no task record.
void taskLane::recordOutput(runWriter& w, taskHandle& task) {
  std::string path;
  task.Update([&path](taskEntry& e) { path = e.OutputFile; });
  if (path.empty()) return;
  journalRecord r;
  r.Kind = std::string(RecordTask);
  r.OutputFile = path;
  w.appendRecord(std::move(r));
}

// withUnknown looks up unknown_ by t.ID while it still holds the runner id, so the stable id may
// replace it only afterwards.
TaskInfo taskLane::infoOf(const taskEntry& e) {
  TaskInfo t;
  t.ID = e.ID;
  t.Status = e.Status;
  t.Description = e.Description;
  t.Result = e.Result;
  t.Error = e.Error;
  t.StartedAt = e.StartedAt;
  t.EndedAt = e.EndedAt;
  t.OutputFile = e.OutputFile;
  withUnknown(&t);
  t.ID = stableOf(e.ID);
  return t;
}

// Either id works: libOf maps a stable id to the runner id, and any other id passes through
// unchanged. A live entry wins over the archive, which is keyed by stable id.
std::optional<TaskInfo> taskLane::Get(std::string_view id) {
  std::string key(TrimSpace(id));
  if (key.empty()) return std::nullopt;
  if (std::optional<taskEntry> e = tasks_->Get(libOf(key))) return infoOf(*e);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = archived_.find(key);
  if (it == archived_.end()) return std::nullopt;
  return it->second;
}

// An archived task is added only when no live task already reports the same stable id. The sort is
// by start time, with ties broken by id.
std::vector<TaskInfo> taskLane::List() {
  std::vector<TaskInfo> out;
  std::set<std::string> seen;
  for (const taskEntry& e : tasks_->List()) {
    out.push_back(infoOf(e));
    seen.insert(out.back().ID);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, t] : archived_) {
      if (!seen.count(id)) out.push_back(t);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const TaskInfo& a, const TaskInfo& b) {
    if (a.StartedAt != b.StartedAt) return a.StartedAt < b.StartedAt;
    return a.ID < b.ID;
  });
  return out;
}

// Only live tasks can be stopped; archived ones give false.
bool taskLane::Stop(std::string_view id) {
  std::string key(TrimSpace(id));
  if (key.empty() || !tasks_) return false;
  return tasks_->Stop(libOf(key));
}

// Stops every task, then waits at most `bound` for their threads to finish.
void taskLane::Close(Duration bound) {
  tasks_->StopAll();
  tasks_->WaitIdle(bound);
}

// Rebinding the same pair only refreshes reverse_. If the stable id was bound to another runner
// id, that old forward entry is erased first, so each stable id maps to one runner id.
void taskLane::bind(const std::string& runtimeID, const std::string& stableID) {
  if (runtimeID.empty() || stableID.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = stable_.find(runtimeID);
  if (it != stable_.end() && it->second == stableID) {
    reverse_[stableID] = runtimeID;
    return;
  }
  auto old = reverse_.find(stableID);
  if (old != reverse_.end() && old->second != runtimeID) stable_.erase(old->second);
  stable_[runtimeID] = stableID;
  reverse_[stableID] = runtimeID;
}

// An unbound id is returned as it is.
std::string taskLane::stableOf(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = stable_.find(id);
  return it != stable_.end() ? it->second : id;
}

std::string taskLane::libOf(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = reverse_.find(id);
  return it != reverse_.end() ? it->second : id;
}

// Unlike libOf, this gives nullopt for an unbound id instead of passing it through.
std::optional<std::string> taskLane::libFor(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = reverse_.find(id);
  if (it == reverse_.end()) return std::nullopt;
  return it->second;
}

// Only true is recorded; a missing entry reads as not silent.
void taskLane::markSilent(const std::string& runtimeID, bool silent) {
  if (!silent) return;
  std::lock_guard<std::mutex> lock(mu_);
  silent_[runtimeID] = true;
}

bool taskLane::isSilent(const std::string& runtimeID) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = silent_.find(runtimeID);
  return it != silent_.end() && it->second;
}

// The steer queue and unread instructions are keyed by stable id. stable_, reverse_ and unknown_
// keep their entries, so ids still map and an unconfirmed outcome is still reported.
void taskLane::forget(const std::string& runtimeID) {
  std::lock_guard<std::mutex> lock(mu_);
  silent_.erase(runtimeID);
  auto it = stable_.find(runtimeID);
  std::string stableID = it != stable_.end() ? it->second : runtimeID;
  steers_.erase(stableID);
  unread_.erase(stableID);
}

void taskLane::markUnknown(const std::string& runtimeID) {
  std::lock_guard<std::mutex> lock(mu_);
  unknown_[runtimeID] = true;
}

bool taskLane::isUnknown(const std::string& runtimeID) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = unknown_.find(runtimeID);
  return it != unknown_.end() && it->second;
}

void taskLane::withUnknown(TaskInfo* t) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = unknown_.find(t->ID);
  t->Unknown = it != unknown_.end() && it->second;
}

// True only for the first claim of an id; a second claim fails until releaseRun.
bool taskLane::claimRun(const std::string& stableID) {
  std::lock_guard<std::mutex> lock(mu_);
  return owned_.insert(stableID).second;
}

void taskLane::releaseRun(const std::string& stableID) {
  std::lock_guard<std::mutex> lock(mu_);
  owned_.erase(stableID);
}

}  // namespace qv::agentcore
