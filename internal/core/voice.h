#pragma once
// The voice strip's state and the commands the desktop shell sends about it.
//
// The conversation host writes `VoiceState` into the shared `State` (state.h); the desktop shell
// shows it and answers clicks and hotkeys with a `VoiceCommand` carrying the `Revision` it
// showed. A command made for an older revision is refused with `ErrVoiceStale`, one that finds
// the input occupied with `ErrVoiceBusy` (errors.h). Plain values; no lock.

#include <cstdint>
#include <string>

#include "internal/base/clock.h"

namespace qv::core {

enum class VoiceMode : uint8_t {
  VoiceNone = 0,
  VoiceConversation = 1,
  VoiceDictation = 2,
};

// How conversation turns are found.
enum class ConversationInput : uint8_t {
  ConversationAutomatic = 0,  // by voice-activity detection
  ConversationManual = 1,     // the user begins and finishes each input
};

// The manual input turn.
enum class ConversationTurn : uint8_t {
  ConversationIdle = 0,
  ConversationStarting = 1,
  ConversationRecording = 2,
  ConversationFinishing = 3,
};

// Why the last manual input failed.
enum class ConversationInputFailure : uint8_t {
  ConversationInputOK = 0,
  ConversationInputFailed = 1,
  ConversationInputLimit = 2,
  ConversationInputUnsupported = 3,
};

enum class VoiceAction : uint8_t {
  VoiceToggleConversation = 1,       // open or end conversation
  VoiceToggleDictation = 2,          // start or finish dictation
  VoiceEndConversation = 3,          // end conversation
  VoiceToggleMute = 4,               // mute or unmute the microphone
  VoiceCancelDictation = 5,          // cancel the dictation
  VoiceToggleConversationInput = 6,  // switch conversation input between automatic and manual
  VoiceBeginConversationInput = 7,   // begin a manual input turn
  VoiceFinishConversationInput = 8,  // finish the manual input turn
  VoiceCancelConversationInput = 9,  // cancel the manual input turn
};

struct VoiceState {
  uint64_t ID = 0;  // the current voice activity, assigned by the writer, increasing
  // Never lowered; raised with every change that makes earlier commands stale.
  uint64_t Revision = 0;
  VoiceMode Mode = VoiceMode::VoiceNone;
  bool Busy = false;           // starting, finishing or processing
  Time Since;                  // when the current activity began; zero (the epoch) when none
  std::string TargetLanguage;  // of the dictation being processed; empty when none
  bool CanCancelProcessing = false;
  core::ConversationInput ConversationInput = core::ConversationInput::ConversationAutomatic;
  core::ConversationTurn ConversationTurn = core::ConversationTurn::ConversationIdle;
  uint64_t InputID = 0;  // the current manual input turn
  ConversationInputFailure ConversationFailure = ConversationInputFailure::ConversationInputOK;

  bool operator==(const VoiceState&) const = default;
};

// A request from the desktop shell to the conversation host.
struct VoiceCommand {
  VoiceAction Action{};           // 0 until set: no action
  uint64_t ExpectedRevision = 0;  // the Revision of the voice state the sender last showed
};

}  // namespace qv::core
