#pragma once
// One run (or one compaction) of the agent loop: the working state that lives on the run's
// thread. Private to the package; `Agent` makes one per `Run` and `Compact`.

#include <optional>
#include <string_view>
#include <vector>

#include "internal/agentcore/agent.h"

namespace qv::agentcore {

class agentRun {
 public:
  agentRun(Agent* agent, AgentConfig cfg, std::vector<AgentSubscriber> subs, Context ctx);

  Error Run(std::vector<AgentMessage> prompts);
  Error Compact(std::string_view focus);

 private:
  Error loop(std::vector<AgentMessage> prompts);
  // Sends an event to every subscriber; the first error, wrapped, stops the run.
  Error emit(const AgentEvent& e);
  // Stamps, appends and reports one finished message.
  Error join(AgentMessage m);
  // The queued steering input and the steering source's messages.
  std::vector<AgentMessage> steering();
  // Whether the history ends with a user's message the model has not answered (a turn cut off
  // before its answer).
  bool lastMessageUnanswered() const;
  // One model call; its answer (a partial one on failure) joins the history.
  Result<AgentMessage> answer();
  Error runTools(const AgentMessage& answer, bool* terminate);
  // Runs one call; the result is in *out. The error is a subscriber's.
  Error callTool(const llm::Block& use, ToolOutput* out);
  ToolStep step(size_t i) const;
  // Gives every call of `uses` from `from` on an error result, so no call is left unanswered.
  void closeCalls(const std::vector<llm::Block>& uses, size_t from, const std::string& why);
  // Compacts the history. The result is a subscriber's error; the compactor's own failure is
  // in *failure.
  Error compact(std::string_view focus, Error* failure);
  llm::Request request(const std::vector<AgentMessage>& messages) const;
  qv::Time now() const;

  Agent* agent_;
  AgentConfig cfg_;
  std::vector<AgentSubscriber> subs_;
  Context ctx_;
};

}  // namespace qv::agentcore
