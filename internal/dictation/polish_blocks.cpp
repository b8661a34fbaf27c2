#include "internal/base/strings.h"
#include "internal/dictation/polish.h"
#include "internal/dictation/text.h"

namespace qv::dictation {
namespace {

bool isBlank(char32_t r) { return r == ' ' || r == '\t' || r == '\n'; }

// Whether a sentence ends just before position i (1 <= i <= runes.size()). A full stop counts
// only at the end or before a blank, a quotation mark or a closing parenthesis, so that 3.14 or
// example.com is never cut.
bool sentenceEndsBefore(const std::vector<char32_t>& runes, size_t i) {
  const char32_t r = runes[i - 1];
  switch (r) {
    case U'。':
    case U'！':
    case U'？':
    case U'；':
    case U'!':
    case U'?':
    case U';':
    case U'…':
      return true;
    case U'.':
      break;
    default:
      return false;
  }
  if (i == runes.size()) return true;
  switch (runes[i]) {
    case U'\t':
    case U'\n':
    case U' ':
    case U'"':
    case U'\'':
    case U')':
    case U'\u2019':
    case U'\u201D':
    case U'\uFF09':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<std::string> splitBlocks(std::string_view text, int budget) {
  if (TrimSpace(text).empty()) return {};
  if (budget <= 0) return {std::string(text)};
  const runeText rt = decodeRunes(text);
  const size_t total = rt.runes.size();
  const auto max = static_cast<size_t>(budget);
  std::vector<std::string> blocks;
  size_t pos = 0;
  while (pos < total) {
    const size_t rest = total - pos;
    if (rest <= max) {
      blocks.emplace_back(text.substr(rt.offsets[pos]));
      break;
    }
    // Positions are counted from pos: a cut at i leaves i characters in the block.
    auto ends = [&](size_t i) { return sentenceEndsBefore(rt.runes, pos + i); };
    const size_t limit = std::min(rest, static_cast<size_t>(maxBlockFactor) * max);
    size_t cut = 0;
    for (size_t i = max; i >= 1 && cut == 0; --i) {
      if (ends(i)) cut = i;
    }
    for (size_t i = max + 1; i <= limit && cut == 0; ++i) {
      if (ends(i)) cut = i;
    }
    for (size_t i = limit; i >= 1 && cut == 0; --i) {
      if (isBlank(rt.runes[pos + i - 1])) cut = i;
    }
    if (cut == 0) cut = limit;
    blocks.emplace_back(text.substr(rt.offsets[pos], rt.offsets[pos + cut] - rt.offsets[pos]));
    pos += cut;
  }
  return blocks;
}

blockEdges edges(std::string_view block) {
  const std::string_view body = TrimSpace(block);
  if (body.empty()) return {block, {}, {}};
  const size_t start = static_cast<size_t>(body.data() - block.data());
  return {block.substr(0, start), body, block.substr(start + body.size())};
}

}  // namespace qv::dictation
