#pragma once
// ThreadStore: what the agent runtime needs of the conversation record. The runtime appends
// every finished message of a conversation run, checkpoints every compacted history, empties
// the record when the user clears the conversation, and loads its history from it.
//
// Implementations take their own lock; every operation may be called from any thread. The
// runtime never calls one while holding a lock of its own.

#include <vector>

#include "internal/agentcore/agent_message.h"
#include "internal/base/error.h"

namespace qv::agentcore {

class ThreadStore {
 public:
  virtual ~ThreadStore() = default;
  // Adds one message at the end of the record.
  virtual Error Append(const AgentMessage& m) = 0;
  // Records a compacted history as the record's new starting point.
  virtual Error Checkpoint(const std::vector<AgentMessage>& history) = 0;
  // Empties the record.
  virtual Error Clear() = 0;
  // The history to resume: the last checkpointed history and the messages appended after it.
  virtual std::vector<AgentMessage> Messages() = 0;
};

}  // namespace qv::agentcore
