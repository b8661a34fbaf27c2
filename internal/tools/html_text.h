#pragma once
// The readable text of an HTML page, for web_fetch: the title, and the body with scripts,
// styles and other non-text elements removed, line breaks at block ends, tags dropped,
// character references decoded and white space tidied. Every step is a regular expression of
// RE2, whose matching is linear in the text and never recurses on it, so a page of any shape
// costs the same order of time and no stack. Private to the tools package; pure, any thread.

#include <string>
#include <string_view>

namespace qv::tools {

struct PageText {
  std::string title;  // empty when the page has none
  std::string text;
};

// The page's title and text; invalid UTF-8 runs become U+FFFD first.
PageText webPageText(std::string_view bytes);

// A fragment of HTML as one line: tags become blanks, references are decoded, every run of
// white space (line breaks included) becomes one blank, and the ends are trimmed.
std::string webCollapse(std::string_view html);

}  // namespace qv::tools
