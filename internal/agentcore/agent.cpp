// The agent loop: runs, the queues and the history.

#include "internal/agentcore/agent.h"

#include <algorithm>
#include <array>

#include "internal/agentcore/agent_run.h"
#include "internal/agentcore/errors.h"
#include "internal/base/strings.h"
#include "internal/llm/client.h"

namespace qv::agentcore {

// Holds the agent's locked state and brackets each run. begin and end set and clear running_ under
// mu_. Between them, Run and Compact give an agentRun a copy of the configuration and the
// subscribers, and it works outside the lock. The other methods hold mu_ only long enough to copy
// state or move queue contents. IsContextOverflow decides whether a model error means the context
// window overflowed.
Agent::Agent(AgentConfig cfg, std::vector<AgentMessage> history)
    : cfg_(std::move(cfg)), history_(std::move(history)) {}

Error Agent::begin(AgentConfig* cfg, std::vector<AgentSubscriber>* subs) {
  std::lock_guard<std::mutex> lock(mu_);
  if (running_) return ErrBusy;
  // The flag is checked and set under the same lock, so of two concurrent Run or Compact calls
  // only one passes and the other gets ErrBusy.
  running_ = true;
  *cfg = cfg_;
  *subs = subs_;
  return nullptr;
}

void Agent::end() {
  std::lock_guard<std::mutex> lock(mu_);
  running_ = false;
}

Error Agent::Run(const Context& ctx, std::vector<AgentMessage> prompts) {
  AgentConfig cfg;
  std::vector<AgentSubscriber> subs;
  if (Error err = begin(&cfg, &subs)) return err;
  agentRun run(this, std::move(cfg), std::move(subs), ctx);
  Error err = run.Run(std::move(prompts));
  // end is called whatever error the run returned, so a failed run still clears the busy flag.
  end();
  return err;
}

Error Agent::Compact(const Context& ctx, std::string_view focus) {
  AgentConfig cfg;
  std::vector<AgentSubscriber> subs;
  if (Error err = begin(&cfg, &subs)) return err;
  agentRun run(this, std::move(cfg), std::move(subs), ctx);
  Error err = run.Compact(focus);
  end();
  return err;
}

void Agent::Subscribe(AgentSubscriber fn) {
  std::lock_guard<std::mutex> lock(mu_);
  subs_.push_back(std::move(fn));
}

AgentConfig Agent::Config() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cfg_;
}

std::vector<llm::Block> Agent::System() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cfg_.System;
}

void Agent::SetSystem(std::vector<llm::Block> blocks) {
  std::lock_guard<std::mutex> lock(mu_);
  cfg_.System = std::move(blocks);
}

std::vector<AgentMessage> Agent::History() const {
  std::lock_guard<std::mutex> lock(mu_);
  return history_;
}

Error Agent::SetHistory(std::vector<AgentMessage> history) {
  std::lock_guard<std::mutex> lock(mu_);
  // append and replaceHistory skip this check because only the running agentRun calls them.
  if (running_) return ErrBusy;
  history_ = std::move(history);
  return nullptr;
}

int64_t Agent::EstimateTokens() const {
  std::lock_guard<std::mutex> lock(mu_);
  return agentcore::EstimateTokens(history_);
}

void Agent::Steer(std::vector<AgentMessage> messages) {
  std::lock_guard<std::mutex> lock(mu_);
  for (AgentMessage& m : messages) steering_.push_back(std::move(m));
}

void Agent::FollowUp(std::vector<AgentMessage> messages) {
  std::lock_guard<std::mutex> lock(mu_);
  for (AgentMessage& m : messages) followUps_.push_back(std::move(m));
}

std::vector<AgentMessage> Agent::TakeSteering() {
  std::lock_guard<std::mutex> lock(mu_);
  // The messages are moved out and the queue is then cleared under one lock, so each queued
  // message is handed out exactly once.
  std::vector<AgentMessage> out(std::make_move_iterator(steering_.begin()),
                                std::make_move_iterator(steering_.end()));
  steering_.clear();
  return out;
}

std::vector<AgentMessage> Agent::TakeFollowUps() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<AgentMessage> out(std::make_move_iterator(followUps_.begin()),
                                std::make_move_iterator(followUps_.end()));
  followUps_.clear();
  return out;
}

bool Agent::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

void Agent::append(AgentMessage m) {
  std::lock_guard<std::mutex> lock(mu_);
  history_.push_back(std::move(m));
}

void Agent::replaceHistory(std::vector<AgentMessage> h) {
  std::lock_guard<std::mutex> lock(mu_);
  history_ = std::move(h);
}

bool IsContextOverflow(const Error& err) {
  const auto* ce = As<llm::ClientError>(err);
  if (ce == nullptr || ce->Kind != llm::ErrorKind::Status) return false;
  // A 413 counts as an overflow whatever its message says.
  if (ce->Status == 413) return true;
  // For 400 and 422, the lowercased message must contain one of the phrases. For example, a 400
  // saying "Prompt is too long" matches, while a 400 saying "invalid json" does not.
  if (ce->Status != 400 && ce->Status != 422) return false;
  static constexpr std::array<std::string_view, 10> phrases = {
      "context length",    "context_length",     "context window",    "maximum context",
      "too many tokens",   "prompt is too long", "input is too long", "exceeds the context",
      "reduce the length", "token limit"};
  std::string text = LowerASCII(ce->Message);
  return std::any_of(phrases.begin(), phrases.end(),
                     [&text](std::string_view p) { return text.find(p) != std::string::npos; });
}

}  // namespace qv::agentcore
