#pragma once
// The vocabulary's rules: the hot words the user says often and recognition tends to mishear,
// kept in the configuration's `asr_hotwords` in the order they were added. `addHotword` checks a
// word against the list and answers the longer list or why not; the page (vocabulary_native.cpp)
// and the add field of a dictation record both go through it, so the rules and texts are one.
//
// Pure functions; any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/i18n/messages.h"

namespace qv::desktop {

// What `addHotword` found.
inline constexpr int hotwordOK = 0;
inline constexpr int hotwordEmpty = 1;
inline constexpr int hotwordDuplicate = 2;
inline constexpr int hotwordTooLong = 3;
inline constexpr int hotwordControl = 4;
inline constexpr int hotwordTooMany = 5;
inline constexpr int hotwordTotalTooLong = 6;

// The list with the trimmed word appended and hotwordOK, or the list unchanged and the first
// rule the word breaks: empty after trimming, already listed (byte for byte, so letter case
// counts), more than 20 code points, a control character, 50 words listed, more than 500 code
// points in all.
std::pair<std::vector<std::string>, int> addHotword(const std::vector<std::string>& words,
                                                    std::string_view word);

// The text of a rule; empty for hotwordOK, hotwordEmpty and unknown codes.
std::string hotwordProblemText(int code, const i18n::Messages& m);

// The list without every entry equal to `word`.
std::vector<std::string> removeHotword(const std::vector<std::string>& words,
                                       std::string_view word);

// The legend of the word list: "3 / 50 words · 12 / 500 characters".
std::string hotwordUsage(const std::vector<std::string>& words, const i18n::Messages& m);

}  // namespace qv::desktop
