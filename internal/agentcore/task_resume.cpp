// Background tasks across a restart: tasks of earlier processes listed from their journals, the
// runs the journal sweep must keep, and the resumption of a task run a restart cut off.

#include "internal/agentcore/task_lane.h"

namespace qv::agentcore {

// Maps the journal's end status: completed stays completed, failed stays failed, canceled becomes
// killed, and anything else becomes unknown. A header with no end is a cut-off run, so it is
// marked unknown with a fixed error. For example, completed with Unknown set turns into "unknown",
// and Error takes h.Reason when it is empty.
TaskInfo archivedTaskInfo(const runHeader& h) {
  TaskInfo t;
  t.ID = h.Start.ID;
  t.Description = taskDescription(h.Start.Input);
  t.StartedAt = h.Start.StartedAt;
  t.Unknown = h.Unknown;
  // After resumes a run has several output files; the last one belongs to the latest run.
  if (!h.OutputFiles.empty()) t.OutputFile = h.OutputFiles.back();
  if (h.End) {
    t.EndedAt = h.End->EndedAt;
    t.Result = h.End->Result;
    t.Error = h.End->Error;
    if (h.End->Status == StatusCompleted) {
      t.Status = std::string(TaskCompleted);
    } else if (h.End->Status == StatusFailed) {
      t.Status = std::string(TaskFailed);
    } else if (h.End->Status == StatusCanceled) {
      t.Status = std::string(TaskKilled);
    } else {
      t.Status = std::string(TaskUnknown);
    }
  } else {
    t.Status = std::string(TaskUnknown);
    t.Unknown = true;
    t.Error = "the task was interrupted before it finished";
  }
  if (t.Unknown && t.Status == TaskCompleted) t.Status = std::string(TaskUnknown);
  if (t.Unknown && t.Error.empty()) t.Error = h.Reason;
  return t;
}

// Replaces the whole archive with the task-lane headers, so an empty load clears it. A later
// header with the same id overwrites an earlier one. The map is built before the lock is taken.
void taskLane::loadJournalHeaders(const std::vector<runHeader>& headers) {
  std::map<std::string, TaskInfo> archived;
  for (const runHeader& h : headers) {
    if (h.Start.Lane == LaneTask) archived[h.Start.ID] = archivedTaskInfo(h);
  }
  std::lock_guard<std::mutex> lock(mu_);
  archived_ = std::move(archived);
}

// Drops archive entries for runs whose journals are gone; ids that are not present are ignored.
void taskLane::forgetArchived(const std::vector<std::string>& runIDs) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const std::string& id : runIDs) archived_.erase(id);
}

// Combines the ids in owned_ with the stable ids of running runtime entries. Entries are read
// after mu_ is released.
std::set<std::string> taskLane::activeRunIDs() {
  std::set<std::string> ids;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ids = owned_;
  }
  for (const taskEntry& e : tasks_->List()) {
    if (e.Status == TaskRunning) ids.insert(stableOf(e.ID));
  }
  return ids;
}

// Checks run before anything is claimed: the lane, that the run has no end and no unknown mark,
// and the caller's context. A run that is already claimed returns nullptr without doing anything.
// After the claim, the policy key and canResume must pass before the journal is reopened and the
// task restarted under its old id; then the call waits for the task's end.
Error taskLane::resumeOne(const Context& ctx, const runHeader& header) {
  if (header.Start.Lane != LaneTask) return qv::New("agentcore: the run is not a task");
  if (header.End || header.Unknown) return qv::New("agentcore: the task run cannot be resumed");
  if (Error err = ctx.Err()) return err;
  const std::string id = header.Start.ID;
  if (!claimRun(id)) return nullptr;
  // Until the task is handed off, every way out gives the claim back.
  struct claim {
    taskLane* lane;
    const std::string& id;
    bool handedOff = false;
    ~claim() {
      if (!handedOff) lane->releaseRun(id);
    }
  } held{this, id};

  std::string skills = opts_.Skills ? opts_.Skills() : std::string();
  std::string key = opts_.PolicyKey ? opts_.PolicyKey(skills) : std::string();
  // An empty key never matches, so a lane with no PolicyKey source resumes nothing.
  if (key.empty() || key != header.Start.PolicyKey) {
    return qv::New("agentcore: the task policy changed since the run was recorded");
  }
  Result<runRead> read = readRun(opts_.RunsDir + "/" + id + std::string(journalExt));
  if (!read) return read.error();
  qv::Time now = opts_.Clock != nullptr ? opts_.Clock->Now() : RealClock().Now();
  if (Error err = canResume(*read, now)) return err;
  // The key is checked again against the start record of the journal just read, not only against
  // the header.
  if (read->Records.front().Start->PolicyKey != key) {
    return qv::New("runjournal: changed worker policy");
  }
  runOptions ro;
  ro.Report = opts_.ReportJournal;
  ro.Clock = opts_.Clock;
  Result<std::shared_ptr<runWriter>> w = resumeRun(opts_.RunsDir, id, std::move(ro));
  if (!w) return w.error();

  startArgs a;
  a.Writer = *w;
  a.Silent = (*w)->start().Silent;
  a.Progress = opts_.ResumeProgress;
  a.Skills = std::move(skills);
  a.Start = std::make_shared<runStart>((*w)->start());
  a.Caller = ctx;
  // The start gives the claim back itself when it fails; once started, the task's end does.
  held.handedOff = true;
  Result<TaskInfo> started = startWithID(a);
  if (!started) return started.error();

  std::optional<std::string> lib = libFor(id);
  if (!lib) return qv::New("agentcore: the resumed task lost its library id");
  // If the caller's context ends while waiting, the task is stopped and the context's error is
  // returned; otherwise any wait error is passed on.
  if (Error err = tasks_->Wait(ctx, *lib)) {
    if (Error done = ctx.Err()) {
      tasks_->Stop(*lib);
      return done;
    }
    return err;
  }
  return nullptr;
}

}  // namespace qv::agentcore
