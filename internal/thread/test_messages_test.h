#pragma once
// Messages for the package's tests.

#include <string>

#include "internal/agentcore/agent_message.h"
#include "internal/base/clock.h"

namespace qv::thread {

// A plain text message of `role` made `sec` seconds into 2026.
inline agentcore::AgentMessage textAt(llm::Role role, std::string text, int sec,
                                      std::string kind = {}) {
  agentcore::AgentMessage m = agentcore::TextMessage(role, std::move(text), kind);
  m.Time = FromUnixNano((1767225600LL + sec) * 1000000000LL + 123456789);
  return m;
}

}  // namespace qv::thread
