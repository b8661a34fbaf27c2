// The runtime's background task methods over its task lane, the lane's construction and the
// worker agent's policy fingerprint.

#include "internal/agentcore/errors.h"
#include "internal/agentcore/middleware.h"
#include "internal/agentcore/runtime.h"
#include "internal/agentcore/task_lane.h"

namespace qv::agentcore {

// Every lane callback captures `this`, so the lane must not outlive the runtime. The lane is built
// fully before mu_ is taken and only then published, so lane() returns either null or a complete
// lane.
void Runtime::makeLane() {
  taskLaneOptions o;
  o.Build = [this](const Context& ctx, std::function<void(const ToolProgress&)> progress,
                   const std::string& skills) {
    return buildWorkerConfig(ctx, std::move(progress), skills);
  };
  o.RunsDir = runsDir_;
  o.TaskDir = taskDir_;
  // The skills function is copied, so the lane's closure does not read cfg_ later; an empty
  // function yields an empty string.
  std::function<std::string()> skills = cfg_.WorkerSkills;
  o.Skills = [skills] { return skills ? skills() : std::string(); };
  // A zero or negative WorkerMaxTurns falls back to defaultWorkerTurns; the value is fixed when
  // the lane is built.
  int workerTurns = cfg_.WorkerMaxTurns > 0 ? cfg_.WorkerMaxTurns : defaultWorkerTurns;
  o.PolicyKey = [this, workerTurns](const std::string& s) {
    return workerJournalPolicy(workerTurns, s);
  };
  o.ReportJournal = [this](const Error& err) { reportJournal(err); };
  o.OnResumed = cfg_.OnTaskResumed;
  o.ResumeProgress = cfg_.OnTaskProgress;
  // The lane passes `silent` first, while taskEnded takes it last.
  o.OnEnded = [this](bool silent, const TaskInfo& task, const AgentMessage& message) {
    taskEnded(task, message, silent);
  };
  o.Clock = clock_;
  auto lane = std::make_shared<taskLane>(std::move(o));
  std::lock_guard<std::mutex> lock(mu_);
  lane_ = std::move(lane);
}

std::shared_ptr<taskLane> Runtime::lane() {
  std::lock_guard<std::mutex> lock(mu_);
  return lane_;
}

// Returns an empty key when no journal policy ID is set or when wrapping or fingerprinting fails;
// failures go to reportJournal rather than to the caller. The key covers the system prompt with
// skills, each tool's name and parameters, the turn and call limits, the compaction threshold and
// the policy ID, so a change in any of them yields a different key.
std::string Runtime::workerJournalPolicy(int maxTurns, const std::string& skills) {
  if (journalPolicyID_.empty()) return std::string();
  // Only tool names and parameter schemas feed the key, so no hooks are passed.
  Result<std::vector<AgentTool>> tools = wrapTools(cfg_.WorkerTools, nullptr, nullptr, nullptr);
  if (!tools) {
    reportJournal(tools.error());
    return std::string();
  }
  std::vector<policyTool> named;
  for (const AgentTool& t : *tools) named.push_back(policyTool{t.Name, t.Parameters});
  std::string system = cfg_.WorkerSystem;
  if (!skills.empty()) system += "\n\n" + skills;
  int64_t calls = cfg_.WorkerMaxToolCalls > 0 ? cfg_.WorkerMaxToolCalls : defaultToolCalls;
  // Integer math takes four fifths of the window: 128000 gives 102400, 7 gives 5; a zero or
  // negative window falls back to workerCompactAt.
  int64_t compactAt = cfg_.ContextWindow > 0 ? cfg_.ContextWindow * 4 / 5 : workerCompactAt;
  Result<std::string> key = policyFingerprint({llm::TextBlock(std::move(system))}, std::move(named),
                                              maxTurns, calls, compactAt, journalPolicyID_);
  if (!key) {
    reportJournal(key.error());
    return std::string();
  }
  return *key;
}

Result<TaskInfo> Runtime::StartTask(const Context& ctx, std::string_view instruction,
                                    const TaskOptions& opts,
                                    std::function<void(const ToolProgress&)> progress) {
  // Each task method takes a lane snapshot under mu_ and calls it without the lock. With no lane:
  // StartTask returns an error, StopTask false, TaskStatus nullopt, ListTasks empty, SteerTask
  // ErrSteerNoTask, and CloseTasks does nothing.
  std::shared_ptr<taskLane> l = lane();
  if (!l) return qv::New("agentcore: no background task lane is configured");
  return l->Start(ctx, instruction, opts, std::move(progress));
}

bool Runtime::StopTask(std::string_view id) {
  std::shared_ptr<taskLane> l = lane();
  return l && l->Stop(id);
}

std::optional<TaskInfo> Runtime::TaskStatus(std::string_view id) {
  std::shared_ptr<taskLane> l = lane();
  if (!l) return std::nullopt;
  return l->Get(id);
}

std::vector<TaskInfo> Runtime::ListTasks() {
  std::shared_ptr<taskLane> l = lane();
  if (!l) return {};
  return l->List();
}

std::pair<TaskInfo, Error> Runtime::SteerTask(std::string_view id, std::string_view text) {
  std::shared_ptr<taskLane> l = lane();
  if (!l) return {TaskInfo{}, ErrSteerNoTask};
  return l->Steer(id, text);
}

void Runtime::CloseTasks(Duration bound) {
  if (std::shared_ptr<taskLane> l = lane()) l->Close(bound);
}

}  // namespace qv::agentcore
