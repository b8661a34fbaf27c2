#pragma once
// The front matter of a SKILL.md: the small subset of YAML between two "---" lines that skills
// use (plain "key: value" lines, quoted values, literal and folded blocks). Private to the
// skills package; pure.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qv::skills {

// The keys and values of the front matter at the start of `text`; nullopt when there is none
// (no opening "---" line, or no closing one within the text).
std::optional<std::map<std::string, std::string>> parseFrontMatter(std::string_view text);

}  // namespace qv::skills
