#pragma once
// Entries of the conversation view and the two task-notice line formats it recognises.
//
// The conversation host puts a background-status line in front of a user turn as a note to the
// model ("(… background tasks are running: …. Do not read this line out.)" and an empty line);
// `StripTaskNotice` takes it off again before the turn is shown. The agent writes a task-ended
// head ("The background task (<description>) has ended (<word>).") when a background task ends;
// `ParseTaskEnded` reads it back, so the history can show the task as a card. Pure functions and
// plain values, safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/core/tool.h"

namespace qv::core {

// One entry of the conversation history as the window shows it.
struct DialogueEntry {
  std::string Who;                       // "user", "assistant", "summary" or "task"
  std::string Text;                      // for "task" entries, the task's description
  qv::Time Time;                         // when the entry was recorded
  int Row = 0;                           // the entry's position in the conversation record
  bool Summary = false;                  // the entry is a compaction summary
  TaskStatus Status = TaskStatus::None;  // for "task" entries, how the task ended

  // Whether this is a compaction summary (by the flag or by `Who`).
  bool IsSummary() const { return Summary || Who == "summary"; }
};

// Whether the first line of `text` is a background-status line. Nothing after the first line
// break is looked at.
bool IsTaskNotice(std::string_view text);

// `text` without its background-status line and the line breaks after it; `text` unchanged
// when it does not begin with one.
std::string StripTaskNotice(std::string_view text);

// The one-line head announcing that a background task ended. White-space runs in the
// description become single blanks and both ends are trimmed; a status without a word of its
// own (running, pending, cancelling, none) reads "unknown".
std::string TaskEndedHead(std::string_view description, TaskStatus status);

// The description and status read back from a task-ended head on the first line of `text`.
struct TaskEnded {
  std::string Description;
  TaskStatus Status = TaskStatus::None;
};

// nullopt when the first line is not a task-ended head with one of the known words. The
// description is split off at the last ") has ended (", so a description that itself holds
// those words comes back intact.
std::optional<TaskEnded> ParseTaskEnded(std::string_view text);

}  // namespace qv::core
