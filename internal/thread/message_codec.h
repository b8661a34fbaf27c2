#pragma once
// The JSON form of an agent message, as the conversation record stores one per line and the run
// journal embeds them: "role", "blocks" (the content blocks in their wire form, or null), then
// "kind", "stop", "usage", "provider" and "model", each left out when empty, and "time" (RFC 3339
// with fractional seconds and the local zone offset).
//
// Decoding matches member names as a standard record decoder does (an exact match first, else
// without regard to ASCII case), ignores members a message does not have, and refuses a block of
// an unknown type with "block <place>: unknown block type <quoted type>". Pure functions; any
// thread.

#include <string>
#include <string_view>
#include <vector>

#include "internal/agentcore/agent_message.h"
#include "internal/base/result.h"

namespace qv::thread {

// Compact JSON of one message.
Result<std::string> EncodeMessage(const agentcore::AgentMessage& m);
// One message from exactly one JSON object (white space around it allowed).
Result<agentcore::AgentMessage> DecodeMessage(std::string_view json);

// A JSON array of messages; "null" when there are none.
Result<std::string> EncodeMessages(const std::vector<agentcore::AgentMessage>& messages);
// An array of messages; "null" gives none.
Result<std::vector<agentcore::AgentMessage>> DecodeMessages(std::string_view json);

}  // namespace qv::thread
