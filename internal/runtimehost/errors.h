#pragma once
// The conversation host's sentinel errors, compared by identity with qv::Is through any wrapping.
// Every other failure of the package is a fresh error made where it happens. The voice refusals
// ErrVoiceBusy and ErrVoiceStale are the shared ones of internal/core/errors.h.

#include "internal/base/error.h"
#include "internal/runtimehost/attention/errors.h"
#include "internal/runtimehost/speaker/errors.h"

namespace qv::runtimehost {

// Beginning push-to-talk input while the user muted the microphone.
inline constinit const Sentinel errConversationInputMuted{
    "runtimehost: the conversation microphone is muted"};
// A push-to-talk submission was withdrawn before it could act.
inline constinit const Sentinel errSubmissionCancelled{
    "runtimehost: the manual submission was withdrawn"};
// Starting a dictation without capture.
inline constinit const Sentinel ErrDictationNoCapture{"runtimehost: the microphone is off"};
// Nobody answered a confirmation in time.
inline constinit const Sentinel ErrConsentExpired{
    "runtimehost: nobody answered the confirmation in time, so the call was not made"};
// The user refused a tool call.
inline constinit const Sentinel ErrConsentRefused{"runtimehost: the user refused this call"};
// A confirmation answered with spoken cancel words.
inline constinit const Sentinel ErrConsentCancelled{"runtimehost: the user cancelled this call"};
// A spoken confirmation answered with other words.
inline constinit const Sentinel ErrConsentSuperseded{
    "runtimehost: the user said something else, so this call was not authorized"};
// A run was asked to start while the previous one is still stopping.
inline constinit const Sentinel errRunStopping{
    "runtimehost: the previous conversation is still stopping"};
// The disk-space answer without a disk reader (never shown: it selects the fallback text).
inline constinit const Sentinel errNoDiskReader{"runtimehost: no disk reader"};
// Stopping the perception loop did not finish in time; the stop is tried again later.
inline constinit const Sentinel ErrAttentionStopping{"attention is still stopping"};
// Adding a reminder beyond the limit of reminders armed and due together.
inline constinit const Sentinel errTooManyReminders{"runtimehost: too many reminders"};
// Adding a reminder further away than the longest span.
inline constinit const Sentinel errReminderTooLong{"runtimehost: reminder too far away"};
// The agent refuses to forget the conversation while it answers; the runtime adapter returns it
// (wrapping the agent's own busy refusal) from Runtime::ClearHistory.
inline constinit const Sentinel ErrRuntimeBusy{"runtimehost: the agent is answering"};
// Adding a reminder to a closed book.
inline constinit const Sentinel errRemindersClosed{"runtimehost: reminders are closed"};

}  // namespace qv::runtimehost
