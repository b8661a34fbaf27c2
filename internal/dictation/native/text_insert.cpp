#include "internal/dictation/native/text_insert.h"

#include "internal/base/utf8.h"

namespace qv::dictation::native {

namespace {

// The characters `start` to `end` of a text, one for each character as the bus counts them; none
// when the text is not that long.
std::optional<std::string_view> charRange(std::string_view text, int start, int end) {
  if (start < 0 || end < start) return std::nullopt;
  std::string_view head = FirstRunes(text, static_cast<size_t>(end));
  if (RuneCount(head) != static_cast<size_t>(end)) return std::nullopt;
  head.remove_prefix(FirstRunes(head, static_cast<size_t>(start)).size());
  return head;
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
  const std::optional<TextRange> selection = field.Selection();
  int position = selection ? selection->End : field.Caret();
  if (position < 0) position = field.Length();
  if (position < 0) return InsertCode::Failed;
  // When the text may have gone in unseen, the selection is the caller's to delete once it sees
  // the text; its words come from the read before the write, so this costs no request.
  auto unanswered = [&] {
    if (selection && left) {
      SelectionLeft s{selection->Start, selection->End, std::nullopt};
      if (before.Text) {
        if (std::optional<std::string_view> words = charRange(*before.Text, s.Start, s.End)) {
          s.Words = std::string(*words);
        }
      }
      *left = std::move(s);
    }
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
  if (!s.Words) return false;
  const TextRead now = field.Read();
  if (!now.Text) return false;
  // The text went in just after the selection, so a field that no one else touched holds the
  // selected words in their range and the text right after them.
  const std::optional<std::string_view> held =
      charRange(*now.Text, s.Start, s.End + static_cast<int>(RuneCount(text)));
  if (!held || *held != *s.Words + std::string(text)) return false;
  return field.Delete({s.Start, s.End});
}

}  // namespace qv::dictation::native
