#pragma once
// The data of a language-model call, the same for every service: the request (model, messages
// made of content blocks, limits, tools, reasoning switches), the streamed events of an answer
// and the collected answer of a non-streamed call.
//
// These are plain values, copied freely and owned by one thread at a time. JSON texts that a
// block or request carries (tool schemas, tool arguments, provider state) are kept as the text
// they were written with: numbers in tool arguments reach the tool exactly as the model wrote
// them. Their JSON forms (for the run journal) are in internal/llm/wire.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::llm {

// Who speaks a message.
enum class Role : uint8_t { System, User, Assistant, Tool };

// "system", "user", "assistant" or "tool".
std::string_view RoleText(Role r);
// The role whose text is exactly `text`.
std::optional<Role> ParseRole(std::string_view text);

// The form of a content block.
enum class BlockType : uint8_t { Text, Reasoning, Image, ToolUse, ToolResult, ToolReference };

// "text", "reasoning", "image", "tool_use", "tool_result" or "tool_reference".
std::string_view BlockTypeText(BlockType t);
std::optional<BlockType> ParseBlockType(std::string_view text);

// Opaque state a service attaches to a block and wants back with the next request (a reasoning
// signature, say). Sent back only to the service that produced it.
struct ProviderState {
  std::string Provider;  // the client name that produced it
  std::string Model;
  std::string Data;  // a JSON value as text; empty when none

  bool operator==(const ProviderState&) const = default;
};

// A prompt-cache mark: the service may cache the prompt up to and including this block.
struct CacheControl {
  std::string TTL;  // "5m", "1h"; empty for the service's default lifetime

  bool operator==(const CacheControl&) const = default;
};

// A citation or link a service attached to answer text.
struct Annotation {
  std::string Type;
  std::string Text;
  std::string URL;
  std::string Extra;  // a JSON value as text; empty when none

  bool operator==(const Annotation&) const = default;
};

// One piece of a message. Which members count depends on `Type`:
//   Text           Text, Annotations, Logprobs, State, Cache
//   Reasoning      Text, Summary, State
//   Image          URL or Data (raw bytes) with MIME, or FileURI; Detail; Cache
//   ToolUse        ID, Name, Arguments (the JSON argument text), State, Cache
//   ToolResult     ToolUseID, Content (text and image blocks), IsError, Cache
//   ToolReference  ToolName, Cache
struct Block {
  BlockType Type = BlockType::Text;

  std::string Text;
  std::vector<Annotation> Annotations;
  std::string Logprobs;  // a JSON value as text; empty when none
  bool Summary = false;  // a reasoning summary rather than the reasoning itself

  std::string URL;
  std::string Data;  // image bytes
  std::string MIME;
  std::string FileURI;
  std::string Detail;

  std::string ID;
  std::string Name;
  std::string Arguments;

  std::string ToolUseID;
  std::vector<Block> Content;
  bool IsError = false;

  std::string ToolName;

  std::optional<ProviderState> State;
  std::optional<CacheControl> Cache;

  bool operator==(const Block&) const = default;
};

Block TextBlock(std::string text);
Block ReasoningBlock(std::string text);
Block ToolUseBlock(std::string id, std::string name, std::string arguments);
Block ToolResultBlock(std::string toolUseID, std::vector<Block> content, bool isError = false);
Block ImageBlock(std::string data, std::string mime);

struct Message {
  llm::Role Role = llm::Role::User;
  std::vector<Block> Blocks;

  bool operator==(const Message&) const = default;
};

// The text blocks of `blocks` joined without separator.
std::string JoinText(const std::vector<Block>& blocks);

// A tool the model may call. `Parameters` is a JSON Schema of the arguments as text.
struct ToolDef {
  std::string Name;
  std::string Description;
  std::string Parameters;
  bool Strict = false;    // ask the service to hold the arguments to the schema exactly
  bool Deferred = false;  // the tool is listed for search, not loaded into the prompt

  bool operator==(const ToolDef&) const = default;
};

// ToolChoice::Mode words.
inline constexpr std::string_view ToolChoiceAuto = "auto";
inline constexpr std::string_view ToolChoiceNone = "none";
inline constexpr std::string_view ToolChoiceRequired = "required";  // some tool
inline constexpr std::string_view ToolChoiceTool = "tool";          // the tool named by Name

struct ToolChoice {
  std::string Mode;
  std::string Name;

