#pragma once
// A field for the tests of insertion (text_insert.h) and of the inserter built on it: it holds
// its text in memory and answers the requests of `EditableText` from a script.

#include <optional>
#include <string>
#include <vector>

#include "internal/base/utf8.h"
#include "internal/dictation/native/text_insert.h"
#include "internal/dictation/native/text_units.h"

namespace qv::dictation::native {

// Its offsets count characters, as GTK's fields do, or UTF-16 units, as Qt's do.
class FakeField : public EditableText {
 public:
  std::string text;
  bool utf16 = false;  // counts UTF-16 units
  int unitAsks = 0;    // of `CountsUTF16`
  int caret = 0;       // -1: not known
  bool lengthKnown = true;
  std::optional<TextRange> selection;
  // Whether an insert is carried out: a field that takes text from a paste alone drops it,
  // though its application answers the write.
  bool takes = true;
  WriteAnswer answer = WriteAnswer::Done;  // Refused: not carried out either
  std::vector<bool> lateReads;             // by read, in order: no answer in time
  bool lateSelection = false;              // the selection is asked, with no answer in time
  bool lateCaret = false;                  // the caret is asked, with no answer in time
  bool deletes = true;                     // whether a delete is carried out
  int reads = 0;
  int inserts = 0;

  TextRead Read() override {
    const size_t i = static_cast<size_t>(reads++);
    if (i < lateReads.size() && lateReads[i]) return {std::nullopt, true};
    return {text, false};
  }
  std::optional<TextRange> Selection(bool* late) override {
    if (late) *late = lateSelection;
    return lateSelection ? std::nullopt : selection;
  }
  int Caret(bool* late) override {
    if (late) *late = lateCaret;
    return lateCaret ? -1 : caret;
  }
  int Length() override {
    if (!lengthKnown) return -1;
    return static_cast<int>(utf16 ? UTF16Length(text) : RuneCount(text));
  }
  WriteAnswer Insert(int offset, const std::string& t) override {
    ++inserts;
    if (takes && answer != WriteAnswer::Refused) text.insert(bytesTo(offset), t);
    return answer;
  }
  bool Delete(TextRange r) override {
    if (!deletes) return false;
    const size_t from = bytesTo(r.Start);
    text.erase(from, bytesTo(r.End) - from);
    selection.reset();
    return true;
  }
  bool CountsUTF16() override {
    ++unitAsks;
    return utf16;
  }

  // The bytes of the text before the offset `units`.
  size_t bytesTo(int units) const { return ByteOffset(text, units, utf16).value_or(text.size()); }
};

}  // namespace qv::dictation::native
