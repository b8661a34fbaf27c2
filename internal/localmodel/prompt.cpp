// The chat prompt and the UTF-8 joining of token pieces.

#include <utility>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/localmodel/engine.h"
#include "internal/localmodel/errors.h"

namespace qv::localmodel {

// Fails only when the trimmed system text, Raw and Messages are all empty; a blank system turn is
// left out, and message contents go in untrimmed.
Result<std::string> chatPrompt(const Request& req, std::string_view assistantPrefix) {
  const std::string_view system = TrimSpace(req.System);
  if (system.empty() && req.Raw.empty() && req.Messages.empty()) return errNothingToAnswer;
  std::string out;
  if (!system.empty()) {
    out += "<|im_start|>system\n";
    out += system;
    out += "<|im_end|>\n";
  }
  for (const Message& m : req.Messages) {
    // A system role among the messages is refused as well; system text enters only through
    // req.System.
    if (m.Role != "user" && m.Role != "assistant") {
      return New("localmodel: unsupported role " + m.Role);
    }
    out += "<|im_start|>" + m.Role + "\n" + m.Content + "<|im_end|>\n";
  }
  // Ends on an open assistant turn followed by the prefix, so generation continues as the
  // assistant.
  out += "<|im_start|>assistant\n";
  out += assistantPrefix;
  return out;
}

std::string assistantPrefixFor(std::string_view chatTemplate) {
  if (chatTemplate.find("<think>") != std::string_view::npos &&
      chatTemplate.find("</think>") != std::string_view::npos) {
    return "<think>\n\n</think>\n\n";
  }
  return "";
}

size_t completePrefix(std::string_view bytes) {
  size_t n = 0;
  while (n < bytes.size()) {
    DecodedRune r = DecodeRune(bytes.substr(n));
    // Only a one-byte decode error stops the scan, which covers both an invalid byte and a
    // truncated sequence; a real U+FFFD decodes as three bytes and counts.
    if (r.rune == RuneError && r.size == 1) break;
    n += r.size;
  }
  return n;
}

std::string pieceJoiner::add(std::string_view bytes) {
  pending += bytes;
  const size_t n = completePrefix(pending);
  std::string ready = pending.substr(0, n);
  pending.erase(0, n);
  return ready;
}

std::string pieceJoiner::rest() { return ToValidUTF8(std::exchange(pending, {}), ""); }

}  // namespace qv::localmodel
