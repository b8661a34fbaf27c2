#pragma once
// The filters that keep noise out of the conversation, and the heard-anchor functions that tell
// the agent roughly where the user cut the assistant off. Pure functions, safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/speech.h"

namespace qv::runtimehost {

inline constexpr size_t maxBackchannelRunes = 6;
// The acoustic speech score a recognition needs to count as the user's speech.
inline constexpr float speechScoreThreshold = 0.1f;
inline constexpr size_t heardAnchorMinRunes = 4;
inline constexpr size_t heardAnchorMaxRunes = 120;

// At least one character that is neither white space nor punctuation (symbols, digits and
// letters count).
bool hasSpokenContent(std::string_view text);
// An acknowledgement sound or word ("嗯", "ok", "嗯嗯嗯"), compared exactly after white space and
// punctuation are removed, at most maxBackchannelRunes long.
bool isBackchannel(std::string_view text);
// A stop word: the normal key is a stop-speech command or a short stop word.
bool isInterruptStop(std::string_view text);
// Whether a final result is the user's speech: spoken content, not a backchannel said over the
// assistant, and an acoustic speech score of at least the threshold when one was computed.
bool acceptsAsUserSpeech(const core::Recognition& rec, bool speaking);

// The trimmed non-empty lines of a spoken batch, in order.
std::vector<std::string> spokenUnits(std::string_view batch);
// The line the listener had reached after `heard` characters ("" below heardAnchorMinRunes),
// cut to heardAnchorMaxRunes characters and "…".
std::string heardAnchor(std::string_view batch, size_t heard);

}  // namespace qv::runtimehost
