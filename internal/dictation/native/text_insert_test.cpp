#include "internal/dictation/native/text_insert.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/dictation/native/text_insert_testing.h"

namespace qv::dictation::native {
namespace {

// Only a change the two reads around the write show counts as inserted: an application may answer
// a write it then drops, and a field read at neither end says nothing of it. A selection the text
// goes over is given up only once the text is known to be in.
TEST(InsertTextTest, CountsOnlyAChangeSeenAroundTheWrite) {
  struct Case {
    const char* name;
    std::string text = "ab";
    std::string insert = "XY";  // the dictated text
    int caret = 1;
    bool lengthKnown = true;
    std::optional<TextRange> selection = std::nullopt;
    bool takes = true;
    WriteAnswer answer = WriteAnswer::Done;
    std::vector<bool> lateReads = {};
    InsertCode want;
    std::string field;  // the field's text afterwards
    // The selection handed to the caller, left standing, as start, end and the words read.
    std::optional<SelectionLeft> left = std::nullopt;
  };
  const std::vector<Case> cases = {
      {.name = "taken at the caret", .want = InsertCode::Inserted, .field = "aXYb"},
      {.name = "the caret unknown: at the end",
       .caret = -1,
       .want = InsertCode::Inserted,
       .field = "abXY"},
      {.name = "no place to insert at",
       .caret = -1,
       .lengthKnown = false,
       .want = InsertCode::Failed,
       .field = "ab"},
      {.name = "the write refused",
       .answer = WriteAnswer::Refused,
       .want = InsertCode::Failed,
       .field = "ab"},
      {.name = "answered but dropped: unchanged, pasted into",
       .takes = false,
       .want = InsertCode::NotInserted,
       .field = "ab"},
      {.name = "an empty field that drops it, unread before the write: read back, not inserted",
       .text = "",
       .caret = 0,
       .takes = false,
       .lateReads = {true},
       .want = InsertCode::Unanswered,
       .field = ""},
      {.name = "taken, unread before the write: read back",
       .lateReads = {true},
       .want = InsertCode::Unanswered,
       .field = "aXYb"},
      {.name = "the write unanswered but carried out: read back",
       .answer = WriteAnswer::Unanswered,
       .want = InsertCode::Unanswered,
       .field = "aXYb"},
      {.name = "taken, unread after the write: read back",
       .lateReads = {false, true},
       .want = InsertCode::Unanswered,
       .field = "aXYb"},
      {.name = "over a selection of the same length: replaced",
       .text = "one two three",
       .insert = "six",
       .selection = TextRange{4, 7},
       .want = InsertCode::Inserted,
       .field = "one six three"},
      {.name = "over a selection, dropped: the selection kept, pasted over",
       .text = "one two three",
       .insert = "six",
       .selection = TextRange{4, 7},
       .takes = false,
       .want = InsertCode::NotInserted,
       .field = "one two three"},
      {.name = "over a selection, dropped, unread before the write: kept, its words unknown",
       .text = "one two three",
       .insert = "six",
       .selection = TextRange{4, 7},
       .takes = false,
       .lateReads = {true},
       .want = InsertCode::Unanswered,
       .field = "one two three",
       .left = SelectionLeft{4, 7, std::nullopt}},
      {.name = "over a selection, the write unanswered: kept beside the text, handed over",
       .text = "one two three",
       .insert = "six",
       .selection = TextRange{4, 7},
       .answer = WriteAnswer::Unanswered,
       .want = InsertCode::Unanswered,
       .field = "one twosix three",
       .left = SelectionLeft{4, 7, "two"}},
      {.name = "over a selection of characters, unread after the write: handed over",
       .text = "一二三",
       .insert = "六",
       .selection = TextRange{1, 2},
       .lateReads = {false, true},
       .want = InsertCode::Unanswered,
       .field = "一二六三",
       .left = SelectionLeft{1, 2, "二"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeField f;
    f.text = c.text;
    f.caret = c.caret;
    f.lengthKnown = c.lengthKnown;
    f.selection = c.selection;
    f.takes = c.takes;
    f.answer = c.answer;
    f.lateReads = c.lateReads;
    std::optional<SelectionLeft> left = SelectionLeft{-1, -1, "stale"};
    EXPECT_EQ(static_cast<int>(InsertText(f, c.insert, &left)), static_cast<int>(c.want));
    EXPECT_EQ(f.text, c.field);
    EXPECT_EQ(left.has_value(), c.left.has_value());
    if (left && c.left) {
      EXPECT_EQ(left->Start, c.left->Start);
      EXPECT_EQ(left->End, c.left->End);
      EXPECT_EQ(left->Words, c.left->Words);
    }
  }
}

// A selection left beside a text that went in unseen goes only while the field still holds its
// words where they were, with the text right after them: anything the user changed meanwhile,
// and words never read, keep the field as it is.
TEST(InsertTextTest, ASelectionLeftGoesOnlyWhereItsWordsStillAre) {
  struct Case {
    const char* name;
    std::string field;  // after the text went in (or not)
    SelectionLeft left = {4, 7, "two"};
    std::string insert = "six";
    bool late = false;    // the field does not answer the read
    bool deletes = true;  // the field carries a delete out
    bool want;
    std::string after;
  };
  const std::vector<Case> cases = {
      {.name = "the words and the text in place",
       .field = "one twosix three",
       .want = true,
       .after = "one six three"},
      {.name = "characters in place",
       .field = "一二六三",
       .left = {1, 2, "二"},
       .insert = "六",
       .want = true,
       .after = "一六三"},
      {.name = "typed before them meanwhile",
       .field = "xone twosix three",
       .want = false,
       .after = "xone twosix three"},
      {.name = "the selected words changed",
       .field = "one TWOsix three",
       .want = false,
       .after = "one TWOsix three"},
      {.name = "no text after them: something else changed the field",
       .field = "one twox three",
       .want = false,
       .after = "one twox three"},
      {.name = "the field shorter than the range", .field = "one", .want = false, .after = "one"},
      {.name = "words never read",
       .field = "one twosix three",
       .left = {4, 7, std::nullopt},
       .want = false,
       .after = "one twosix three"},
      {.name = "the field does not answer",
       .field = "one twosix three",
       .late = true,
       .want = false,
       .after = "one twosix three"},
      {.name = "the delete refused",
       .field = "one twosix three",
       .deletes = false,
       .want = false,
       .after = "one twosix three"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeField f;
    f.text = c.field;
    f.lateReads = {c.late};
    f.deletes = c.deletes;
    EXPECT_EQ(DeleteSelectionLeft(f, c.left, c.insert), c.want);
    EXPECT_EQ(f.text, c.after);
  }
}

}  // namespace
}  // namespace qv::dictation::native
