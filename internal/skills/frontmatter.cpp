/*
 * Parses the front matter at the start of a SKILL.md into a flat key-to-value map.
 * parseFrontMatter drops the CR of each CRLF, splits into lines, requires a first line of "---",
 * and reads until the next "---", which must exist for any result. Each line is split at its first
 * colon into key and value; a block indicator hands the following indented lines to blockText.
 * Nesting is not tracked, so indented keys land in the same map and a later key overwrites an
 * earlier one.
 */
#include "internal/skills/frontmatter.h"

#include <vector>

#include "internal/base/strings.h"

namespace qv::skills {
namespace {

bool isClosing(std::string_view line) { return TrimSpace(line) == "---"; }
bool isBlank(std::string_view line) { return TrimSpace(line).empty(); }
bool isIndented(std::string_view line) {
  return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}
size_t indentOf(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

// The text of a literal ("|") or folded (">") block made of `lines`.
std::string blockText(const std::vector<std::string_view>& lines, bool literal) {
  std::string out;
  size_t indent = std::string_view::npos;
  for (std::string_view line : lines) {
    if (isBlank(line)) {
      out.push_back('\n');
      continue;
    }
    if (indent == std::string_view::npos) indent = indentOf(line);
    // A line indented less than the block's first line loses all of its own indentation.
    line.remove_prefix(std::min(indent, indentOf(line)));
    if (literal) {
      out.append(line);
      out.push_back('\n');
      continue;
    }
    // Folded lines join with one space, but not after the newline left by a blank line, so "a",
    // "", "b" gives "a\nb".
    if (!out.empty() && out.back() != '\n') out.push_back(' ');
    out.append(TrimSpace(line));
  }
  return out;
}

}  // namespace

std::optional<std::map<std::string, std::string>> parseFrontMatter(std::string_view text) {
  std::string unified;
  unified.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before LF is dropped; a lone CR stays in the text.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    unified.push_back(text[i]);
  }
  std::vector<std::string_view> lines = Split(unified, "\n");
  if (lines.empty() || !isClosing(lines[0])) return std::nullopt;

  std::map<std::string, std::string> out;
  size_t i = 1;
  while (i < lines.size()) {
    std::string_view line = lines[i];
    if (isClosing(line)) return out;
    ++i;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = TrimSpace(line.substr(0, colon));
    // Empty keys and keys with blanks, like "my key", make the line ignored.
    if (key.empty() || key.find_first_of(" \t") != std::string_view::npos) continue;
    std::string_view value = TrimSpace(line.substr(colon + 1));
    // The "+" and "-" suffixes are accepted and handled like the bare indicator.
    if (value == "|" || value == "|+" || value == "|-" || value == ">" || value == ">+" ||
        value == ">-") {
      std::vector<std::string_view> block;
      // A block ends at the closing line or at the first non-blank unindented line, which is then
      // read as the next key.
      while (i < lines.size() && !isClosing(lines[i]) &&
             (isBlank(lines[i]) || isIndented(lines[i]))) {
        block.push_back(lines[i++]);
      }
      out[std::string(key)] = blockText(block, value.front() == '|');
      continue;
    }
    // Only a matching pair of quotes is removed and nothing inside is unescaped, so 'it''s'
    // becomes it''s.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    out[std::string(key)] = std::string(value);
  }
  return std::nullopt;
}

}  // namespace qv::skills
