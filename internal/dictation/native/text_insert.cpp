#include "internal/dictation/native/text_insert.h"

namespace qv::dictation::native {

InsertCode InsertText(EditableText& field, const std::string& text) {
  const TextRead before = field.Read();
  // Over a selection the text goes in just after it, and the selection is deleted only once the
  // text is known to be in: a field that drops the text keeps what was selected, and nothing but
  // the write itself changes the field between the reads around it, nor before the caller's read
  // back. Without a selection the text goes in at the caret (at the end when the caret is not
  // known).
  const std::optional<TextRange> selection = field.Selection();
  int position = selection ? selection->End : field.Caret();
  if (position < 0) position = field.Length();
  if (position < 0) return InsertCode::Failed;
  switch (field.Insert(position, text)) {
    case WriteAnswer::Unanswered:
      // A write whose answer came too late may still have been carried out.
      return InsertCode::Unanswered;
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
  if (!before.Text) return InsertCode::Unanswered;
  if (!after.Text) return after.Late ? InsertCode::Unanswered : InsertCode::NotInserted;
  if (*after.Text == *before.Text) return InsertCode::NotInserted;
  if (selection) field.Delete(*selection);
  return InsertCode::Inserted;
}

}  // namespace qv::dictation::native
