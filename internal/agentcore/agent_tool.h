#pragma once
// Tools as the agent loop runs them, and the middleware every tool call passes through.
//
// A call goes: the arguments are checked against the tool's JSON Schema (invalid arguments
// never reach the tool), the tool's check step makes a preview text, then the middleware chain
// runs, first entry outermost, each entry answering the call itself or handing it to the next;
// the last step is the tool's run step. An error from a middleware or the run step becomes an
// error result whose one text block is the error's text; the model sees that text and the run
// goes on.
//
// Middleware and run steps run on the thread of the run, one call at a time.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/llm/message.h"

namespace qv::agentcore {

// What a tool call gives back to the model.
struct ToolOutput {
  std::vector<llm::Block> Content;
  bool IsError = false;
  bool Terminate = false;  // the run stops after this tool step

  bool operator==(const ToolOutput&) const = default;
};

// An error result of one text block.
ToolOutput ErrorOutput(std::string text);

struct AgentTool {
  std::string Name;
  std::string Label;  // a display name; may be empty
  std::string Description;
  std::string Parameters;  // the JSON Schema of the arguments (an object), compact text
  bool Deferred = false;
  bool Parallel = false;
  // Gives the call's preview from its (schema-checked) arguments; absent: the name, a blank
  // and the arguments.
  std::function<Result<std::string>(const Context& ctx, std::string_view args)> Check;
  std::function<Result<ToolOutput>(const Context& ctx, std::string_view args)> Run;
};

// One tool call as the middleware sees it.
struct ToolCall {
  std::string ID;
  std::string Name;
  std::string Args;                 // the JSON argument text as the model wrote it ("{}" for blank)
  const AgentTool* Tool = nullptr;  // valid during the call
  std::string Preview;
};

using ToolStep = std::function<Result<ToolOutput>(const Context& ctx, const ToolCall& call)>;
using ToolMiddleware = std::function<Result<ToolOutput>(const Context& ctx, const ToolCall& call,
                                                        const ToolStep& next)>;

// Null when `args` (one JSON value) satisfies `schema`; otherwise what is wrong, naming the
// member ("offset: must be at least 0"). The keywords understood are type, properties,
// required, additionalProperties, items, enum, const, minimum, maximum, exclusiveMinimum,
// exclusiveMaximum, minLength, maxLength, minItems, maxItems and anyOf; others are ignored.
// An empty schema accepts everything; a schema that is not valid JSON is an error.
Error CheckArguments(std::string_view schema, std::string_view args);

}  // namespace qv::agentcore
