#include "internal/dictation/native/text_insert.h"

#include "internal/base/utf8.h"
#include "internal/dictation/native/text_units.h"

namespace qv::dictation::native {

namespace {

// A text's length in the units a field counts: characters, or UTF-16 units.
size_t unitLength(std::string_view text, bool utf16) {
  return utf16 ? UTF16Length(text) : RuneCount(text);
}

// Whether a text holds a character beyond the Basic Multilingual Plane, from which on a field
// that counts UTF-16 units and one that counts characters disagree.
bool beyondBMP(std::string_view text) { return UTF16Length(text) != RuneCount(text); }

// The units `start` to `end` of a text, in characters or in UTF-16 units; none when the text is
// not that long or an end falls inside a character.
std::optional<std::string_view> unitRange(std::string_view text, int start, int end, bool utf16) {
  const std::optional<size_t> from = ByteOffset(text, start, utf16);
  const std::optional<size_t> to = ByteOffset(text, end, utf16);
  if (!from || !to || *to < *from) return std::nullopt;
  return text.substr(*from, *to - *from);
}

}  // namespace

InsertCode InsertText(EditableText& field, const std::string& text,
                      std::optional<SelectionLeft>* left) {
  if (left) left->reset();
  const TextRead before = field.Read();
  // Over a selection the text goes in just after it, and the selection is deleted only once the
  // text is known to be in: a field that drops the text keeps what was selected, and nothing but
  // the write itself changes the field between the reads around it, nor before the caller's read
  // back. Without a selection the text goes in at the caret (at the end when the caret is not
  // known).
  bool late = false;
  const std::optional<TextRange> selection = field.Selection(&late);
  int position = selection ? selection->End : late ? -1 : field.Caret(&late);
  // A field that does not say in time where its selection or caret is (its application is busy)
  // gets nothing written at a guessed place, such as beside the words to replace or at its end:
  // the paste that follows goes where the user's selection is.
  if (late) return InsertCode::NotInserted;
  if (position < 0) position = field.Length();
  if (position < 0) return InsertCode::Failed;
  // When the text may have gone in unseen, the selection is the caller's to delete once it sees
  // the text, with the text read before the write, which holds the selected words: this costs no
  // request of a field that may be slow to answer now.
  auto unanswered = [&] {
    if (selection && left) *left = SelectionLeft{selection->Start, selection->End, before.Text};
    return InsertCode::Unanswered;
  };
  switch (field.Insert(position, text)) {
    case WriteAnswer::Unanswered:
      // A write whose answer came too late may still have been carried out.
      return unanswered();
    case WriteAnswer::Refused:
      return InsertCode::Failed;
    case WriteAnswer::Done:
      break;
  }
  const TextRead after = field.Read();
  // Only a change between the two reads shows that the text went in: an application may answer a
  // write that its field then drops. A field not read before the write (on a busy machine its
  // application may not answer in time) tells nothing by what it holds after it, so the caller
  // reads it back against what it read before, as after a write answered late.
  if (!before.Text) return unanswered();
  if (!after.Text) return after.Late ? unanswered() : InsertCode::NotInserted;
  if (*after.Text == *before.Text) return InsertCode::NotInserted;
  if (selection) field.Delete(*selection);
  return InsertCode::Inserted;
}

bool DeleteSelectionLeft(EditableText& field, const SelectionLeft& s, std::string_view text) {
  // Words not read before the write cannot be told from others the user put there since.
  if (!s.Before) return false;
  const TextRead now = field.Read();
  if (!now.Text) return false;
  // The range counts the units of the field's toolkit, which differ from characters only from a
  // character beyond the Basic Multilingual Plane on. The field has just answered the read, so it
  // is asked now rather than while its answers were late.
  const bool utf16 = (beyondBMP(*s.Before) || beyondBMP(text)) && field.CountsUTF16();
  const std::optional<std::string_view> words = unitRange(*s.Before, s.Start, s.End, utf16);
  if (!words) return false;
  // The text went in just after the selection, so a field that no one else touched holds the
  // selected words in their range and the text right after them.
  const std::optional<std::string_view> held =
      unitRange(*now.Text, s.Start, s.End + static_cast<int>(unitLength(text, utf16)), utf16);
  if (!held || *held != std::string(*words) + std::string(text)) return false;
  return field.Delete({s.Start, s.End});
}

}  // namespace qv::dictation::native
