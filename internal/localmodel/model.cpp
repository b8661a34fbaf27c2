/*
 * Turns the last user message into a raw clean-up prompt and streams the manager's generated text
 * back as model events. cleanupRequest picks that message and sizes the budget with
 * polishTokenBudget. Stream forwards each piece as a Text event and ends with Done, or emits an
 * Error event and returns the same error.
 */
#include "internal/localmodel/model.h"

#include <algorithm>
#include <string>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/localmodel/errors.h"
#include "internal/localmodel/manager.h"

namespace qv::localmodel {

int polishTokenBudget(std::string_view text) {
  // Counts code points, not bytes, of the trimmed text: 100 code points give 200, raised to 512;
  // 1,000 give 2,000, cut to 1,536.
  const size_t want = 2 * RuneCount(TrimSpace(text));
  return static_cast<int>(std::clamp<size_t>(want, 512, 1536));
}

Result<Request> cleanupRequest(const std::vector<core::Message>& messages) {
  const core::Message* last = nullptr;
  for (const core::Message& m : messages) {
    if (m.Role == "user") last = &m;
  }
  if (last == nullptr || TrimSpace(last->Content).empty()) return errNothingToClean;
  Request req;
  req.Raw = "tone: casual\ntext: " + last->Content + "\nout:\n";
  req.MaxTokens = polishTokenBudget(last->Content);
  return req;
}

Error Model::Stream(const Context& ctx, const std::vector<core::Message>& messages,
                    const core::EmitFunc& emit) {
  if (!emit) return errEventCallback;
  // The Error event's own emit result is dropped, so the original error is what gets returned.
  auto fail = [&](const Error& err) {
    core::ModelEvent ev;
    ev.Kind = core::ModelEventKind::Error;
    ev.Err = err;
    (void)emit(ev);
    return err;
  };
  Result<Request> req = cleanupRequest(messages);
  if (!req) return fail(req.error());
  Error err = manager.Generate(ctx, *req, [&](std::string_view text) {
    core::ModelEvent ev;
    ev.Kind = core::ModelEventKind::Text;
    ev.Text = std::string(text);
    return emit(ev);
  });
  if (err) return fail(err);
  core::ModelEvent done;
  done.Kind = core::ModelEventKind::Done;
  return emit(done);
}

}  // namespace qv::localmodel
