#pragma once
// Tool calls and their results, and the status words of background tasks.
//
// `Operation` is one tool call as the model made it; `ToolResult` is what a `Tool` hands back.
// Both are plain values: copying one copies its argument bytes and target list, so a copy never
// shares memory with the original. `TaskStatus` is the status word of a task card, a tool result
// and a finished background task; its exact texts live in one table (tool.cpp) and are the
// words written to disk and shown in the conversation. Nothing here holds a lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace qv::core {

// The status of a task or of a tool's work. `None` is the empty word: no status at all.
// Running, Pending and Cancelling are the blocking statuses (the task is still active); the
// others are final.
enum class TaskStatus : uint8_t {
  None,        // ""
  Running,     // "running"
  Pending,     // "pending"
  Cancelling,  // "cancelling"
  Done,        // "done"
  Failed,      // "failed"
  Stopped,     // "stopped"
  Unknown,     // "unknown": whether the work took effect cannot be told
};

// The exact word of a status ("" for None).
std::string_view TaskStatusText(TaskStatus s);
// The status whose word is exactly `text`; nullopt for any other text. "" gives None.
std::optional<TaskStatus> ParseTaskStatus(std::string_view text);

// One tool call.
struct Operation {
  std::string ID;    // the call's identifier as the model gave it
  std::string Name;  // the tool's name
  // The arguments as JSON text. A model call whose argument text is blank carries "{}".
  std::string Args;
  std::string Workdir;               // working folder the call acts in; may be empty
  std::vector<std::string> Targets;  // the paths or objects the call acts on

  bool operator==(const Operation&) const = default;
};

// What a tool returns to the model. Failures are reported here, never by a second channel.
struct ToolResult {
  std::string Text;    // what the model is shown
  std::string Source;  // the tool or source that produced the text
  TaskStatus Status = TaskStatus::None;
  Error Err;  // null on success; may be set beside "done" for a side note
};

// A named tool the agent may call.
class Tool {
 public:
  virtual ~Tool() = default;
  // Runs the call; never fails outside the result (Status "failed" and Err instead).
  virtual ToolResult Execute(const Context& ctx, const Operation& op) = 0;
  // The name the model calls it by.
  virtual std::string Name() const = 0;
};

}  // namespace qv::core
