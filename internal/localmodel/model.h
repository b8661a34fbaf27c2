#pragma once
// The local clean-up model as a language model: dictation hands it the finished text as the
// last user message and receives the cleaned-up text as a stream of events.
//
// Threads: Stream may be called from any thread; calls run one at a time through the manager,
// and `emit` runs on the calling thread.

#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/core/model.h"
#include "internal/localmodel/engine.h"

namespace qv::localmodel {

class Manager;

class Model final : public core::Model {
 public:
  // `manager` must outlive the model.
  explicit Model(Manager& manager) : manager(manager) {}
  // Cleans up the content of the last user message. Errors: "localmodel: event callback is
  // required", "localmodel: nothing to clean" (also emitted as an "error" event), the manager's.
  Error Stream(const Context& ctx, const std::vector<core::Message>& messages,
               const core::EmitFunc& emit) override;

 private:
  Manager& manager;
};

// The clean-up request for the last user message: a raw prompt, greedy decoding, the budget of
// polishTokenBudget. "localmodel: nothing to clean" when that message is blank or missing.
Result<Request> cleanupRequest(const std::vector<core::Message>& messages);

// Twice the code points of the trimmed text, kept between 512 and 1,536.
int polishTokenBudget(std::string_view text);

}  // namespace qv::localmodel
