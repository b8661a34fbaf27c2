#pragma once
// How the model is told about each tool of this package: its name, a description and the JSON
// Schema of its arguments. The agent runtime hands these to the language model beside the
// tools themselves (core::Tool). The schemas list exactly the argument keys the tools accept.
// Constant data; any thread.

#include <span>
#include <string_view>

namespace qv::tools {

struct ToolSpec {
  std::string_view Name;
  std::string_view Description;
  std::string_view Parameters;  // a JSON Schema object, as compact JSON text
};

// files_list, files_read, files_write, command_run, web_fetch and web_search, in this order.
std::span<const ToolSpec> Specs();

// The spec of the tool named `name`, or nullptr.
const ToolSpec* FindSpec(std::string_view name);

}  // namespace qv::tools
