#include "internal/dictation/native/text_insert.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qv::dictation::native {
namespace {

// A field that answers from a script. Its text is ASCII, so that characters are bytes.
class FakeField : public EditableText {
 public:
  std::string text;
  int caret = 0;  // -1: not known
  bool lengthKnown = true;
  std::optional<TextRange> selection;
  // Whether an insert is carried out: a field that takes text from a paste alone drops it,
  // though its application answers the write.
  bool takes = true;
  WriteAnswer answer = WriteAnswer::Done;  // Refused: not carried out either
  std::vector<bool> lateReads;             // by read, in order: no answer in time

  TextRead Read() override {
    const size_t i = reads_++;
    if (i < lateReads.size() && lateReads[i]) return {std::nullopt, true};
    return {text, false};
  }
  std::optional<TextRange> Selection() override { return selection; }
  int Caret() override { return caret; }
  int Length() override { return lengthKnown ? static_cast<int>(text.size()) : -1; }
  WriteAnswer Insert(int offset, const std::string& t) override {
    ++inserts;
    if (takes && answer != WriteAnswer::Refused) text.insert(static_cast<size_t>(offset), t);
    return answer;
  }
  bool Delete(TextRange r) override {
    text.erase(static_cast<size_t>(r.Start), static_cast<size_t>(r.End - r.Start));
    return true;
  }

  int inserts = 0;

 private:
  size_t reads_ = 0;
};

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
      {.name = "over a selection, dropped, unread before the write: the selection kept",
       .text = "one two three",
       .insert = "six",
       .selection = TextRange{4, 7},
       .takes = false,
       .lateReads = {true},
       .want = InsertCode::Unanswered,
       .field = "one two three"},
      {.name = "over a selection, the write unanswered: the selection kept beside the text",
       .text = "one two three",
       .insert = "six",
       .selection = TextRange{4, 7},
       .answer = WriteAnswer::Unanswered,
       .want = InsertCode::Unanswered,
       .field = "one twosix three"},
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
    EXPECT_EQ(static_cast<int>(InsertText(f, c.insert)), static_cast<int>(c.want));
    EXPECT_EQ(f.text, c.field);
  }
}

}  // namespace
}  // namespace qv::dictation::native
