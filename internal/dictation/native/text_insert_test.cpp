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
    bool utf16 = false;  // the field counts UTF-16 units, as Qt's do
    bool takes = true;
    WriteAnswer answer = WriteAnswer::Done;
    std::vector<bool> lateReads = {};
    bool lateSelection = false;
    bool lateCaret = false;
    InsertCode want;
    std::string field;  // the field's text afterwards
    // The selection handed to the caller, left standing, as start, end and the text read
    // before the write.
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
       .left = SelectionLeft{4, 7, "one two three"}},
      {.name = "over a selection of characters, unread after the write: handed over",
       .text = "一二三",
       .insert = "六",
       .selection = TextRange{1, 2},
       .lateReads = {false, true},
       .want = InsertCode::Unanswered,
       .field = "一二六三",
       .left = SelectionLeft{1, 2, "一二三"}},
      // A field that does not say in time where the text goes gets nothing: the paste does.
      {.name = "the selection not told in time: nothing written, pasted over",
       .text = "one two three",
       .insert = "six",
       .selection = TextRange{4, 7},
       .lateSelection = true,
       .want = InsertCode::NotInserted,
       .field = "one two three"},
      {.name = "the caret not told in time: nothing written at the end, pasted",
       .lateCaret = true,
       .want = InsertCode::NotInserted,
       .field = "ab"},
      // A Qt field counts UTF-16 units, two for an emoji.
      {.name = "after an emoji, in a field of UTF-16 units, the write unanswered: handed over",
       .text = "\U0001F600 one two three",
       .insert = "six",
       .selection = TextRange{7, 10},
       .utf16 = true,
       .answer = WriteAnswer::Unanswered,
       .want = InsertCode::Unanswered,
       .field = "\U0001F600 one twosix three",
       .left = SelectionLeft{7, 10, "\U0001F600 one two three"}},
      {.name = "after an emoji, in a field of UTF-16 units, answered in time: replaced",
       .text = "\U0001F600 one two three",
       .insert = "six",
       .selection = TextRange{7, 10},
       .utf16 = true,
       .want = InsertCode::Inserted,
       .field = "\U0001F600 one six three"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeField f;
    f.text = c.text;
    f.caret = c.caret;
    f.lengthKnown = c.lengthKnown;
    f.selection = c.selection;
    f.utf16 = c.utf16;
    f.takes = c.takes;
    f.answer = c.answer;
    f.lateReads = c.lateReads;
    f.lateSelection = c.lateSelection;
    f.lateCaret = c.lateCaret;
    std::optional<SelectionLeft> left = SelectionLeft{-1, -1, "stale"};
    EXPECT_EQ(static_cast<int>(InsertText(f, c.insert, &left)), static_cast<int>(c.want));
    EXPECT_EQ(f.text, c.field);
    EXPECT_EQ(left.has_value(), c.left.has_value());
    if (left && c.left) {
      EXPECT_EQ(left->Start, c.left->Start);
      EXPECT_EQ(left->End, c.left->End);
      EXPECT_EQ(left->Before, c.left->Before);
    }
    EXPECT_EQ(f.unitAsks, 0) << "the units asked of a field that may be slow to answer";
  }
}

// A selection left beside a text that went in unseen goes only while the field still holds its
// words where they were, with the text right after them: anything the user changed meanwhile,
// and words never read, keep the field as it is.
TEST(InsertTextTest, ASelectionLeftGoesOnlyWhereItsWordsStillAre) {
  struct Case {
    const char* name;
    std::string field;  // after the text went in (or not)
    SelectionLeft left = {4, 7, "one two three"};
    std::string insert = "six";
    bool utf16 = false;   // the field counts UTF-16 units, as Qt's do
    bool late = false;    // the field does not answer the read
    bool deletes = true;  // the field carries a delete out
    bool want;
    std::string after;
    int unitAsks = 0;  // of the field's units, asked only where a text goes beyond the BMP
  };
  const std::vector<Case> cases = {
      {.name = "the words and the text in place",
       .field = "one twosix three",
       .want = true,
       .after = "one six three"},
      {.name = "the words and the text in place, in a field of UTF-16 units",
       .field = "one twosix three",
       .utf16 = true,
       .want = true,
       .after = "one six three"},
      {.name = "characters in place",
       .field = "一二六三",
       .left = {1, 2, "一二三"},
       .insert = "六",
       .want = true,
       .after = "一六三"},
      // An emoji counts two UTF-16 units in a Qt field, one character in a GTK one.
      {.name = "past an emoji, in UTF-16 units",
       .field = "\U0001F600 one twosix three",
       .left = {7, 10, "\U0001F600 one two three"},
       .utf16 = true,
       .want = true,
       .after = "\U0001F600 one six three",
       .unitAsks = 1},
      {.name = "an emoji in the words, in UTF-16 units",
       .field = "one t\U0001F600osix three",
       .left = {4, 8, "one t\U0001F600o three"},
       .utf16 = true,
       .want = true,
       .after = "one six three",
       .unitAsks = 1},
      {.name = "an emoji in the text, in UTF-16 units",
       .field = "one two\U0001F600 three",
       .insert = "\U0001F600",
       .utf16 = true,
       .want = true,
       .after = "one \U0001F600 three",
       .unitAsks = 1},
      {.name = "past an emoji, in characters",
       .field = "\U0001F600 one twosix three",
       .left = {6, 9, "\U0001F600 one two three"},
       .want = true,
       .after = "\U0001F600 one six three",
       .unitAsks = 1},
      {.name = "typed before them meanwhile",
       .field = "xone twosix three",
       .want = false,
       .after = "xone twosix three"},
      {.name = "an emoji typed before them meanwhile, in UTF-16 units",
       .field = "\U0001F600 one twosix three",
       .utf16 = true,
       .want = false,
       .after = "\U0001F600 one twosix three"},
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
    f.utf16 = c.utf16;
    f.lateReads = {c.late};
    f.deletes = c.deletes;
    EXPECT_EQ(DeleteSelectionLeft(f, c.left, c.insert), c.want);
    EXPECT_EQ(f.text, c.after);
    EXPECT_EQ(f.unitAsks, c.unitAsks);
  }
}

}  // namespace
}  // namespace qv::dictation::native
