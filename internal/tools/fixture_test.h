#pragma once
// Test helpers of the tools package: operations, files in a temporary folder, tool results.

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/tool.h"

namespace qv::tools::testfix {

// A tool call with JSON arguments.
core::Operation Op(std::string name, std::string args, std::string workdir = "");

// A JSON string literal of `s`.
std::string JSONString(std::string_view s);

// Writes a file, making its parent folders.
void WriteFile(const std::string& path, std::string_view data);
std::string ReadAll(const std::string& path);
// Whether an entry exists at `path`, without following a link.
bool Exists(const std::string& path);

// The temporary files of files_write left in folder `dir` (there should be none).
std::vector<std::string> WriterTemporaries(const std::string& dir);

// "status: text / err" for messages of failed expectations.
std::string Describe(const core::ToolResult& r);

}  // namespace qv::tools::testfix
