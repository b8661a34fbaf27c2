/*
 * Recognises and builds the two task-notice line formats. Both formats are judged on the first
 * line of a text only, and the constants below fix their exact wording. TaskEndedHead writes a
 * head from the status words table, and ParseTaskEnded reads it back through the same table, so
 * the two stay in step.
 */
#include "internal/core/dialogue.h"

#include <array>
#include <utility>

#include "internal/base/strings.h"

namespace qv::core {
namespace {

constexpr std::string_view noticeEnd = ". Do not read this line out.)";
constexpr std::string_view noticeMark = " background tasks are running:";
// The size test comes first so that front() is never reached on an empty line.
constexpr size_t noticeMinLength = 28;  // a notice line is longer than this

constexpr std::string_view endedPrefix = "The background task (";
constexpr std::string_view endedSep = ") has ended (";
constexpr std::string_view endedSuffix = ").";

// The words a task-ended head uses for each final status.
constexpr std::array<std::pair<TaskStatus, std::string_view>, 4> taskEndedWords{{
    {TaskStatus::Done, "completed"},
    {TaskStatus::Failed, "failed"},
    {TaskStatus::Stopped, "stopped"},
    {TaskStatus::Unknown, "unknown"},
}};

std::string_view firstLine(std::string_view text) {
  size_t nl = text.find('\n');
  return nl == std::string_view::npos ? text : text.substr(0, nl);
}

// Statuses without an entry in the table, such as Running or None, fall through to "unknown".
// ParseTaskEnded then reads that word back as TaskStatus::Unknown, not as the original status.
std::string_view endedWord(TaskStatus status) {
  for (const auto& [s, word] : taskEndedWords) {
    if (s == status) return word;
  }
  return "unknown";
}

}  // namespace

bool IsTaskNotice(std::string_view text) {
  std::string_view line = firstLine(text);
  return line.size() > noticeMinLength && line.front() == '(' && line.ends_with(noticeEnd) &&
         line.find(noticeMark) != std::string_view::npos;
}

std::string StripTaskNotice(std::string_view text) {
  if (!IsTaskNotice(text)) return std::string(text);
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return "";
  std::string_view rest = text.substr(nl + 1);
  // Only '\n' characters are skipped, so later blank lines inside the turn are kept.
  size_t start = rest.find_first_not_of('\n');
  return start == std::string_view::npos ? "" : std::string(rest.substr(start));
}

std::string TaskEndedHead(std::string_view description, TaskStatus status) {
  std::string head(endedPrefix);
  head += CollapseSpace(description);
  head += endedSep;
  head += endedWord(status);
  head += endedSuffix;
  return head;
}

std::optional<TaskEnded> ParseTaskEnded(std::string_view text) {
  std::string_view line = firstLine(text);
  // The size test keeps the length subtraction below from underflowing.
  if (line.size() < endedPrefix.size() + endedSuffix.size() || !line.starts_with(endedPrefix) ||
      !line.ends_with(endedSuffix)) {
    return std::nullopt;
  }
  std::string_view rest =
      line.substr(endedPrefix.size(), line.size() - endedPrefix.size() - endedSuffix.size());
  // Splitting at the last separator lets a description hold the separator itself. For example, "a)
  // has ended (completed" with Failed gives the rest "a) has ended (completed) has ended (failed",
  // which splits into that description and "failed".
  size_t sep = rest.rfind(endedSep);
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view word = rest.substr(sep + endedSep.size());
  // The word must match a table entry exactly, so "running", "done" and "Completed" are refused.
  for (const auto& [status, w] : taskEndedWords) {
    if (w == word) return TaskEnded{std::string(rest.substr(0, sep)), status};
  }
  return std::nullopt;
}

}  // namespace qv::core
