#pragma once
// The JSON forms of the client's records, as the run journal stores them.
//
// A content block is an object whose first member "type" names its form ("text", "reasoning",
// "image", "tool_use", "tool_result", "tool_reference"), followed by that form's members in a
// fixed order; members other than the form's required ones are left out when empty. Image
// bytes are standard Base64; JSON values a block carries (logprobs, provider state data,
// annotation extras) are embedded as JSON. Texts are escaped the way Go's encoder does
// (< > & as \u003c \u003e \u0026). Decoding refuses an unknown "type" and ignores unknown
// members.
//
// The request form is "model", "messages" (objects of "role" and "blocks") and, each left out
// when empty, "max_tokens", "temperature", "top_p", "stop", "tools", "tool_choice",
// "response_format", "thinking" and "provider_options".
//
// Pure functions, any thread.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/llm/message.h"

namespace qv::llm {

Result<std::string> EncodeBlock(const Block& b);
Result<Block> DecodeBlock(std::string_view json);

// A JSON array of blocks; "null" when there are none.
Result<std::string> EncodeBlocks(const std::vector<Block>& blocks);
// An array of blocks; "null" and an empty text give none.
Result<std::vector<Block>> DecodeBlocks(std::string_view json);

// {"role": …, "blocks": […]}.
Result<std::string> EncodeMessage(const Message& m);
Result<Message> DecodeMessage(std::string_view json);

Result<std::string> EncodeRequest(const Request& r);

// {"input_tokens": …, …}: each count left out when 0.
std::string EncodeUsage(const Usage& u);
Result<Usage> DecodeUsage(std::string_view json);

}  // namespace qv::llm
