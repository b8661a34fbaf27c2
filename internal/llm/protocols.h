#pragma once
// The constructors of the provider clients, one per wire protocol, and what the protocols
// share when they write a request. Private to the package; `NewProviderClient` has checked
// the configuration.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/llm/client.h"
#include "internal/llm/json_text.h"

namespace qv::llm {

// Chat completions with server-sent events: "compat", "openai", "deepseek", "glm", "qwen",
// "openrouter", "ollama".
Result<std::shared_ptr<ProviderClient>> newChatCompletions(std::string_view kind, ClientConfig cfg);
// The Messages interface.
Result<std::shared_ptr<ProviderClient>> newAnthropic(ClientConfig cfg);
// generateContent.
Result<std::shared_ptr<ProviderClient>> newGemini(ClientConfig cfg);

// The largest model list a service may answer with.
inline constexpr size_t maxListBytes = size_t{8} << 20;

// A non-streamed call made by streaming the answer and collecting it.
Result<Response> collectStream(ProviderClient& p, const Context& ctx, const Request& req);

// The members of the request's provider options, checked to be one JSON object; they are
// written last into the body and take the place of members of the same name.
struct ExtraMembers {
  Node options;
  // Whether the body should leave out its own member `name`.
  bool Overrides(std::string_view name) const { return options.Get(name) != nullptr; }
  // Writes every member into the open object of `w`.
  void WriteInto(JSONOut& w) const;
};
Result<ExtraMembers> parseProviderOptions(std::string_view options);

// A tool's parameter schema, checked; an empty schema is an object without properties.
Result<std::string> toolSchema(const ToolDef& t);

// What every protocol checks before it writes a body: the provider options and the schema of
// each tool, in the request's order.
struct BodyParts {
  ExtraMembers extra;
  std::vector<std::string> schemas;
};
Result<BodyParts> bodyParts(const Request& r);

// Arguments text to embed as a JSON object: the text when it is one, else "{}".
std::string_view argumentsObject(std::string_view args);

// Every text block of a message (tool results' texts included), joined.
std::string allText(const std::vector<Block>& blocks);

// The tool name of the tool-use block with `id` among `messages`, or "".
std::string toolNameFor(const std::vector<Message>& messages, std::string_view id);

// `s` percent-escaped for a path segment or a query value (unreserved characters kept).
std::string percentEscape(std::string_view s);

Warning droppedWarning(const std::string& provider, std::string message);

}  // namespace qv::llm
