#pragma once
// The checks an answer of a polisher must pass before it replaces a dictated passage, and the
// texts sent with each request. Internal to the dictation package; pure functions, any thread.
//
// A polisher is a language model: it may answer the passage instead of editing it, switch
// language, pad it or cut it down. Each check refuses one of those failures; a refused answer
// leaves the heard text in place.

#include <string>
#include <string_view>
#include <vector>

namespace qv::dictation {

// Characters in the Han, Hiragana, Katakana or Hangul scripts, and in the Latin script.
struct scriptCount {
  size_t han = 0;
  size_t latin = 0;
};
scriptCount scriptRunes(std::string_view text);

// The answer switched script: a mostly Latin passage answered without Latin but with Han, kana
// or Hangul, or the other way round.
bool notARewrite(std::string_view answer, std::string_view body);
// The answer holds more than 25/10 of the trimmed passage's characters plus 12.
bool tooLong(std::string_view answer, std::string_view body);
// A passage of at most 20 characters gained more than 3 letters or digits that it never held.
bool outgrowsShortBlock(std::string_view answer, std::string_view body);
// The passage opens by correcting what an earlier block said ("不对，…").
bool opensWithCorrection(std::string_view body);
// The passage opens with a correction and the answer kept none of the markers.
bool dropsCorrection(std::string_view answer, std::string_view body);
// A passage of at least 40 characters came back with fewer than two fifths of them.
bool shrank(std::string_view answer, std::string_view body);
// A translation answer is not larger than translationReplyMaxBytes.
bool translationAnswerFits(std::string_view answer);

// The correction markers, in the order they are tried.
inline constexpr std::string_view correctionMarkers[] = {"不对", "不是",   "说错了",
                                                         "改成", "应该是", "改为"};

// Instruction texts.
std::string_view editingInstruction();
// The section appended to the editing instruction for a destination style; empty for none.
std::string_view appStyleSection(std::string_view style);
// The translation instruction for a target's English name.
std::string translationSystem(std::string_view targetName);

// Message texts.
std::string writeVocabulary(const std::vector<std::string>& vocabulary);
std::string_view contextTail(std::string_view contextText);
std::string polishUser(std::string_view body, std::string_view contextText,
                       const std::vector<std::string>& vocabulary);
std::string translationUser(std::string_view body, std::string_view contextText,
                            const std::vector<std::string>& vocabulary);

}  // namespace qv::dictation
