/*
 * Checks DialogueRange and Transcript against a record holding one row of each sort the record can
 * hold. These are plain text, tool calls, tool answers, text behind a task notice, a summary, a
 * task notification that parses and one that does not, another kind, a system row, and a notice
 * alone. The comments number the rows, and the expected values refer to those numbers.
 * RangeEntries checks which rows give entries and with what text and status. RangeBounds checks
 * how `from` and `to` are clamped and which row supplies the time before. The last test checks
 * which rows Transcript keeps.
 */
#include "internal/thread/dialogue.h"

#include <gtest/gtest.h>

#include "internal/thread/test_messages_test.h"

namespace qv::thread {
namespace {

using agentcore::AgentMessage;

// Row 4 shows DialogueRange stripping this notice from the front of a message, and row 10 shows
// that a row holding only the notice yields no entry.
const std::string notice =
    "(2 background tasks are running: backup, sync. Do not read this line out.)";

// One row of each sort the record holds.
std::vector<AgentMessage> record() {
  // Tool calls alone have no text, so row 2 appears in neither function's output.
  AgentMessage toolOnly;
  toolOnly.Role = llm::Role::Assistant;
  toolOnly.Blocks = {llm::ToolUseBlock("c1", "files_list", "{}")};
  // A tool row is dropped for its role, even though its result holds text.
  AgentMessage toolAnswer;
  toolAnswer.Role = llm::Role::Tool;
  toolAnswer.Blocks = {llm::ToolResultBlock("c1", {llm::TextBlock("a.txt")})};
  // Text and a tool result in one message are joined, so row 11 reads "see: b.txt".
  AgentMessage assistantWithResult;
  assistantWithResult.Role = llm::Role::Assistant;
  assistantWithResult.Blocks = {llm::TextBlock("see: "),
                                llm::ToolResultBlock("c2", {llm::TextBlock("b.txt")})};
  return {
      textAt(llm::Role::User, "  hello  ", 0),                // 0
      textAt(llm::Role::Assistant, "hi", 1),                  // 1
      toolOnly,                                               // 2
      toolAnswer,                                             // 3
      textAt(llm::Role::User, notice + "\n\nwhat's up", 4),   // 4
      textAt(llm::Role::User, "earlier talk", 5, "summary"),  // 5
      textAt(llm::Role::User, "The background task (nightly backup) has ended (failed).", 6,
             "task_notification"),                                              // 6
      textAt(llm::Role::User, "a task ended somehow", 7, "task_notification"),  // 7
      textAt(llm::Role::User, "look", 8, "sense_attention"),                    // 8
      textAt(llm::Role::System, "system text", 9),                              // 9
      textAt(llm::Role::User, notice, 10),                                      // 10
      assistantWithResult,                                                      // 11
  };
}

TEST(Dialogue, RangeEntries) {
  std::vector<AgentMessage> rec = record();
  // A `to` of 100 lies past the end and is clamped to 12.
  auto [entries, before] = DialogueRange(rec, 0, 100);
  struct Want {
    int row;
    const char* who;
    const char* text;
    core::TaskStatus status;
  };
  const Want want[] = {
      {0, "user", "hello", core::TaskStatus::None},
      {1, "assistant", "hi", core::TaskStatus::None},
      {4, "user", "what's up", core::TaskStatus::None},
      {5, "summary", "earlier talk", core::TaskStatus::None},
      {6, "task", "nightly backup", core::TaskStatus::Failed},
      {11, "assistant", "see: b.txt", core::TaskStatus::None},
  };
  // Row 0 has no row before it, so the zero time comes back.
  EXPECT_EQ(before, Time{});
  ASSERT_EQ(entries.size(), std::size(want));
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].Row, want[i].row);
    EXPECT_EQ(entries[i].Who, want[i].who);
    EXPECT_EQ(entries[i].Text, want[i].text);
    EXPECT_EQ(entries[i].Status, want[i].status);
    // Summary must be set exactly for the summary entry.
    EXPECT_EQ(entries[i].Summary, entries[i].Who == "summary");
    EXPECT_EQ(entries[i].Time, rec[static_cast<size_t>(want[i].row)].Time);
  }
}

TEST(Dialogue, RangeBounds) {
  std::vector<AgentMessage> two = {textAt(llm::Role::User, "a", 1),
                                   textAt(llm::Role::Assistant, "b", 2)};
  struct Case {
    const char* name;
    int from, to;
    std::vector<int> rows;
    int before;  // index of the row whose time comes back; -1 for the zero time
  };
  // "to before from" collapses at 2 and gives row 1's time. "both past the end" clamps `to` to 2,
  // so `from` becomes 2 as well, and again row 1's time comes back.
  const Case cases[] = {
      {"negative from, to past the end", -5, 3, {0, 1}, -1},
      {"to before from", 4, 2, {}, 1},
      {"second row only", 1, 2, {1}, 0},
      {"empty at the start", 0, 0, {}, -1},
      {"both past the end", 7, 9, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [entries, before] = DialogueRange(two, c.from, c.to);
    std::vector<int> rows;
    for (const core::DialogueEntry& e : entries) rows.push_back(e.Row);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(before, c.before < 0 ? Time{} : two[static_cast<size_t>(c.before)].Time);
  }
  // An empty record clamps to [0,0) and gives nothing.
  EXPECT_TRUE(DialogueRange({}, 0, 5).first.empty());
}

TEST(Dialogue, TranscriptKeepsTheNoticeAndDropsOtherKinds) {
  // Rows 4 and 10 keep the notice text. Summary, task and other kinds, tool-only rows and the
  // system row are dropped.
  std::vector<core::TranscriptEntry> t = Transcript(record());
  std::vector<core::TranscriptEntry> want = {
      {"user", "hello"}, {"assistant", "hi"},         {"user", notice + "\n\nwhat's up"},
      {"user", notice},  {"assistant", "see: b.txt"},
  };
  EXPECT_EQ(t, want);
}

}  // namespace
}  // namespace qv::thread
