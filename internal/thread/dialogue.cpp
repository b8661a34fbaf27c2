// Dialogue entries and transcript lines from the conversation record.

#include "internal/thread/dialogue.h"

#include <algorithm>

#include "internal/base/strings.h"

namespace qv::thread {

using agentcore::AgentMessage;

// Only top-level text blocks, and text blocks directly inside a tool result, count. For example,
// blocks ["see: ", result{"b.txt"}] give "see: b.txt".
std::string RecordText(const AgentMessage& m) {
  std::string out;
  for (const llm::Block& b : m.Blocks) {
    if (b.Type == llm::BlockType::Text) {
      out += b.Text;
    } else if (b.Type == llm::BlockType::ToolResult) {
      for (const llm::Block& c : b.Content) {
        if (c.Type == llm::BlockType::Text) out += c.Text;
      }
    }
  }
  return out;
}

std::pair<std::vector<core::DialogueEntry>, Time> DialogueRange(
    const std::vector<AgentMessage>& messages, int from, int to) {
  // The count is capped at INT32_MAX so that it fits the int row bounds.
  const int n = static_cast<int>(std::min<size_t>(messages.size(), INT32_MAX));
  from = std::max(from, 0);
  to = std::min(to, n);
  // An inverted range collapses at `to`, so `before` still comes from row to-1. With two rows,
  // from 4 and to 2 becomes [2,2) with row 1's time.
  if (to < from) from = to;
  Time before{};
  if (from > 0) before = messages[static_cast<size_t>(from - 1)].Time;
  std::vector<core::DialogueEntry> out;
  for (int row = from; row < to; ++row) {
    const AgentMessage& m = messages[static_cast<size_t>(row)];
    // The task notice is stripped before trimming, so a row holding only the notice gives no
    // entry.
    std::string text(TrimSpace(core::StripTaskNotice(RecordText(m))));
    if (text.empty()) continue;
    core::DialogueEntry e;
    e.Time = m.Time;
    e.Row = row;
    if (m.Kind == agentcore::KindSummary) {
      e.Who = "summary";
      e.Summary = true;
      e.Text = std::move(text);
    } else if (m.Kind == agentcore::KindTaskNotification) {
      // A task notification whose text does not parse as an ended task is left out.
      std::optional<core::TaskEnded> ended = core::ParseTaskEnded(text);
      if (!ended) continue;
      e.Who = "task";
      e.Text = std::move(ended->Description);
      e.Status = ended->Status;
    } else if (m.Kind.empty() && (m.Role == llm::Role::User || m.Role == llm::Role::Assistant)) {
      e.Who = std::string(llm::RoleText(m.Role));
      e.Text = std::move(text);
    } else {
      continue;
    }
    out.push_back(std::move(e));
  }
  return {std::move(out), before};
}

std::vector<core::TranscriptEntry> Transcript(const std::vector<AgentMessage>& messages) {
  std::vector<core::TranscriptEntry> out;
  for (const AgentMessage& m : messages) {
    // Unlike DialogueRange, the task notice stays in the text, while summaries and task
    // notifications are dropped.
    if (!m.Kind.empty() || (m.Role != llm::Role::User && m.Role != llm::Role::Assistant)) {
      continue;
    }
    std::string text(TrimSpace(RecordText(m)));
    if (text.empty()) continue;
    out.push_back(core::TranscriptEntry{std::string(llm::RoleText(m.Role)), std::move(text)});
  }
  return out;
}

}  // namespace qv::thread
