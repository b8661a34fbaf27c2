// The model and the redactor as the memory uses them.

#include "internal/memory/completer.h"

#include "internal/base/gofmt.h"
#include "internal/core/model.h"
#include "internal/security/egress.h"

namespace qv::memory {

// Sends exactly one system and one user message, appends every Text piece and fails on a tool call
// or an Error event; any error Stream returns replaces the partial answer.
Result<std::string> ModelCompleter::Complete(const Context& ctx, std::string_view system,
                                             std::string_view user) {
  if (!Model) return qv::New("memory: no model");
  std::vector<core::Message> messages(2);
  messages[0].Role = "system";
  messages[0].Content = std::string(system);
  messages[1].Role = "user";
  messages[1].Content = std::string(user);
  std::string answer;
  Error err = Model->Stream(ctx, messages, [&answer](const core::ModelEvent& ev) -> Error {
    switch (ev.Kind) {
      case core::ModelEventKind::Text:
        answer += ev.Text;
        return nullptr;
      case core::ModelEventKind::Tool:
        // The tool name is empty when the event carries no call.
        return Errorf("memory: the model called tool %q instead of answering",
                      ev.Call ? ev.Call->Name : std::string());
      case core::ModelEventKind::Error:
        // An Error event without an error still fails, with a generic text.
        return ev.Err ? ev.Err : qv::New("memory: the model failed");
      default:
        return nullptr;
    }
  });
  if (err) return err;
  return answer;
}

namespace {

class egressRedactor final : public Redactor {
 public:
  explicit egressRedactor(std::shared_ptr<security::Egress> e) : e_(std::move(e)) {}
  // Only the redacted text of the egress result is kept.
  std::string Redact(std::string_view text) override { return e_->Redact(text).text; }

 private:
  std::shared_ptr<security::Egress> e_;
};

}  // namespace

std::shared_ptr<Redactor> EgressRedactor(std::shared_ptr<security::Egress> egress) {
  // A null egress gives a null redactor, not a pass-through one, so callers must check the result.
  if (!egress) return nullptr;
  return std::make_shared<egressRedactor>(std::move(egress));
}

}  // namespace qv::memory
