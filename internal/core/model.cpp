/*
 * Maps a model event kind to its word through a small table; a value missing from the table yields
 * "".
 */
#include "internal/core/model.h"

#include <array>
#include <utility>

namespace qv::core {
namespace {

constexpr std::array<std::pair<ModelEventKind, std::string_view>, 5> modelEventWords{{
    {ModelEventKind::None, ""},
    {ModelEventKind::Text, "text"},
    {ModelEventKind::Tool, "tool"},
    {ModelEventKind::Done, "done"},
    {ModelEventKind::Error, "error"},
}};

}  // namespace

std::string_view ModelEventKindText(ModelEventKind k) {
  for (const auto& [kind, word] : modelEventWords) {
    if (kind == k) return word;
  }
  return "";
}

}  // namespace qv::core
