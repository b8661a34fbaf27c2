#pragma once
// Chat messages, streamed model events and the language-model interface.
//
// A `Model` streams one answer per call: the caller's `emit` runs on the thread that called
// `Stream`, once per event, and an error it returns ends the stream. The records are plain values.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/core/tool.h"

namespace qv::core {

// `Message::Source` of a notice about a background task delivered as a user message.
inline constexpr std::string_view MessageSourceTaskNotification = "task_notification";

// One chat message for a language model.
struct Message {
  // "system", "user", "assistant" or "tool"; the model client refuses any other role.
  std::string Role;
  std::string Content;
  std::string Source;                // empty for ordinary turns
  std::vector<Operation> ToolCalls;  // the calls an assistant message made
  std::string ToolCallID;            // for a tool result: the ID of the call it answers
};

// The kind of a streamed model event. `None` is the empty word of a record not yet filled.
enum class ModelEventKind : uint8_t {
  None,   // ""
  Text,   // "text": the next piece of the answer
  Tool,   // "tool": one complete tool call
  Done,   // "done": the answer ended successfully
  Error,  // "error": the stream failed
};

// The exact word of a kind ("" for None).
std::string_view ModelEventKindText(ModelEventKind k);

// One event of a streamed answer.
struct ModelEvent {
  ModelEventKind Kind = ModelEventKind::None;
  std::string Text;                     // the text piece of a "text" event
  std::optional<core::Operation> Call;  // the complete call of a "tool" event
  Error Err;                            // the failure of an "error" event
};

// Receives the events of one stream; an error it returns ends the stream and is returned.
using EmitFunc = std::function<Error(const ModelEvent&)>;

// A language model.
//
// Contract of every implementation: `emit` is required (a call without it fails); text arrives as
// "text" events; each complete tool call arrives as one "tool" event; a successful stream ends
// with exactly one "done" event; a failing one emits an "error" event carrying the error and
// returns the same error; an error returned by `emit` ends the stream and is returned.
class Model {
 public:
  virtual ~Model() = default;
  virtual Error Stream(const Context& ctx, const std::vector<Message>& messages,
                       const EmitFunc& emit) = 0;
};

}  // namespace qv::core
