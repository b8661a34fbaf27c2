#pragma once
// A field for the tests of insertion (text_insert.h) and of the inserter built on it: it holds
// its text in memory and answers the requests of `EditableText` from a script.

#include <optional>
#include <string>
#include <vector>

#include "internal/base/utf8.h"
#include "internal/dictation/native/text_insert.h"

namespace qv::dictation::native {

// Its offsets count characters, as the bus does.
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
  bool deletes = true;                     // whether a delete is carried out
  int reads = 0;
  int inserts = 0;

  TextRead Read() override {
    const size_t i = static_cast<size_t>(reads++);
    if (i < lateReads.size() && lateReads[i]) return {std::nullopt, true};
    return {text, false};
  }
  std::optional<TextRange> Selection() override { return selection; }
  int Caret() override { return caret; }
  int Length() override { return lengthKnown ? static_cast<int>(RuneCount(text)) : -1; }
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

 private:
  // The bytes of the text before its character `chars`.
  size_t bytesTo(int chars) const { return FirstRunes(text, static_cast<size_t>(chars)).size(); }
};

}  // namespace qv::dictation::native
