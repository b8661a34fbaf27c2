/*
 * Table tests for the notice and task-ended formats and for DialogueEntry::IsSummary. Each table
 * case is traced with its name, so a failure names the case. The round-trip test appends a second
 * line to every head to show that parsing reads the first line only.
 */
#include "internal/core/dialogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::core {
namespace {

// A background-status line as the conversation host writes it.
const std::string notice =
    "(2 background tasks are running: tidy downloads; rename photos. Do not read this line out.)";

TEST(TaskNotice, IsAndStrip) {
  struct Case {
    std::string name;
    std::string text;
    bool isNotice;
    std::string stripped;
  };
  // The cases cover text kept after the notice, notices that fail by one missing part, and a
  // notice that is not on the first line.
  const std::vector<Case> cases = {
      {"notice, empty line, greeting", notice + "\n\nhello there", true, "hello there"},
      {"notice and greeting", notice + "\nhello", true, "hello"},
      {"notice only", notice, true, ""},
      {"notice and line breaks only", notice + "\n\n\n", true, ""},
      {"later line breaks stay", notice + "\n\nfirst\n\nsecond", true, "first\n\nsecond"},
      {"no leading parenthesis", notice.substr(1) + "\nhello", false, notice.substr(1) + "\nhello"},
      {"missing mark", "(tasks are going. Do not read this line out.)\nhi", false,
       "(tasks are going. Do not read this line out.)\nhi"},
      {"wrong ending", "(1 background tasks are running: x.)\nhi", false,
       "(1 background tasks are running: x.)\nhi"},
      {"notice on the second line", "hello\n" + notice, false, "hello\n" + notice},
      {"ordinary text", "what's the weather", false, "what's the weather"},
      {"empty", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsTaskNotice(c.text), c.isNotice);
    EXPECT_EQ(StripTaskNotice(c.text), c.stripped);
  }
}

TEST(TaskEnded, Head) {
  struct Case {
    std::string name;
    std::string description;
    TaskStatus status;
    std::string want;
  };
  // Descriptions are collapsed and trimmed, including Unicode blanks. Any status without its own
  // word comes out as "unknown".
  const std::vector<Case> cases = {
      {"collapsed and trimmed", "  tidy\n  the   downloads\t folder \n", TaskStatus::Done,
       "The background task (tidy the downloads folder) has ended (completed)."},
      {"running reads unknown", "x", TaskStatus::Running,
       "The background task (x) has ended (unknown)."},
      {"cancelling reads unknown", "x", TaskStatus::Cancelling,
       "The background task (x) has ended (unknown)."},
      {"no status reads unknown", "x", TaskStatus::None,
       "The background task (x) has ended (unknown)."},
      {"failed", "x", TaskStatus::Failed, "The background task (x) has ended (failed)."},
      {"stopped", "x", TaskStatus::Stopped, "The background task (x) has ended (stopped)."},
      {"unicode blanks", "\xE3\x80\x80整理\xE3\x80\x80照片\xC2\xA0", TaskStatus::Done,
       "The background task (整理 照片) has ended (completed)."},
      {"empty description", " \n ", TaskStatus::Done,
       "The background task () has ended (completed)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TaskEndedHead(c.description, c.status), c.want);
  }
}

TEST(TaskEnded, RoundTrip) {
  struct Case {
    std::string name;
    std::string description;
    TaskStatus status;
    std::string wantDescription;
    TaskStatus wantStatus;
  };
  // "running comes back unknown" shows that the round trip loses statuses without their own word.
  // The two separator cases show that the split at the last separator keeps a description that
  // holds ") has ended (" or even the whole tail.
  const std::vector<Case> cases = {
      {"done", "  tidy\n  the   downloads ", TaskStatus::Done, "tidy the downloads",
       TaskStatus::Done},
      {"failed", "x", TaskStatus::Failed, "x", TaskStatus::Failed},
      {"stopped", "x", TaskStatus::Stopped, "x", TaskStatus::Stopped},
      {"running comes back unknown", "x", TaskStatus::Running, "x", TaskStatus::Unknown},
      {"description holding the separator", "a) has ended (completed", TaskStatus::Failed,
       "a) has ended (completed", TaskStatus::Failed},
      {"description holding the whole tail", "b) has ended (stopped).", TaskStatus::Done,
       "b) has ended (stopped).", TaskStatus::Done},
      {"empty description", "", TaskStatus::Done, "", TaskStatus::Done},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = TaskEndedHead(c.description, c.status) + "\nThe result was written.";
    std::optional<TaskEnded> got = ParseTaskEnded(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(got->Description, c.wantDescription);
    EXPECT_EQ(got->Status, c.wantStatus);
  }
}

TEST(TaskEnded, ParseRefusals) {
  // Each text breaks one rule: an unknown or wrongly cased word, a missing or extra character at
  // the end, an altered prefix, no separator, a head that is not on the first line, or empty text.
  const std::vector<std::string> texts = {
      "The background task (x) has ended (running).",
      "The background task (x) has ended (done).",
      "The background task (x) has ended (Completed).",
      "The background task (x) has ended (completed)",
      "The background task (x) has ended (completed). ",
      "The background task (x) ended (completed).",
      "the background task (x) has ended (completed).",
      " The background task (x) has ended (completed).",
      "The background task ().",
      "The background task (",
      "hello\nThe background task (x) has ended (completed).",
      "",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(ParseTaskEnded(t).has_value());
  }
}

TEST(DialogueEntry, IsSummary) {
  struct Case {
    std::string who;
    bool flag;
    bool want;
  };
  // Either the flag or the word "summary" in Who is enough; an unflagged entry with another Who is
  // not a summary.
  const std::vector<Case> cases = {
      {"summary", false, true},
      {"assistant", true, true},
      {"assistant", false, false},
      {"task", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who + (c.flag ? " flagged" : ""));
    DialogueEntry e;
    e.Who = c.who;
    e.Summary = c.flag;
    EXPECT_EQ(e.IsSummary(), c.want);
  }
}

}  // namespace
}  // namespace qv::core
