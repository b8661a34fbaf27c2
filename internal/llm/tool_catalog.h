#pragma once
// The tool catalog: the description and argument schema the model sees for each of the
// program's tools, kept in one fixed table so the texts are fixed in one place. The tools
// themselves live in other packages; a tool whose name is not here cannot be offered.
//
// The table is built once and read-only afterwards; any thread.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace qv::llm {

struct ToolCatalogEntry {
  std::string Description;
  std::string Parameters;  // a JSON Schema of the arguments, compact JSON text
};

// The entry of `name` (matched exactly). Fails with "llm: no schema for tool \"x\"" for a name
// not in the table, and "llm: schema for tool \"x\" is not valid JSON" for a broken schema.
Result<ToolCatalogEntry> ToolSchema(std::string_view name);

// The names in the table, sorted.
std::vector<std::string> ToolNames();

}  // namespace qv::llm
