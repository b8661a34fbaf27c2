#pragma once
// The engine of the local clean-up model and the prompt it is given.
//
// An `Engine` opens one model and generates the answer to one `Request` at a time, passing the
// text on as soon as it forms whole UTF-8 characters. It has no lock: its owner (the `Manager`)
// uses it from one thread at a time and closes it only while no generation runs. The prompt
// helpers are pure and safe from any thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace qv::localmodel {

inline constexpr int contextTokens = 4096;  // the context size
inline constexpr int gpuLayers = 99;        // layers offered to a GPU back-end, if one exists
inline constexpr size_t pieceBytes = 64;    // the buffer one token's text is rendered into

// One chat turn of the engine (not the shared chat message record).
struct Message {
  std::string Role;  // "user" or "assistant"
  std::string Content;
};

struct Request {
  std::string System;             // the system instruction of a chat prompt
  std::vector<Message> Messages;  // the chat turns
  int MaxTokens = 0;              // the answer's token budget; must be above 0
  double Temperature = 0;         // 0 or below: greedy decoding
  double TopP = 0;                // nucleus threshold, with a temperature above 0 only
  std::string Raw;                // a complete prompt, used as it is when not empty
  std::string AssistantPrefix;    // the start of the assistant's turn; empty: the engine's own
};

// Receives the answer piece by piece; an error it returns ends the generation.
using TextFunc = std::function<Error(std::string_view text)>;

class Engine {
 public:
  virtual ~Engine() = default;
  // Releases the model.
  virtual Error Close() = 0;
  virtual Error Generate(const Context& ctx, const Request& req, const TextFunc& emit) = 0;
};

// Opens the llama.cpp engine: the libraries from the folder `libs`, the model from `modelPath`.
// `threads` above 0 replaces llama.cpp's own choice of decoding threads (whose workers spin while
// they wait, which a machine shared with other work pays for).
Result<std::unique_ptr<Engine>> openLlamaEngine(const std::string& libs,
                                                const std::string& modelPath, int threads = 0);

// The ChatML prompt of a request, ending with the assistant's turn opened by `assistantPrefix`.
// Errors: "localmodel: nothing to answer", "localmodel: unsupported role <role>".
Result<std::string> chatPrompt(const Request& req, std::string_view assistantPrefix);

// An empty thinking block when the chat template has both thinking markers, else "".
std::string assistantPrefixFor(std::string_view chatTemplate);

// The length of the longest beginning of `bytes` that is valid UTF-8.
size_t completePrefix(std::string_view bytes);

// Joins the byte pieces of successive tokens into whole characters.
class pieceJoiner {
 public:
  // Adds one token's bytes; answers what now forms whole characters ("" when nothing does).
  std::string add(std::string_view bytes);
  // What is left at the end, with invalid sequences removed.
  std::string rest();

 private:
  std::string pending;
};

}  // namespace qv::localmodel
