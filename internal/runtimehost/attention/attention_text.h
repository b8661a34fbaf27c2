#pragma once
// Attention text: what makes the untrusted text of senses fit to keep, to speak, to show and to
// hand to the model. Pure functions of their arguments, safe from any thread.
//
// A sense script writes whatever it likes into an observation. Identity fields (Source, ID,
// Kind, Scope) must survive secret redaction unchanged and carry no control characters, or the
// observation is refused; free text is redacted, repaired, stripped of control characters and
// cut to the inbox's byte limits. What is spoken has web addresses reduced to scheme, host and
// path, control and format characters removed, and the characters that mark up text dropped.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/i18n/messages.h"
#include "internal/runtimehost/attention/attention.h"

namespace qv::runtimehost {

// Limits of a spoken notice, in code points.
inline constexpr size_t attentionNoticesPerText = 2;
inline constexpr size_t attentionTextRunes = 320;
inline constexpr size_t attentionSummaryRunes = 120;

// text cut to the longest prefix of at most `limit` bytes that is valid UTF-8; a text within
// the limit comes back as it is.
std::string attentionBytes(std::string_view text, size_t limit);

// The observation fit to keep, or false (and a zero observation) when it must be refused.
std::pair<perception::Observation, bool> sanitizeAttentionObservation(
    const attentionRedactor& redact, const perception::Observation& o);

// A summary as a line fit for speech.
std::string attentionSpoken(std::string_view text);

struct attentionFormatted {
  std::string text;                     // empty: nothing to say
  std::vector<attentionTicket> chosen;  // with `spoken` filled
  attentionLoss shown;                  // the loss the text told; zero when not told
};

// The spoken notice for at most two of `tickets` (in the order given) and the loss line.
attentionFormatted formatAttention(std::vector<attentionTicket> tickets, const attentionLoss& loss,
                                   Time now, const i18n::Messages& m);

}  // namespace qv::runtimehost
