/*
 * Two compactor wrappers that change what an inner compactor and its model calls see before
 * passing the call inward. The attention wrapper replaces the blocks of every sense-attention
 * message with one fixed text, both in the history it hands on and in every message list given to
 * the call builder. The model wrapper sets one model name on each request the builder returns.
 * Both pass the context and the focus through and return the inner result unchanged.
 */
#include "internal/agentcore/compactors.h"

#include "internal/agentcore/notes.h"

namespace qv::agentcore {
namespace {

// Takes the list by value and edits that copy, so the caller's messages keep their content; role
// and kind stay as they were.
std::vector<AgentMessage> withoutSensoryContent(std::vector<AgentMessage> messages) {
  for (AgentMessage& m : messages) {
    if (m.Kind != KindSenseAttention) continue;
    m.Blocks = {llm::TextBlock(std::string(senseOmitted))};
  }
  return messages;
}

class attentionCompactor final : public Compactor {
 public:
  explicit attentionCompactor(std::shared_ptr<Compactor> next) : next_(std::move(next)) {}

  Result<Compaction> Compact(const Context& ctx, const std::vector<AgentMessage>& history,
                             const CallBuilder& build, std::string_view focus) override {
    // The wrapper refers to the outer builder, so it is usable only while this call runs.
    CallBuilder wrapped = [&build](const std::vector<AgentMessage>& messages) {
      return build(withoutSensoryContent(messages));
    };
    // The history is filtered as well as the builder's input, so sensory content reaches neither
    // the inner compactor nor any request it builds.
    return next_->Compact(ctx, withoutSensoryContent(history), wrapped, focus);
  }

 private:
  std::shared_ptr<Compactor> next_;
};

class mainModelCompactor final : public Compactor {
 public:
  mainModelCompactor(std::shared_ptr<Compactor> next, std::string model)
      : next_(std::move(next)), model_(std::move(model)) {}

  Result<Compaction> Compact(const Context& ctx, const std::vector<AgentMessage>& history,
                             const CallBuilder& build, std::string_view focus) override {
    CallBuilder wrapped = [this,
                           &build](const std::vector<AgentMessage>& messages) -> Result<ModelCall> {
      Result<ModelCall> call = build(messages);
      // A builder error passes through untouched; only a successful call gets the model set.
      if (call) call->Request.Model = model_;
      return call;
    };
    return next_->Compact(ctx, history, wrapped, focus);
  }

 private:
  std::shared_ptr<Compactor> next_;
  std::string model_;
};

}  // namespace

std::shared_ptr<Compactor> newAttentionCompactor(std::shared_ptr<Compactor> next) {
  return std::make_shared<attentionCompactor>(std::move(next));
}

std::shared_ptr<Compactor> newMainModelCompactor(std::shared_ptr<Compactor> next,
                                                 std::string model) {
  return std::make_shared<mainModelCompactor>(std::move(next), std::move(model));
}

}  // namespace qv::agentcore
