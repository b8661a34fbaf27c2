#pragma once
// The patterns the text shaping for speech finds markdown, links, addresses and technical terms
// with. Compiled once when the program starts (RE2, UTF-8); immutable afterwards, so any thread
// may match with them. Callers include <re2/re2.h> in their own source file.

namespace re2 {
class RE2;
}

namespace qv::speech {

// A heading mark at the start of a line: "## Title".
extern const re2::RE2 spokenHeading;
// A quotation mark at the start of a line: "> quoted".
extern const re2::RE2 spokenQuote;
// A list bullet, or a numbered item in Western or Chinese style: "- ", "1、", "（3）", "（二）".
extern const re2::RE2 spokenBullet;
// A token that is only a list number: "3." or "3)".
extern const re2::RE2 spokenNumberDot;
// A link, with its label in group 1: "[label](target)".
extern const re2::RE2 spokenLink;
// A link whose target is still open at the end of the text: "[label](https://exa".
extern const re2::RE2 spokenLinkOpen;
// A web address, optionally opened with "<"; it ends at white space, quotes, brackets and
// Chinese punctuation.
extern const re2::RE2 spokenURL;
// The continuation of an address at the start of the next piece of text.
extern const re2::RE2 spokenURLTail;
// A technical term: letters and digits joined by dots, slashes, underscores or dashes.
extern const re2::RE2 spokenTerm;

}  // namespace qv::speech
