#pragma once
// taskLane: the background task lane of the agent runtime. A task is one run of a worker agent
// on one instruction the conversation hands over. The lane gives each task a stable id (its run
// id in the run journal, kept across a restart) besides the task runner's runtime id, journals
// the worker's run (lane "task"), keeps silent tasks quiet, marks outcomes that could not be
// confirmed, queues the user's further instructions for the worker, turns a task's end into the
// announcement for the conversation, lists the tasks of earlier processes from their journals
// and resumes a task run a restart cut off.
//
// Threads: every public method may be called from any thread. Each task's work, worker run,
// progress reports and end handling run on that task's own thread. Locks: `mu_` guards every
// map of the lane; a steer queue has its own lock. Neither is held while the task runner, the
// journal, a hook or the other lock is used.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/agentcore/agent_message.h"
#include "internal/agentcore/journal_format.h"
#include "internal/agentcore/journal_writer.h"
#include "internal/agentcore/runtime.h"
#include "internal/agentcore/task.h"
#include "internal/agentcore/task_runtime.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace qv::agentcore {

// The instructions the user handed a running task and its worker has not read yet.
class steerQueue {
 public:
  Error add(std::string text);
  std::vector<std::string> take();
  std::vector<std::string> close();

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;  // guarded by mu_
  bool closed_ = false;             // guarded by mu_
};

using workerBuilder = std::function<Result<workerConfig>(
    const Context& ctx, std::function<void(const ToolProgress&)> progress,
    const std::string& skills)>;
// Told of every task end: silent, the task, the announcement (or the runner's notice).
using taskEndedHook =
    std::function<void(bool silent, const TaskInfo& task, const AgentMessage& message)>;

struct taskLaneOptions {
  workerBuilder Build;
  std::string RunsDir;  // empty: tasks are not journalled
  std::string TaskDir;  // output files; empty: none
  std::function<std::string()> Skills;
  std::function<std::string(const std::string& skills)> PolicyKey;
  std::function<void(const Error&)> ReportJournal;
  std::function<void(const TaskInfo&)> OnResumed;
  std::function<void(const ToolProgress&)> ResumeProgress;
  taskEndedHook OnEnded;
  qv::Clock* Clock = nullptr;
};

class taskLane {
 public:
  explicit taskLane(taskLaneOptions opts);
  ~taskLane();
  taskLane(const taskLane&) = delete;
  taskLane& operator=(const taskLane&) = delete;

  Result<TaskInfo> Start(const Context& ctx, std::string_view instruction, const TaskOptions& opts,
                         std::function<void(const ToolProgress&)> progress);
  bool Stop(std::string_view id);
  std::optional<TaskInfo> Get(std::string_view id);
  std::vector<TaskInfo> List();
  // The task's state with null, or a refusal (ErrSteer…) with the task's state when found.
  std::pair<TaskInfo, Error> Steer(std::string_view id, std::string_view text);
  void Close(Duration bound);

  // Archived tasks: replaced by those of `headers`.
  void loadJournalHeaders(const std::vector<runHeader>& headers);
  // Archived tasks: those of runs whose journals were removed go.
  void forgetArchived(const std::vector<std::string>& runIDs);
  // The runs the journal sweep must keep.
  std::set<std::string> activeRunIDs();
  // Resumes one interrupted task run; returns when it has ended.
  Error resumeOne(const Context& ctx, const runHeader& header);

 private:
  struct startArgs {
    std::shared_ptr<runWriter> Writer;
    bool Silent = false;
    std::function<void(const ToolProgress&)> Progress;
    std::string Skills;
    std::shared_ptr<const runStart> Start;
    Context Caller;  // the starter's; for a resumption its end cancels the work
  };
  Result<TaskInfo> startWithID(const startArgs& a);
  Error work(const startArgs& a, const Context& taskCtx, taskHandle& task);
  Error runTask(const startArgs& a, const Context& ctx, taskHandle& task, std::string* result);
  void recordOutput(runWriter& w, taskHandle& task);
  TaskInfo infoOf(const taskEntry& e);

  void bind(const std::string& runtimeID, const std::string& stableID);
  std::string stableOf(const std::string& id);
  std::string libOf(const std::string& id);
  std::optional<std::string> libFor(const std::string& id);
  void markSilent(const std::string& runtimeID, bool silent);
  bool isSilent(const std::string& runtimeID);
  void forget(const std::string& runtimeID);
  void markUnknown(const std::string& runtimeID);
  bool isUnknown(const std::string& runtimeID);
  void withUnknown(TaskInfo* t);
  bool claimRun(const std::string& stableID);
  void releaseRun(const std::string& stableID);

  // Steering and the end of a task.
  void openSteer(const std::string& stableID);
  void dropSteer(const std::string& stableID);
  void closeSteer(const std::string& stableID);
  std::vector<std::string> takeUnread(const std::string& stableID);
  std::function<std::vector<AgentMessage>()> steeringSource(const std::string& stableID,
                                                            std::shared_ptr<runWriter> w);
  void onEnd(const AgentMessage& notification);

  taskLaneOptions opts_;
  std::unique_ptr<taskRuntime> tasks_;  // made by the constructor, destroyed first

  std::mutex mu_;
  std::map<std::string, bool> unknown_;                        // runtime id; guarded by mu_
  std::map<std::string, bool> silent_;                         // runtime id; guarded by mu_
  std::map<std::string, std::string> stable_;                  // runtime → stable; guarded by mu_
  std::map<std::string, std::string> reverse_;                 // stable → runtime; guarded by mu_
  std::map<std::string, TaskInfo> archived_;                   // guarded by mu_
  std::set<std::string> owned_;                                // guarded by mu_
  std::map<std::string, std::shared_ptr<steerQueue>> steers_;  // guarded by mu_
  std::map<std::string, std::vector<std::string>> unread_;     // guarded by mu_
};

// The description of a task: the instruction trimmed, cut to 80 characters and "…".
std::string taskDescription(std::string_view instruction);
// The end record of a task run.
runEnd taskEnd(const Error& err, const Context& work, runWriter* w, bool unknown,
               std::string result, qv::Time now);
// The announcement of a task's end into the conversation.
AgentMessage announcement(const TaskInfo& t);
// The state of a task of an earlier process, from its journal.
TaskInfo archivedTaskInfo(const runHeader& h);

}  // namespace qv::agentcore
