#pragma once
// What the user sees of the conversation record: the entries of the main window's conversation
// page (`DialogueRange`) and the lines that seed the voice panel's transcript at start
// (`Transcript`). Pure functions over a copy of the record's messages; any thread.

#include <string>
#include <utility>
#include <vector>

#include "internal/agentcore/agent_message.h"
#include "internal/base/clock.h"
#include "internal/core/dialogue.h"
#include "internal/core/state.h"

namespace qv::thread {

// The text of a message: its text blocks and the text blocks inside its tool results, in block
// order, joined without separator. A message of tool calls or reasoning alone has none.
std::string RecordText(const agentcore::AgentMessage& m);

// The dialogue entries of rows [from, to) of `messages` (the bounds clamped to the record) and
// the time of the row just before `from` (the zero time when there is none). User and assistant
// messages, summaries and ended-task notices give entries; rows without text give none.
std::pair<std::vector<core::DialogueEntry>, Time> DialogueRange(
    const std::vector<agentcore::AgentMessage>& messages, int from, int to);

// One transcript line for each plain user or assistant message with text.
std::vector<core::TranscriptEntry> Transcript(const std::vector<agentcore::AgentMessage>& messages);

}  // namespace qv::thread
