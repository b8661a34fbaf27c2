/*
 * Table test of parseFrontMatter on the YAML subset skills use; each case compares the whole
 * result, including nullopt when the opening or closing "---" line is missing.
 */
#include "internal/skills/frontmatter.h"

#include <gtest/gtest.h>

namespace qv::skills {
namespace {

TEST(FrontMatterTest, ReadsTheSubsetSkillsUse) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::string text;
    std::optional<Map> want;
  };
  // Cases fix the parser's own rules: quotes go only as a matched pair and are never unescaped, an
  // unmatched quote stays, "#" starts no comment, nested keys read flat with the later one
  // winning, and block indentation is measured from the first line.
  const std::vector<Case> cases = {
      {"plain keys", "---\nname: pdf\ndescription: Reads PDFs\n---\nbody",
       Map{{"name", "pdf"}, {"description", "Reads PDFs"}}},
      {"quotes lose their pair only", "---\na: \"x: y\"\nb: 'it''s'\nc: \"\nd: 'open\n---\n",
       Map{{"a", "x: y"}, {"b", "it''s"}, {"c", "\""}, {"d", "'open"}}},
      {"carriage returns", "---\r\nname: x\r\n---\r\n", Map{{"name", "x"}}},
      {"opening line may carry blanks", "  ---  \nname: x\n---", Map{{"name", "x"}}},
      {"no opening line", "name: x\n---\n", std::nullopt},
      {"no closing line", "---\nname: x\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"later key wins, nested keys read flat", "---\nname: a\nmeta:\n  name: b\n---",
       Map{{"name", "b"}, {"meta", ""}}},
      {"lines without a usable key are ignored", "---\njust text\nmy key: v\n: v\nk:v\n---",
       Map{{"k", "v"}}},
      {"folded block", "---\ndescription: >\n  one\n  two\n  three\nname: x\n---",
       Map{{"description", "one two three"}, {"name", "x"}}},
      {"folded block keeps blank-line breaks", "---\nd: >-\n  a\n\n  b\n---", Map{{"d", "a\nb"}}},
      {"literal block", "---\nd: |\n    first\n      deeper\n\n    last\n---",
       Map{{"d", "first\n  deeper\n\nlast\n"}}},
      {"block ends at the closing line", "---\nd: |\n  a\n---\nd: after", Map{{"d", "a\n"}}},
      {"shallower block line loses its own indent", "---\nd: |\n    a\n  b\nk: v\n---",
       Map{{"d", "a\nb\n"}, {"k", "v"}}},
      {"comments are plain text", "---\nname: x # not a comment\n---",
       Map{{"name", "x # not a comment"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the optionals checks presence and content at once; SCOPED_TRACE names the failing
    // case.
    EXPECT_EQ(parseFrontMatter(c.text), c.want);
  }
}

}  // namespace
}  // namespace qv::skills
