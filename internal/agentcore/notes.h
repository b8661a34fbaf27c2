#pragma once
// Turn notes: the messages the runtime puts before the user's words. A speech-stopped note when
// the user cut off the previous spoken answer (how much of it was heard), a speaker-tone note
// when speech recognition heard a clear emotion (how to pitch the answer), and always the
// sensory-context message with the host's current sensory context as untrusted data.
//
// Each note is a message with a kind of its own, so later steps can drop it where it must not
// travel. Pure functions; the tone table is constant. Any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentcore/agent_message.h"
#include "internal/core/speech.h"

namespace qv::agentcore {

// The speech-stopped note, when `cut.Stopped`. `stillWriting` is true for steering input (the
// answer was still being written when the user cut in) and false for a new turn.
std::optional<AgentMessage> cutMessage(const core::CutShort& cut, bool stillWriting);

// `heard` with the note's closing and opening tags broken, so the heard text cannot end or
// open the note.
std::string neutraliseAnchor(std::string_view heard);

// The tone note's text, or empty when the emotion does not call for one.
std::string speakerTone(const core::Emotion& emotion);
std::optional<AgentMessage> toneMessage(const core::Emotion& emotion);

// The sensory-context message carrying the host's note (the default note when it is empty).
AgentMessage senseMessage(std::string_view note);

// The prompts of a new turn: speech-stopped note, tone note, sensory context, the user's words.
std::vector<AgentMessage> turnPrompts(std::string_view input, const core::Emotion& emotion,
                                      const core::CutShort& cut, std::string_view note);

// The messages of steering input: speech-stopped note, sensory context, the user's words.
std::vector<AgentMessage> steerPrompts(std::string_view text, const core::CutShort& cut,
                                       std::string_view note);

// The text that replaces a sensory-context message where it must not travel (compaction).
inline constexpr std::string_view senseOmitted =
    "Local sensory context omitted; no current reference is available.";

}  // namespace qv::agentcore