  bool operator==(const ToolChoice&) const = default;
};

// ResponseFormat::Type words.
inline constexpr std::string_view ResponseText = "text";
inline constexpr std::string_view ResponseJSONObject = "json_object";
inline constexpr std::string_view ResponseJSONSchema = "json_schema";

struct ResponseFormat {
  std::string Type;
  // For "json_schema": an object {"name": …, "schema": {…}, "strict": …} as text.
  std::string JSONSchema;

  bool operator==(const ResponseFormat&) const = default;
};

// The reasoning ("thinking") settings of a request.
struct Thinking {
  bool Disabled = false;       // ask the service to switch reasoning off
  std::string Effort;          // "minimal", "low", "medium", "high"; empty for the default
  int64_t BudgetTokens = 0;    // reasoning token budget; 0 for the default
  bool IncludeOutput = false;  // ask for the reasoning text (or its summary) in the answer

  bool operator==(const Thinking&) const = default;
};

struct Request {
  std::string Model;
  std::vector<Message> Messages;
  int64_t MaxTokens = 0;  // output-token limit; 0 sends none
  std::optional<double> Temperature;
  std::optional<double> TopP;
  std::vector<std::string> Stop;
  std::vector<ToolDef> Tools;
  std::optional<llm::ToolChoice> ToolChoice;
  std::optional<llm::ResponseFormat> ResponseFormat;
  std::optional<llm::Thinking> Thinking;
  // A JSON object as text whose members are added to the body sent to the service (for
  // settings this layer does not model). Empty for none.
  std::string ProviderOptions;

  bool operator==(const Request&) const = default;
};

// Token counts of one answer. InputTokens includes the cached part.
struct Usage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t ReasoningTokens = 0;  // part of OutputTokens
  int64_t CacheReadTokens = 0;
  int64_t CacheWriteTokens = 0;
  int64_t CacheWrite1hTokens = 0;  // part of CacheWriteTokens written for one hour

  bool Zero() const { return *this == Usage{}; }
  bool operator==(const Usage&) const = default;
};

// Something the caller should know that did not stop the answer (a setting the service does not
// take, say).
struct Warning {
  std::string Code;
  std::string Provider;
  std::string Message;

  bool operator==(const Warning&) const = default;
};

// Normalised finish reasons; the service's own word travels beside them.
inline constexpr std::string_view FinishEnd = "end";
inline constexpr std::string_view FinishToolUse = "tool_use";
inline constexpr std::string_view FinishLength = "length";
inline constexpr std::string_view FinishSafety = "safety";
inline constexpr std::string_view FinishError = "error";
inline constexpr std::string_view FinishAborted = "aborted";
inline constexpr std::string_view FinishOther = "other";

struct Done {
  std::string FinishReason;
  std::string FinishReasonRaw;
  std::string Provider;  // the client name
  std::string Model;     // the model that answered, as the service names it

  bool operator==(const Done&) const = default;
};

enum class EventType : uint8_t {
  TextDelta,       // Index, Text
  ReasoningDelta,  // Index, Text
  ToolUseDelta,    // Index, Arguments: the next piece of a tool call's argument text
  BlockStart,      // Index, Block (a tool-use block carries its ID and Name here)
  BlockEnd,        // Index, Block when known: the complete block
  Usage,           // Usage
  Warning,         // Warning
  ProviderEvent,   // Name, Raw: a service event passed on unchanged
  Done,            // Done: always the last event of a successful stream
};

// One event of a streamed answer. Block indexes count from 0 in the order blocks start.
struct Event {
  EventType Type = EventType::TextDelta;
  int Index = 0;
  std::optional<llm::Block> Block;
  std::string Text;
  std::string Arguments;
  std::string Name;
  std::string Raw;  // a JSON value as text
  llm::Usage Usage;
  llm::Warning Warning;
  llm::Done Done;

  bool operator==(const Event&) const = default;
};

// The answer of a non-streamed call (or a stream collected into one).
struct Response {
  std::vector<Block> Blocks;
  llm::Usage Usage;
  std::string Model;
  std::string Provider;
  std::string FinishReason;
  std::string FinishReasonRaw;
  std::vector<Warning> Warnings;
  std::string Raw;  // the service's answer as JSON text, when kept

  bool operator==(const Response&) const = default;
};

}  // namespace qv::llm
