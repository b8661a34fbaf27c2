#pragma once
// The insertion of a text into one field through its accessibility interfaces, and the judgement
// of whether it went in. It is written against `EditableText`, the few requests it makes of the
// field, so that the judgement needs no bus: `Accessibility` serves those requests over AT-SPI.
//
// The text counts as inserted only when the field's text was read before the write and read
// changed after it. An application may answer a write that its field then drops (a field that
// takes text from a paste alone does), and one on a busy machine may not answer a read in time:
// a field not read on both sides of the write is never taken to hold the text. Nothing but the
// write changes the field before it is judged: over a selection the text goes in just after it,
// and the selection is deleted only once the text is known to be in. When that is not known in
// time, the selection is handed to the caller, which reads the field back and deletes the
// selection once it sees the text (`DeleteSelectionLeft`), and only while the field still holds
// the selected words where they were with the text right after them: otherwise the field is left
// as it is, the selected words and the text both in it.
//
// Threads: a pure function of its field; `Accessibility::InsertInto` calls it under its lock.

#include <optional>
#include <string>
#include <string_view>

#include "internal/dictation/native/shims.h"

namespace qv::dictation::native {

// A read of a field's whole text: the text, or nothing when it could not be read; `Late` when
// that was because the application did not answer in time.
struct TextRead {
  std::optional<std::string> Text;
  bool Late = false;
};

// A range of a field's text, in the units its toolkit counts (`EditableText::CountsUTF16`).
struct TextRange {
  int Start = 0;
  int End = 0;
};

// The answer to a write: carried out, refused (or failed), or not answered in time (in which case
// it may still have been carried out).
enum class WriteAnswer { Done, Refused, Unanswered };

// The requests an insertion makes of one editable field. Each is one request to the field's
// application, bounded in time by the bus.
class EditableText {
 public:
  virtual ~EditableText() = default;
  virtual TextRead Read() = 0;
  // The field's first selection when it has one that is not empty. `late` (may be null) is set
  // when the application did not answer in time, so that whether it has one is not known.
  virtual std::optional<TextRange> Selection(bool* late) = 0;
  // The caret's offset, or -1 when it is not known; `late` (may be null) is set when that is
  // because the application did not answer in time.
  virtual int Caret(bool* late) = 0;
  // The number of characters of the text, or -1 when it is not known.
  virtual int Length() = 0;
  virtual WriteAnswer Insert(int offset, const std::string& text) = 0;
  // True when the range was deleted.
  virtual bool Delete(TextRange range) = 0;
  // Whether the field counts offsets and lengths in UTF-16 units, as Qt's fields do, rather than
  // in characters, as GTK's do. The two differ only from a character beyond the Basic
  // Multilingual Plane (an emoji) on, so it is asked only where a text holds one. False when it
  // cannot be told.
  virtual bool CountsUTF16() = 0;
};

// Inserts the text over the field's selection when it has one, else at its caret (at the end when
// the caret is not known), and says whether it went in: `Inserted` (the selection, if any, is
// then deleted, as far as the field lets it), `NotInserted` (the text read unchanged after the
// write, or could not be read, or nothing written, as the field did not say in time where its
// selection or caret is), `Failed` (no place to insert at, or the write was refused) or
// `Unanswered` (the write, or a read of the text before or after it, got no answer in time, or
// the text could not be read before it: the caller reads the field back). An `Unanswered` over a
// selection leaves it standing and describes it in `left` (may be null), which is empty otherwise.
InsertCode InsertText(EditableText& field, const std::string& text,
                      std::optional<SelectionLeft>* left = nullptr);

// Deletes a selection that `InsertText` left, when the field's text holds the selected words in
// its range and `text` right after them, counted in the units of the field's toolkit; true when
// it was deleted. A selection whose words are not known, a field that cannot be read, or one that
// changed otherwise is left as it is.
bool DeleteSelectionLeft(EditableText& field, const SelectionLeft& s, std::string_view text);

}  // namespace qv::dictation::native
