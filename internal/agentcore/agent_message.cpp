/*
 * Builds and inspects agent messages: a constructor for a message with one text block, the joined
 * text, the tool-use blocks in order, and a filter by kind. Each helper works on plain values and
 * keeps no state.
 */
#include "internal/agentcore/agent_message.h"

#include <algorithm>

namespace qv::agentcore {

AgentMessage TextMessage(llm::Role role, std::string text, std::string_view kind) {
  AgentMessage m;
  m.Role = role;
  m.Blocks.push_back(llm::TextBlock(std::move(text)));
  m.Kind = std::string(kind);
  return m;
}

std::string MessageText(const AgentMessage& m) { return llm::JoinText(m.Blocks); }

std::vector<llm::Block> ToolUses(const AgentMessage& m) {
  std::vector<llm::Block> out;
  for (const llm::Block& b : m.Blocks) {
    if (b.Type == llm::BlockType::ToolUse) out.push_back(b);
  }
  return out;
}

std::vector<AgentMessage> WithoutKind(std::vector<AgentMessage> messages, std::string_view kind) {
  // erase_if keeps the remaining messages in order; an empty `kind` drops every plain conversation
  // message.
  std::erase_if(messages, [kind](const AgentMessage& m) { return m.Kind == kind; });
  return messages;
}

}  // namespace qv::agentcore
