#pragma once
// Background tasks as the conversation host sees them: the task command it requires of the
// agent's background task runtime, the mapping of a task to the state's task card, and the
// texts the host and its task tools build from task lists. The host's operations over these
// live in tasks.cpp (starting within the limit, stopping, the meant task, the card, the spoken
// outcome) and task_tools.cpp (the four agent tools and the line before each turn).
//
// Pure helpers here; any thread.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agentcore/task.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/core/tool.h"

namespace qv::agentcore {
class Runtime;
}

namespace qv::runtimehost {

using TaskInfo = agentcore::TaskInfo;
using TaskOptions = agentcore::TaskOptions;
using ToolProgress = agentcore::ToolProgress;

// How long the host's Close waits for stopped tasks to end.
inline constexpr Duration taskDrain = seconds(3);

// What the host requires of the background task runtime. Every call may come from any thread.
class TaskCommand {
 public:
  virtual ~TaskCommand() = default;
  // Stops every task and waits for them at most `timeout`.
  virtual void CloseTasks(Duration timeout) = 0;
  // Every known task, oldest start first, equal starts by id.
  virtual std::vector<TaskInfo> ListTasks() = 0;
  virtual Result<TaskInfo> StartTask(const Context& ctx, std::string_view instruction,
                                     const TaskOptions& opts,
                                     std::function<void(const ToolProgress&)> progress) = 0;
  // The task's state, also beside a refusal.
  virtual std::pair<TaskInfo, Error> SteerTask(std::string_view id, std::string_view text) = 0;
  virtual bool StopTask(std::string_view id) = 0;
  virtual std::optional<TaskInfo> TaskStatus(std::string_view id) = 0;
};

// The agent runtime's task lane as the host's task command.
std::shared_ptr<TaskCommand> AgentTasks(std::shared_ptr<agentcore::Runtime> rt);

// The card status of a task.
core::TaskStatus cardStatus(const TaskInfo& t);
// The word the task reports use for a task's status.
std::string_view reportStatus(const TaskInfo& t);
// Whether `t` runs.
inline bool taskRunning(const TaskInfo& t) { return t.Status == agentcore::TaskRunning; }
// The running tasks of `all`, in order.
std::vector<TaskInfo> runningTasks(const std::vector<TaskInfo>& all);
// Why one more task may not start.
std::string fullReason(const std::vector<TaskInfo>& running, int limit);
// Whether a tool changes anything: every tool but "task_output" and "memory_search".
bool MutatingTool(std::string_view name);
// The last `limit` bytes of a task's output file from a line start, marked when cut; empty when
// there is none or it cannot be read.
std::string readTail(const std::string& path, size_t limit);
// The string members `names` of a JSON object into `out` (names matched without regard to case,
// other members ignored); the reader's failure.
Error decodeToolArgs(std::string_view args, std::span<const std::string_view> names,
                     std::vector<std::string>* out);
// The string members `names` of a tool's JSON object arguments into `out` (names matched without
// regard to case, other members ignored); "<tool>: could not parse the arguments: …".
Error readToolArgs(std::string_view tool, std::string_view args,
                   std::span<const std::string_view> names, std::vector<std::string>* out);
// "%ds" below a minute, else "%dmin", truncated.
std::string roundDuration(Duration d);

}  // namespace qv::runtimehost
