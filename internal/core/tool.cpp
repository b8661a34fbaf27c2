/*
 * Converts between each TaskStatus and its status word, both directions scanning the same
 * eight-entry table, so a word and its status round-trip.
 */
#include "internal/core/tool.h"

#include <array>
#include <utility>

namespace qv::core {
namespace {

// The one table of status words, in enumeration order.
constexpr std::array<std::pair<TaskStatus, std::string_view>, 8> taskStatusWords{{
    {TaskStatus::None, ""},
    {TaskStatus::Running, "running"},
    {TaskStatus::Pending, "pending"},
    {TaskStatus::Cancelling, "cancelling"},
    {TaskStatus::Done, "done"},
    {TaskStatus::Failed, "failed"},
    {TaskStatus::Stopped, "stopped"},
    {TaskStatus::Unknown, "unknown"},
}};

}  // namespace

// A value missing from the table falls through to "", the same text as None.
std::string_view TaskStatusText(TaskStatus s) {
  for (const auto& [status, word] : taskStatusWords) {
    if (status == s) return word;
  }
  return "";
}

// Matching is exact and case-sensitive: "Done" or " done" gives nullopt, and "" gives None.
std::optional<TaskStatus> ParseTaskStatus(std::string_view text) {
  for (const auto& [status, word] : taskStatusWords) {
    if (word == text) return status;
  }
  return std::nullopt;
}

}  // namespace qv::core
