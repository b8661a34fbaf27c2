#pragma once
// The host's fixed phrase tables and the recognisers that match one utterance against them.
//
// The host answers a few spoken requests itself, without the agent: ending the session,
// cancelling the run, stopping speech, cancelling reminders, the time, the date and the disk,
// setting a reminder, reading attention notices and remembering something. Turn input tries the
// recognisers below in its own order; the final gate uses the same ones to decide that an
// utterance must act at once instead of being held. Chinese and English are both accepted,
// whatever the current language.
//
// Keys: a phrase set holds keys in normal form (lower case, no white space, no character of the
// intent punctuation). The normal key of an utterance is `normalizeIntent` of its text; the
// polite key is `politeTrim` of the normal key. A lookup is an exact match of the whole key.
//
// Everything here is a pure function of its arguments over tables built once before first use:
// no lock, no failure, safe from any thread. Texts are UTF-8; an invalid byte counts as one
// character (U+FFFD).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"

namespace qv::runtimehost {

enum class localQuery : uint8_t {
  queryNone = 0,
  queryTime = 1,
  queryDate = 2,
  queryDisk = 3,
};

enum class attentionIntentKind : uint8_t {
  attentionNone = 0,
  attentionRead = 1,
  attentionContinue = 2,
};

// Whether r belongs to the 40 characters of the intent punctuation: full stops, commas,
// exclamation, question and quotation marks, semicolons, colons, brackets of both scripts and
// the five white-space characters the recognisers produce.
bool isIntentPunctuation(char32_t r);

// The normal key: trimmed, lower-cased (simple mapping), without intent punctuation.
std::string normalizeIntent(std::string_view text);
// The polite key: one prefix of "帮我", "请", "please" and then one suffix of "一下", "吧", "呀",
// "please" removed from a normal key.
std::string politeTrim(std::string_view normalized);

// The phrase sets, looked up with the key each names.
bool inEndSessionIntents(std::string_view normalKey);
bool inCancelIntents(std::string_view normalKey);
bool inStopSpeechIntents(std::string_view normalKey);
bool inShortStopIntents(std::string_view normalKey);
bool inConfirmationCancel(std::string_view normalKey);
bool inCancelReminderIntents(std::string_view politeKey);
bool inRememberBare(std::string_view normalKey);
// backchannelWords, matched exactly (no case folding) by the backchannel filter.
bool inBackchannelWords(std::string_view word);

// The ordered suffix lists of the turn-end classifier of the turn hold.
const std::vector<std::string_view>& completeSuffixes();
const std::vector<std::string_view>& incompleteSuffixes();

// A web address of the plain or secure hypertext protocol, up to the first white-space or
// separator character, case-insensitive; used where attention text is prepared for speech.
inline constexpr std::string_view attentionURL = R"((?i)https?://[^\s\p{Z}]+)";

// The value of the polite key in the local queries.
localQuery localQueryIntent(std::string_view text);
// The polite key is a request to cancel every reminder.
bool cancelRemindersIntent(std::string_view text);

// A request to be reminded after a span of time, with the optional thing to be reminded of.
// The span is not compared with the reminder limits here.
struct reminderRequest {
  Duration after{0};
  std::string thing;
  bool ok = false;
};
// A text with any Han character is read by chineseReminder, every other by englishReminder.
reminderRequest reminderIntent(std::string_view text);
reminderRequest chineseReminder(std::string_view text);
reminderRequest englishReminder(std::string_view text);

// The text after the first loose occurrence of `word` (intent punctuation skipped, lower-cased
// text characters matched one by one), or "" when the text ends first.
std::string afterLoose(std::string_view text, std::string_view word);
// The English words of a text: lower case, apostrophes dropped, hyphens and intent punctuation
// turned into spaces, split at white space.
std::vector<std::string> englishWords(std::string_view text);
// The cleaned-up thing to be reminded of; "" when nothing is left.
std::string reminderThing(std::string_view s);

// A request to remember: bare (nothing named; the host asks what to remember) or with content.
struct rememberRequest {
  std::string content;
  bool bare = false;
  bool ok = false;
};
rememberRequest rememberContent(std::string_view text);

// The read or continue request for attention notices, in either language.
attentionIntentKind attentionIntent(std::string_view text);

}  // namespace qv::runtimehost
