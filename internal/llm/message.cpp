/*
 * Converts roles and block types to their wire words and back by position in two fixed tables.
 * Also builds the common block kinds, setting only the members each kind uses.
 */
#include "internal/llm/message.h"

#include <array>
#include <utility>

namespace qv::llm {
namespace {

// Order must follow the Role and BlockType enumerations, since the enum value is used as the
// index.
constexpr std::array<std::string_view, 4> roleTexts = {"system", "user", "assistant", "tool"};
constexpr std::array<std::string_view, 6> blockTexts = {
    "text", "reasoning", "image", "tool_use", "tool_result", "tool_reference"};

}  // namespace

std::string_view RoleText(Role r) { return roleTexts[static_cast<size_t>(r)]; }

// Exact, case-sensitive match by linear search; unknown text gives nullopt.
std::optional<Role> ParseRole(std::string_view text) {
  for (size_t i = 0; i < roleTexts.size(); ++i) {
    if (roleTexts[i] == text) return static_cast<Role>(i);
  }
  return std::nullopt;
}

std::string_view BlockTypeText(BlockType t) { return blockTexts[static_cast<size_t>(t)]; }

std::optional<BlockType> ParseBlockType(std::string_view text) {
  for (size_t i = 0; i < blockTexts.size(); ++i) {
    if (blockTexts[i] == text) return static_cast<BlockType>(i);
  }
  return std::nullopt;
}

Block TextBlock(std::string text) {
  Block b;
  b.Type = BlockType::Text;
  b.Text = std::move(text);
  return b;
}

Block ReasoningBlock(std::string text) {
  Block b;
  b.Type = BlockType::Reasoning;
  b.Text = std::move(text);
  return b;
}

Block ToolUseBlock(std::string id, std::string name, std::string arguments) {
  Block b;
  b.Type = BlockType::ToolUse;
  b.ID = std::move(id);
  b.Name = std::move(name);
  b.Arguments = std::move(arguments);
  return b;
}

Block ToolResultBlock(std::string toolUseID, std::vector<Block> content, bool isError) {
  Block b;
  b.Type = BlockType::ToolResult;
  b.ToolUseID = std::move(toolUseID);
  b.Content = std::move(content);
  b.IsError = isError;
  return b;
}

Block ImageBlock(std::string data, std::string mime) {
  Block b;
  b.Type = BlockType::Image;
  b.Data = std::move(data);
  b.MIME = std::move(mime);
  return b;
}

// Only Text blocks count; reasoning, image and tool blocks are skipped, and an empty list gives an
// empty string.
std::string JoinText(const std::vector<Block>& blocks) {
  std::string out;
  for (const Block& b : blocks) {
    if (b.Type == BlockType::Text) out += b.Text;
  }
  return out;
}

}  // namespace qv::llm
