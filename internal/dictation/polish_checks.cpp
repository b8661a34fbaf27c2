/*
 * Implements the answer checks and builds the user messages sent to a polisher. The script, length
 * and novelty checks decode text rune by rune, while the correction checks compare byte prefixes
 * against correctionMarkers in their declared order. polishUser and translationUser share one
 * builder. It lays out the vocabulary, then the last 800 characters of the context, then the
 * passage, with a blank line between sections.
 */
#include "internal/dictation/polish_checks.h"

#include <set>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/dictation/polish.h"
#include "internal/dictation/text.h"

namespace qv::dictation {
namespace {

// substr clamps at the end of s, so a prefix longer than s simply compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

template <class Fn>
void forEachRune(std::string_view text, Fn fn) {
  // The loop ends only once text is empty, so it relies on DecodeRune consuming at least one byte
  // per call, even on broken UTF-8.
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    text.remove_prefix(d.size);
    fn(d.rune);
  }
}

}  // namespace

scriptCount scriptRunes(std::string_view text) {
  scriptCount c;
  forEachRune(text, [&c](char32_t r) {
    if (isHanKanaHangul(r)) {
      ++c.han;
    } else if (isLatin(r)) {
      ++c.latin;
    }
  });
  return c;
}

bool notARewrite(std::string_view answer, std::string_view body) {
  const scriptCount b = scriptRunes(body);
  const scriptCount a = scriptRunes(answer);
  // For a mostly Latin body, the answer is refused only when it has no Latin and some Han, kana or
  // Hangul; "We meet on Thursday." answered with "我们周四开会。" is refused.
  if (b.latin > b.han) return a.latin == 0 && a.han > 0;
  // Equal non-zero counts take the Han branch.
  if (b.han > 0 && b.han >= b.latin) return a.han == 0 && a.latin > 0;
  // A body in neither script, such as "1234 !!", is never refused.
  return false;
}

bool tooLong(std::string_view answer, std::string_view body) {
  // Integer arithmetic: a 100-character body allows 100*25/10+12 = 262, and a 2-character body
  // allows 5+12 = 17. The answer is counted untrimmed.
  const size_t limit = RuneCount(TrimSpace(body)) * polishMaxShare / 10 + polishGrowthRunes;
  return RuneCount(answer) > limit;
}

bool outgrowsShortBlock(std::string_view answer, std::string_view body) {
  body = TrimSpace(body);
  if (RuneCount(body) > polishShortBlockRunes) return false;
  std::set<char32_t> held;
  forEachRune(body, [&held](char32_t r) { held.insert(r); });
  size_t novel = 0;
  forEachRune(answer, [&](char32_t r) {
    // Occurrences count, not distinct characters, and punctuation is free, so "xxxx" against "abc"
    // gives 4 novel characters and is refused.
    if ((isLetter(r) || isDigit(r)) && held.count(r) == 0) ++novel;
  });
  return novel > polishShortNovelRunes;
}

bool opensWithCorrection(std::string_view body) {
  for (std::string_view marker : correctionMarkers) {
    if (!startsWith(body, marker)) continue;
    std::string_view rest = TrimSpace(body.substr(marker.size()));
    // 改成, 应该是 and 改为 always count as corrections. 不对, 不是 and 说错了 count only when bare or followed
    // by a comma, a full stop or 啊.
    if (rest.empty() || marker == "改成" || marker == "应该是" || marker == "改为") return true;
    for (std::string_view next : {"，", ",", "。", "啊"}) {
      if (startsWith(rest, next)) return true;
    }
    // "不是…" and "不对…" followed by anything else start an ordinary sentence.
  }
  return false;
}

bool dropsCorrection(std::string_view answer, std::string_view body) {
  if (!opensWithCorrection(TrimSpace(body))) return false;
  for (std::string_view marker : correctionMarkers) {
    // Any marker anywhere in the answer keeps it, even one different from the marker the body
    // opened with.
    if (answer.find(marker) != std::string_view::npos) return false;
  }
  return true;
}

bool shrank(std::string_view answer, std::string_view body) {
  const size_t b = RuneCount(TrimSpace(body));
  const size_t a = RuneCount(TrimSpace(answer));
  // Only bodies of 40 or more characters are checked. For 40 → 15, 75 < 80, so it is refused; for
  // 40 → 16, 80 < 80 is false, so it passes.
  return b >= 40 && a * 5 < b * 2;
}

bool translationAnswerFits(std::string_view answer) {
  // The limit is in bytes, not characters.
  return answer.size() <= translationReplyMaxBytes;
}

std::string writeVocabulary(const std::vector<std::string>& vocabulary) {
  std::string out;
  for (const std::string& term : vocabulary) {
    std::string_view t = TrimSpace(term);
    // Blank terms are skipped, so a list of only blanks yields an empty string, which polishUser
    // treats as no vocabulary.
    if (t.empty()) continue;
    if (!out.empty()) out += '\n';
    out += t;
  }
  return out;
}

std::string_view contextTail(std::string_view contextText) {
  return lastRunes(contextText, polishContextRunes);
}

namespace {

// The parts every message shares: the vocabulary, the context under its heading, the passage
// under its heading.
std::string message(std::string_view contextHeading, std::string_view passageHeading,
                    std::string_view body, std::string_view contextText,
                    const std::vector<std::string>& vocabulary) {
  std::string out;
  const std::string terms = writeVocabulary(vocabulary);
  if (!terms.empty()) out += "Vocabulary:\n" + terms + "\n\n";
  if (!contextText.empty()) {
    out += contextHeading;
    out += contextTail(contextText);
    out += "\n\n";
  }
  out += passageHeading;
  out += body;
  return out;
}

}  // namespace

std::string polishUser(std::string_view body, std::string_view contextText,
                       const std::vector<std::string>& vocabulary) {
  // With neither context nor vocabulary, the passage goes out bare, without the rewrite heading.
  if (contextText.empty() && writeVocabulary(vocabulary).empty()) return std::string(body);
  return message("Already written:\n", "Rewrite this passage:\n", body, contextText, vocabulary);
}

std::string translationUser(std::string_view body, std::string_view contextText,
                            const std::vector<std::string>& vocabulary) {
  // A translation always carries its passage heading, even with no context or vocabulary.
  return message("Already translated:\n", "Translate this passage:\n", body, contextText,
                 vocabulary);
}

}  // namespace qv::dictation
