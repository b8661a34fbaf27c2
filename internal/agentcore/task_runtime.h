#pragma once
// taskRuntime: the runner under the background task lane. It gives each started task a runtime
// id ("subagent-1", "subagent-2", … per runtime), an empty output file in the task folder, an
// entry with its status and times, and a thread of its own on which the work function runs with
// the task's own cancellation (independent of the starter's, but carrying its values). When
// the work returns, the output file is closed, the entry gets its end time and status
// ("killed" when stopped, "failed" with the error's text, else "completed"), the end hook is
// called with a "task_notification" message naming the runtime id, and the task is done.
//
// Threads: every method may be called from any thread. `mu_` guards the entries and is never
// held while the work function or the end hook runs. The destructor stops every running task
// and joins every task thread; an end hook must therefore not destroy the runtime.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/agentcore/agent_message.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace qv::agentcore {

// One task as the runtime keeps it.
struct taskEntry {
  std::string ID;  // the runtime id
  std::string Type;
  std::string Agent;
  std::string Description;
  std::string Prompt;
  std::string Status;  // "running", "completed", "failed" or "killed"
  std::string Result;
  std::string Error;
  qv::Time StartedAt{};
  qv::Time EndedAt{};
  std::string OutputFile;
};

// What a start describes.
struct taskRequest {
  std::string Type;
  std::string Agent;
  std::string Description;
  std::string Prompt;
};

class taskRuntime;

// The running task's view of itself.
class taskHandle {
 public:
  taskHandle(taskRuntime* rt, std::string id) : rt_(rt), id_(std::move(id)) {}
  const std::string& ID() const { return id_; }
  // Changes the task's entry under the runtime's lock.
  void Update(const std::function<void(taskEntry&)>& fn);

 private:
  taskRuntime* rt_;
  std::string id_;
};

using taskWork = std::function<Error(const Context& ctx, taskHandle& task)>;
using taskEndHook = std::function<void(const AgentMessage& notification)>;

class taskRuntime {
 public:
  // `dir` empty: tasks get no output file.
  taskRuntime(std::string dir, taskEndHook onEnd, qv::Clock* clock);
  ~taskRuntime();
  taskRuntime(const taskRuntime&) = delete;
  taskRuntime& operator=(const taskRuntime&) = delete;

  // Starts `work` on a thread of its own; the entry as it stands at the start, or "task:
  // create output: …".
  Result<taskEntry> Start(const Context& ctx, taskWork work, const taskRequest& request);
  std::optional<taskEntry> Get(const std::string& id);
  std::vector<taskEntry> List();
  // True when a running task that was not stopped yet is stopped now.
  bool Stop(const std::string& id);
  void StopAll();
  // Until no task is active or `bound` of real time has passed; true when none is active.
  bool WaitIdle(Duration bound);
  // Until the task has ended (null), or the context ends (its error); "task %s not found".
  Error Wait(const Context& ctx, const std::string& id);

 private:
  friend class taskHandle;
  struct slot {
    taskEntry entry;
    bool stopped = false;
    bool done = false;
    CancelFunc cancel;
  };
  void run(std::string id, Context ctx, taskWork work, int fd);
  void reapLocked();

  std::string dir_;
  taskEndHook onEnd_;
  qv::Clock* clock_;

  std::mutex mu_;
  std::condition_variable cv_;                  // signalled when a task is done
  std::map<std::string, slot> slots_;           // guarded by mu_
  std::vector<std::string> order_;              // start order; guarded by mu_
  int64_t next_ = 0;                            // guarded by mu_
  int active_ = 0;                              // guarded by mu_
  std::map<std::string, std::thread> threads_;  // guarded by mu_
  std::vector<std::thread> finished_;           // threads of done tasks, to join; guarded by mu_
};

// The runtime id an end notification's text carries: between the first "<task-id>" and the
// first "</task-id>" after it, trimmed; empty when either marker is missing.
std::string notificationID(std::string_view text);

}  // namespace qv::agentcore
