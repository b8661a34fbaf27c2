#pragma once
// The records of background tasks that the runtime hands to the conversation host: a task's
// state, the options of a start, and the report of a worker's tool call. Plain values.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"

namespace qv::agentcore {

// TaskInfo::Status words.
inline constexpr std::string_view TaskRunning = "running";
inline constexpr std::string_view TaskCompleted = "completed";
inline constexpr std::string_view TaskFailed = "failed";
inline constexpr std::string_view TaskKilled = "killed";
inline constexpr std::string_view TaskUnknown = "unknown";  // archived tasks only

struct TaskInfo {
  std::string ID;  // the stable id
  std::string Status;
  std::string Description;  // the instruction, trimmed, cut to 80 characters and "…"
  std::string Result;       // the worker's last answer, trimmed
  std::string Error;        // why the task ended badly
  qv::Time StartedAt{};
  qv::Time EndedAt{};  // zero while running
  std::string OutputFile;
  bool Unknown = false;  // the outcome of an operation could not be confirmed
  // Instructions that arrived too late to be read; only in the record of a task's end.
  std::vector<std::string> Unread;

  bool operator==(const TaskInfo&) const = default;
};

// Instructions that may wait for a running task's worker, and characters of one instruction.
inline constexpr size_t MaxPendingSteers = 3;
inline constexpr size_t MaxSteerRunes = 2000;

struct TaskOptions {
  bool Silent = false;  // no announcement and no record in the conversation at the end
};

// A worker started a tool.
struct ToolProgress {
  std::string TaskID;
  std::string Tool;
  std::string Args;  // the call's arguments as JSON text

  bool operator==(const ToolProgress&) const = default;
};

}  // namespace qv::agentcore
