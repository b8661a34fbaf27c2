#pragma once
// The voice decision of the conversation host: at most one voice interaction runs at a time
// (none, a spoken conversation or a dictation), and every command of the desktop shell is
// decided from a fixed set of facts read under the host's voice lock. The decision itself is a
// pure function here, so that the whole table can be checked on its own; the host prepares the
// request the decision gives while it still holds the voice lock and carries it out afterwards
// (voice_modes.cpp).
//
// Threads: plain values and pure functions; no lock.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/core/voice.h"

namespace qv::runtimehost {

// Push-to-talk limits: a turn lasts at most manualInputMaxSpan from its reservation, and its
// window closes within manualInputFinishWait of the finish; one cancel of an input window may
// take manualInputCancelWait; a turn joins at most manualInputMaxSegments segments and
// manualInputMaxBytes bytes of text, word spaces included.
inline constexpr Duration manualInputMaxSpan = seconds(120);
inline constexpr Duration manualInputFinishWait = seconds(5);
inline constexpr Duration manualInputCancelWait = seconds(2);
inline constexpr int manualInputMaxSegments = 128;
inline constexpr size_t manualInputMaxBytes = 65536;

// What a decision is made from, read together under the voice lock.
struct voiceFacts {
  core::VoiceMode mode = core::VoiceMode::VoiceNone;
  bool starting = false;
  bool ending = false;
  bool switching = false;
  bool tearingDown = false;
  bool delivering = false;  // a dictation result is being delivered
  bool recording = false;   // the dictation lane captures
  bool pending = false;     // an utterance has started and its final has not arrived
  bool canCancelProcessing = false;
  core::ConversationInput inputStyle = core::ConversationInput::ConversationAutomatic;
  core::ConversationTurn turnPhase = core::ConversationTurn::ConversationIdle;
  bool userMuted = false;
  bool holdPending = false;        // the turn hold holds a turn of this session
  bool submissionPending = false;  // a push-to-talk submission is registered
};

// What a command becomes.
enum class voiceRequest : uint8_t {
  voiceRefused = 0,
  voiceStartDictation = 1,
  voiceFinishDictation = 2,
  voiceCancelDictation = 3,
  voiceCancelProcessing = 4,
  voiceStartConversation = 5,
  voiceToggleConversationMute = 6,
  voiceEndConversation = 7,
  voiceToggleConversationInput = 8,
  voiceBeginConversationInput = 9,
  voiceFinishConversationInput = 10,
  voiceCancelConversationInput = 11,
};

// A start accepted for `mode` under voice id `id`.
struct voiceReservation {
  uint64_t id = 0;
  core::VoiceMode mode = core::VoiceMode::VoiceNone;
  Time acceptedAt;
};

// One push-to-talk turn's identity, copied out of the voice record for the unlocked steps.
struct manualTurnHandle {
  bool active = false;  // false: there was no turn
  uint64_t id = 0;
  uint64_t generation = 0;
  Context ctx;
  CancelFunc cancel;
  Time acceptedAt;  // zero in handles made for a finish or a retirement
};

// A prepared request, handed from the locked to the unlocked phase.
struct voicePlan {
  voiceRequest request = voiceRequest::voiceRefused;
  voiceReservation res;
  uint64_t id = 0;            // the voice, delivery or turn id the request acts on
  bool muted = false;         // the user-muted value a mute toggle sets
  manualTurnHandle turn;      // the turn retired or reserved at preparation
  bool manualClosed = false;  // the microphone stays closed: push-to-talk is idle
  core::ConversationInput target = core::ConversationInput::ConversationAutomatic;
  uint64_t generation = 0;   // the session generation at preparation
  uint64_t token = 0;        // the input-style switch sequence at preparation
  bool switchStyle = false;  // a begin switches to push-to-talk first
};

// The request a command becomes, or voiceRefused with ErrVoiceBusy, ErrVoiceStale or
// errConversationInputMuted.
std::pair<voiceRequest, Error> decideVoice(const voiceFacts& f, core::VoiceAction action);
// A dictation start asked for without a command (the desktop's own start action).
std::pair<voiceRequest, Error> decideDictationStart(const voiceFacts& f);

// Whether two joined pieces of a push-to-talk turn need a space between them: only when both
// sides are Latin word characters (ASCII letters and digits).
bool needsWordSpace(std::string_view prev, std::string_view next);
bool isLatinWordRune(char32_t r);

}  // namespace qv::runtimehost
