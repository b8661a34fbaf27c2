#pragma once
// How the memory reaches the language model and the redactor.
//
// `Completer` is one bare completion: a system text and a user text in, the answer text out.
// `ModelCompleter` makes one over the shared streaming model (the model access layer's model for
// callers outside the agent, which redacts what it sends and records usage). `Redactor` replaces
// secrets and credential-looking text before anything is stored or handed to the model;
// `EgressRedactor` is the outbound security layer's. All may be called from any thread.

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace qv::core {
class Model;
}
namespace qv::security {
class Egress;
}

namespace qv::memory {

class Completer {
 public:
  virtual ~Completer() = default;
  virtual Result<std::string> Complete(const Context& ctx, std::string_view system,
                                       std::string_view user) = 0;
};

// The answer's text pieces joined; a tool call instead of an answer is a failure.
class ModelCompleter final : public Completer {
 public:
  explicit ModelCompleter(std::shared_ptr<core::Model> model) : Model(std::move(model)) {}
  Result<std::string> Complete(const Context& ctx, std::string_view system,
                               std::string_view user) override;

  std::shared_ptr<core::Model> Model;
};

class Redactor {
 public:
  virtual ~Redactor() = default;
  virtual std::string Redact(std::string_view text) = 0;
};

std::shared_ptr<Redactor> EgressRedactor(std::shared_ptr<security::Egress> egress);

}  // namespace qv::memory
