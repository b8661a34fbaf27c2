#pragma once
// The reader of the public list of model prices and context windows: one JSON object whose
// members are model keys ("provider/model" or a bare model id) with an object each. The
// member "sample_spec" (the list's own documentation) is skipped, and only chat models (mode
// "chat" or "responses") are taken. The list is refused as a whole when it is not valid JSON
// or an entry is malformed (not an object, or a field read here of the wrong type).
//
// A `ModelCatalog` is immutable once read and may be shared by any number of readers.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace qv::llm {

struct ModelRecord {
  std::string Mode;
  int64_t MaxInputTokens = 0;  // the context window; 0 when the list gives none
  int64_t MaxOutputTokens = 0;
  double InputCostPerToken = 0;
  double OutputCostPerToken = 0;

  bool operator==(const ModelRecord&) const = default;
};

using ModelCatalog = std::map<std::string, ModelRecord, std::less<>>;

Result<ModelCatalog> ReadModelCatalog(std::string_view json);

}  // namespace qv::llm
