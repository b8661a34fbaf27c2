#pragma once
// Strict decoding of tool-call arguments and their canonical form.
//
// Every tool the agent may call has one argument schema: its JSON member names (exact and
// case-sensitive), their types and limits. `canonicalArgs` decodes a call's arguments strictly
// against that schema (unknown, duplicated or null members, trailing data, broken Unicode and
// values out of range are refused with a message that starts with the tool's name) and writes
// the arguments again as compact JSON in the schema's member order, empty optional members left
// out, so that two spellings of the same call give the same bytes. The classification, the
// digest and the spoken confirmation phrase all start from here. Pure functions, safe from any
// thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/core/tool.h"

namespace qv::security {

// The decoded arguments of any tool; only the members of the call's own schema are set.
struct ToolArgs {
  std::string URL;                // web_fetch "url"
  std::string Query;              // web_search, extension_search "query"
  std::string Objective;          // web_search "objective"
  int64_t NumResults = 0;         // web_search "num_results"; 0 means absent
  std::string Path;               // files_* "path"
  int64_t Offset = 0;             // files_read "offset"
  std::string Content;            // files_write "content"
  bool HasContent = false;        // "content" was given (it may be empty)
  bool Overwrite = false;         // files_write "overwrite"
  std::string Executable;         // command_run "executable"
  std::vector<std::string> Argv;  // command_run "argv"
  std::string Digest;             // data_disclose "digest"
  std::string Source;             // data_disclose "source"
  std::string Preview;            // data_disclose "preview"
  std::string ID;                 // extension_call, extension_describe "id"
  std::string Arguments;          // extension_call "arguments": the object, compact
  bool HasArguments = false;      // "arguments" was given
  int64_t Limit = 0;              // extension_search "limit"
};

// A call's decoded arguments and their canonical bytes.
struct CanonicalCall {
  ToolArgs Args;
  std::string Bytes;
};

// Fails with "JSON contains invalid Unicode or syntax" unless `data` is valid UTF-8 holding
// exactly one JSON value (white space around it allowed) with no lone surrogate escape.
Error ValidateJSONUnicode(std::string_view data);

// Decodes and checks the call's arguments and writes their canonical form. Errors: "operation
// name is required", "unknown tool %q", or a message that starts with the tool's name.
Result<CanonicalCall> canonicalize(const core::Operation& op);

// The canonical argument bytes of the call (`canonicalize(op).Bytes`).
Result<std::string> canonicalArgs(const core::Operation& op);

}  // namespace qv::security
