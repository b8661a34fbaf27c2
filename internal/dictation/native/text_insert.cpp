#include "internal/dictation/native/text_insert.h"

namespace qv::dictation::native {

InsertCode InsertText(EditableText& field, const std::string& text) {
  const TextRead before = field.Read();
  // Over the selection when there is one, else at the caret (at the end when the caret is not
  // known).
  int position = -1;
  if (std::optional<TextRange> selection = field.Selection()) {
    if (!field.Delete(*selection)) return InsertCode::Failed;
    position = selection->Start;
  }
  if (position < 0) position = field.Caret();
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
  if (after.Text && (!before.Text || *after.Text != *before.Text)) return InsertCode::Inserted;
  return after.Late ? InsertCode::Unanswered : InsertCode::NotInserted;
}

}  // namespace qv::dictation::native
