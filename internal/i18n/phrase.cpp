/*
 * Renders a Phrase into the language of one table. A picked catalog text gets its placeholders
 * filled from the argument phrases, each rendered the same way. Literal words pass through
 * unchanged. Equality compares the pick pointer, the words and the arguments, and the free In
 * renders a list in order.
 */
#include "internal/i18n/phrase.h"

#include <utility>

#include "internal/base/gofmt.h"

namespace qv::i18n {

Phrase::Phrase(Pick pick, std::vector<Phrase> args) : pick_(pick), args_(std::move(args)) {}

Phrase Phrase::Words(std::string words) {
  Phrase p;
  p.words_ = std::move(words);
  return p;
}

std::string Phrase::In(const Messages& m) const {
  // A null pick marks both the default phrase and a Words phrase, so the stored words come back as
  // they are: empty for the default.
  if (pick_ == nullptr) return words_;
  const std::string_view text = pick_(m);
  // With no arguments the text is never passed to the formatter, so any '%' in it is returned
  // literally.
  if (args_.empty()) return std::string(text);
  // The arguments are said first; the formatter borrows their texts for the one call.
  std::vector<std::string> said;
  said.reserve(args_.size());
  for (const Phrase& a : args_) said.push_back(a.In(m));
  std::vector<fmtdetail::Arg> args;
  args.reserve(said.size());
  for (const std::string& s : said) args.push_back(fmtdetail::MakeArg(s));
  return fmtdetail::Format(text, args.data(), args.size());
}

bool Phrase::operator==(const Phrase& other) const {
  return pick_ == other.pick_ && words_ == other.words_ && args_ == other.args_;
}

std::vector<std::string> In(const std::vector<Phrase>& list, const Messages& m) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const Phrase& p : list) out.push_back(p.In(m));
  return out;
}

}  // namespace qv::i18n
