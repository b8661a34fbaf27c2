#pragma once
// Agent: the agent loop. It keeps a message history, sends it with a system prompt and the
// tool definitions to the model, runs the tool calls of each answer through the tool
// middleware one after another, and repeats until the model answers without calling a tool or
// the turn limit is reached.
//
// `Run` (context, prompts):
//   - the prompts join the history, followed by any steering input already queued; with no
//     prompts the run takes the queued steering input, else the queued follow-ups, else fails
//     with ErrNothingToContinue (a bare history is never answered again: after a cancelled
//     turn that would redo what the user stopped);
//   - before every model call: when a compactor is set and the history's estimate exceeds
//     `CompactAt`, the history is compacted first (a failure other than cancellation leaves it
//     as it was and the call goes ahead); a call that fails because the context window
//     overflowed compacts once and is made again;
//   - a model call beyond `MaxTurns` in one run fails the run with ErrTurnLimit;
//   - an answer cut at the output limit is followed by a user message of kind "resume" and
//     another call;
//   - after each answer and its tool calls the steering queue and the steering source are
//     polled, and their messages join the history before the next call; when the run would
//     stop, the follow-up queue is taken and the run goes on with it;
//   - cancelling the context ends the run with the context's error; tool calls that were not
//     run get error results, so every tool call in the history has its result.
// Another `Run` or `Compact` while one is under way fails with ErrBusy.
//
// Events go to the subscribers in order, on the run's thread. An error a subscriber returns
// stops the run, which fails with that error wrapped.
//
// Threads: `Run` and `Compact` block their caller; every other method may be called from any
// thread at any time, also while a run is under way (the queues and the history are guarded
// by the agent's lock, which is never held while a subscriber, the model or a tool runs). A run
// works on a copy of the configuration taken at its start.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentcore/agent_message.h"
#include "internal/agentcore/agent_tool.h"
#include "internal/agentcore/compaction.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/llm/message.h"

namespace qv::llm {
class Client;
}

namespace qv::agentcore {

// The turn limit of a configuration that gives none.
inline constexpr int defaultMaxTurns = 12;

struct AgentConfig {
  std::shared_ptr<llm::Client> Client;
  llm::Request Request;            // the template: model, limits, reasoning switches
  std::vector<llm::Block> System;  // the system prompt
  std::vector<AgentTool> Tools;
  int MaxTurns = 0;  // model calls of one run; defaultMaxTurns when 0 or below
  std::shared_ptr<agentcore::Compactor> Compactor;  // null: never compacts
  int64_t CompactAt = 0;                            // 0 or below: only after an overflow
  // Set: the system prompt's last block is marked for the service's prompt cache.
  std::optional<llm::CacheControl> PromptCache;
  std::vector<ToolMiddleware> Middleware;  // first entry outermost
  // Polled at the start of a run, after each turn and after each compaction.
  std::function<std::vector<AgentMessage>()> Steering;
  qv::Clock* Clock = nullptr;  // message times; null: the real clock
};

enum class AgentEventType : uint8_t {
  AnswerStart,      // a model answer starts streaming
  AnswerPiece,      // Piece: a streamed piece (text, reasoning or tool arguments)
  ToolStart,        // Call
  ToolEnd,          // Call, Output
  CompactionStart,  //
  CompactionEnd,    // Compaction when it succeeded, else Err
  MessageFinished,  // Message: a finished message joined the history
};

// One event. The pointers are valid during the subscriber's call only.
struct AgentEvent {
  AgentEventType Type = AgentEventType::AnswerStart;
  const llm::Event* Piece = nullptr;
  const ToolCall* Call = nullptr;
  const ToolOutput* Output = nullptr;
  const agentcore::Compaction* Compaction = nullptr;
  const AgentMessage* Message = nullptr;
  Error Err;
};

using AgentSubscriber = std::function<Error(const AgentEvent& e)>;

class Agent {
 public:
  Agent(AgentConfig cfg, std::vector<AgentMessage> history);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  Error Run(const Context& ctx, std::vector<AgentMessage> prompts);
  // Compacts the history now; ErrBusy while a run is under way; no error when there is no
  // compactor or nothing to fold.
  Error Compact(const Context& ctx, std::string_view focus);

  // Adds a subscriber for the events of later runs and compactions.
  void Subscribe(AgentSubscriber fn);

  AgentConfig Config() const;
  std::vector<llm::Block> System() const;
  // Takes effect from the next run.
  void SetSystem(std::vector<llm::Block> blocks);

  std::vector<AgentMessage> History() const;
  // ErrBusy while a run or compaction is under way.
  Error SetHistory(std::vector<AgentMessage> history);
  int64_t EstimateTokens() const;

  // Messages for the running turn (taken before its next model call) or the next run.
  void Steer(std::vector<AgentMessage> messages);
  // Messages for when a run would stop.
  void FollowUp(std::vector<AgentMessage> messages);
  std::vector<AgentMessage> TakeSteering();
  std::vector<AgentMessage> TakeFollowUps();

  bool Running() const;

 private:
  friend class agentRun;

  // Marks the agent busy and copies what a run works with; ErrBusy when already busy.
  Error begin(AgentConfig* cfg, std::vector<AgentSubscriber>* subs);
  void end();
  void append(AgentMessage m);
  void replaceHistory(std::vector<AgentMessage> h);

  mutable std::mutex mu_;
  AgentConfig cfg_;                     // guarded by mu_
  std::vector<AgentMessage> history_;   // guarded by mu_
  std::deque<AgentMessage> steering_;   // guarded by mu_
  std::deque<AgentMessage> followUps_;  // guarded by mu_
  std::vector<AgentSubscriber> subs_;   // guarded by mu_
  bool running_ = false;                // guarded by mu_
};

// Whether a model call failed because the request exceeded the model's context window.
bool IsContextOverflow(const Error& err);

}  // namespace qv::agentcore
