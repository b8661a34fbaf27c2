#pragma once
// Compaction: folding the older part of the agent's history into one summary message so the
// history stays within what the model can take.
//
// A `Compactor` gets the history, a call builder (which turns a list of messages into one model
// call of the agent: its client and a request with its system prompt and tools) and a focus
// text, and returns the new history. Compactors wrap one another; the innermost is the
// standard summariser, which asks the model for the summary.
//
// `EstimateTokens` is the agent's token estimate: a quarter of the bytes of every text a
// message carries, rounded up per message. Pure; any thread. A compactor runs on the thread of
// the agent that calls it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentcore/agent_message.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/llm/message.h"

namespace qv::llm {
class Client;
}

namespace qv::agentcore {

// One model call: the client to send it through and the request.
struct ModelCall {
  std::shared_ptr<llm::Client> Client;
  llm::Request Request;
};

using CallBuilder = std::function<Result<ModelCall>(const std::vector<AgentMessage>& messages)>;

struct Compaction {
  std::vector<AgentMessage> Messages;  // the new history
  int Replaced = 0;                    // how many messages of the old history it replaces
  std::optional<llm::Usage> Usage;     // the summary call's tokens
  std::string Provider;                // who answered the summary call
  std::string Model;
};

class Compactor {
 public:
  virtual ~Compactor() = default;
  // ErrNothingToCompact when there is nothing to fold.
  virtual Result<Compaction> Compact(const Context& ctx, const std::vector<AgentMessage>& history,
                                     const CallBuilder& build, std::string_view focus) = 0;
};

struct SummarizerOptions {
  // The newest messages worth about this many estimated tokens stay as they are.
  int64_t KeepTokens = 4000;
};

// The standard summariser: keeps the newest messages (never starting the kept part at a tool
// result, which must stay after its call), asks the model for a summary of the rest and puts
// it first as a user message of kind "summary".
std::shared_ptr<Compactor> NewSummarizer(SummarizerOptions opts = {});

int64_t EstimateTokens(const AgentMessage& m);
int64_t EstimateTokens(const std::vector<AgentMessage>& messages);

}  // namespace qv::agentcore
