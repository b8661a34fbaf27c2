#pragma once
// Well-known refusals of voice commands, compared by identity with qv::Is.
//
// The desktop shell sends a `VoiceCommand` to the conversation host; the host answers with one of
// these when the command cannot be carried out. Both are immutable and safe from any thread.

#include "internal/base/error.h"

namespace qv::core {

// The voice input is occupied (starting, finishing or processing) and cannot take the command.
inline constinit const Sentinel ErrVoiceBusy{"voice input is busy"};
// The command no longer applies: it was made for an older voice-state revision, or the
// conversation side has shut down.
inline constinit const Sentinel ErrVoiceStale{"voice request is stale"};

}  // namespace qv::core
