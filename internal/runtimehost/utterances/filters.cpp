/*
 * Decides whether a recognised utterance counts as the user's speech, and where the listener had
 * reached in a spoken batch. acceptsAsUserSpeech needs spoken content, refuses backchannels only
 * while the assistant is speaking, and then applies the acoustic score if one was computed.
 * isInterruptStop matches the normalised text against the stop lists. heardAnchor walks the lines
 * from spokenUnits by character count.
 */
#include "internal/runtimehost/utterances/filters.h"

#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/runtimehost/utterances/intents.h"
#include "internal/runtimehost/utterances/text.h"

namespace qv::runtimehost {

bool hasSpokenContent(std::string_view text) {
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    if (!IsSpace(d.rune) && !isPunct(d.rune)) return true;
    text.remove_prefix(d.size);
  }
  return false;
}

// White space and punctuation are dropped. Reading stops as soon as a seventh character appears. A
// run of one repeated character such as "嗯嗯嗯" also matches when that single character is in the
// list.
bool isBackchannel(std::string_view text) {
  std::string kept;
  size_t n = 0;
  char32_t first = 0;
  bool same = true;
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    text.remove_prefix(d.size);
    if (IsSpace(d.rune) || isPunct(d.rune)) continue;
    if (n == 0) first = d.rune;
    same = same && d.rune == first;
    AppendRune(&kept, d.rune);
    if (++n > maxBackchannelRunes) return false;
  }
  if (n == 0) return false;
  if (inBackchannelWords(kept)) return true;
  return same && inBackchannelWords(EncodeRune(first));
}

bool isInterruptStop(std::string_view text) {
  std::string key = normalizeIntent(text);
  return inStopSpeechIntents(key) || inShortStopIntents(key);
}

bool acceptsAsUserSpeech(const core::Recognition& rec, bool speaking) {
  std::string_view text = TrimSpace(rec.Text);
  if (!hasSpokenContent(text)) return false;
  if (speaking && isBackchannel(text)) return false;
  // With no acoustic score, the text alone decides.
  if (!rec.Evidence.Available) return true;
  return rec.Evidence.Speech >= speechScoreThreshold;
}

std::vector<std::string> spokenUnits(std::string_view batch) {
  std::vector<std::string> out;
  for (std::string_view line : Split(batch, "\n")) {
    line = TrimSpace(line);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

// Sums the character counts of the lines until the total passes heard. Example: lines of 10 and 20
// characters with heard 15 give the second line. If heard reaches past all the lines, the last
// line is used.
std::string heardAnchor(std::string_view batch, size_t heard) {
  if (heard < heardAnchorMinRunes) return {};
  std::vector<std::string> units = spokenUnits(batch);
  if (units.empty()) return {};
  const std::string* anchor = &units.back();
  size_t total = 0;
  for (const std::string& u : units) {
    total += RuneCount(u);
    if (total > heard) {
      anchor = &u;
      break;
    }
  }
  if (RuneCount(*anchor) <= heardAnchorMaxRunes) return *anchor;
  return std::string(FirstRunes(*anchor, heardAnchorMaxRunes)) + "\u2026";
}

}  // namespace qv::runtimehost
