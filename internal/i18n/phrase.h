// A phrase: a text of the catalog and the arguments of its placeholders, kept as they are so
// that the phrase is said in the language of whoever shows it, at the time it is shown.
//
// Start-up and the runtime assembly make their notices as phrases; the windows say them with
// the table they draw with. A notice made under one language therefore reads in the other once
// the user switches, in the popover, the voice panel and the settings window alike.
//
//   i18n::Phrase missing([](const i18n::Messages& m) { return m.Notice.PlanTTSCloudKeyMissing; },
//                        {i18n::Phrase::Words("MiniMax"), fieldName});
//   missing.In(i18n::En());  // "MiniMax is missing API Key; the voice is unavailable."
//
// Phrases are plain values: copy them freely and read them from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/i18n/messages.h"

namespace qv::i18n {

// Picks one text out of a table. A function without state, usually a lambda such as
//   [](const Messages& m) { return m.Notice.PlanTTSLocalMissing; }
using Pick = std::string_view (*)(const Messages&);

class Phrase {
 public:
  // Says nothing.
  Phrase() = default;
  // The text `pick` chooses, its placeholders filled with `args`, each said in the same
  // language (as text: %s or %v). Without arguments the text is said as it stands.
  explicit Phrase(Pick pick, std::vector<Phrase> args = {});
  // Words from outside the catalog (a name, a path, another component's own text), the same in
  // every language.
  static Phrase Words(std::string words);

  // The phrase in the language of `m`.
  std::string In(const Messages& m) const;
  // Says nothing at all.
  bool Empty() const { return pick_ == nullptr && words_.empty(); }

  bool operator==(const Phrase& other) const;

 private:
  Pick pick_ = nullptr;
  std::string words_;
  std::vector<Phrase> args_;
};

// Each phrase of `list` in the language of `m`, in order.
std::vector<std::string> In(const std::vector<Phrase>& list, const Messages& m);

}  // namespace qv::i18n
