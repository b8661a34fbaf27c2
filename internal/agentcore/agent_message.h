#pragma once
// The messages of the agent's history: a model message (role and content blocks) with what the
// agent keeps beside it, a kind that says what the message is, why an answer stopped, the token
// usage of the call that produced it, who answered and when the message was made.
//
// The same record travels to the conversation record and the run journal. Plain values; pure
// helpers, any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/llm/message.h"

namespace qv::agentcore {

// Kinds of messages that are not plain conversation.
inline constexpr std::string_view KindSpeechStopped = "speech_stopped";
inline constexpr std::string_view KindSpeakerTone = "speaker_tone";
inline constexpr std::string_view KindSenseAttention = "sense_attention";
inline constexpr std::string_view KindTaskNotification = "task_notification";
inline constexpr std::string_view KindSummary = "summary";
// The note the agent adds after an answer that stopped at the output limit.
inline constexpr std::string_view KindResume = "resume";

struct AgentMessage {
  llm::Role Role = llm::Role::User;
  std::vector<llm::Block> Blocks;
  std::string Kind;  // empty for plain conversation
  // Assistant messages: why the answer stopped ("end", "tool_use", "length", "safety", "error",
  // "aborted", "other").
  std::string Stop;
  std::optional<llm::Usage> Usage;  // the tokens of the call that produced the message
  std::string Provider;             // who answered (the client's name)
  std::string Model;                // the model that answered
  qv::Time Time{};                  // when the message was made; set when it joins the history

  bool operator==(const AgentMessage&) const = default;
};

// A message of `role` holding one text block.
AgentMessage TextMessage(llm::Role role, std::string text, std::string_view kind = {});

// The texts of the message's text blocks, joined without separator.
std::string MessageText(const AgentMessage& m);

// The tool-use blocks of the message, in order.
std::vector<llm::Block> ToolUses(const AgentMessage& m);

// The JSON form of a message, as the run journal and the conversation record store it: "role",
// "blocks" (the content blocks' wire form, or null), then "kind", "stop", "usage", "provider"
// and "model", each left out when empty, and "time" (RFC 3339 with nanoseconds and the local
// zone's offset; the zero time as "0001-01-01T00:00:00Z"). Decoding ignores members a message
// does not have and refuses a block of an unknown type.
Result<std::string> EncodeAgentMessage(const AgentMessage& m);
Result<AgentMessage> DecodeAgentMessage(std::string_view json);

// `messages` without those of `kind`.
std::vector<AgentMessage> WithoutKind(std::vector<AgentMessage> messages, std::string_view kind);

}  // namespace qv::agentcore
