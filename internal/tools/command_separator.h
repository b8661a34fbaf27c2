#pragma once
// Which lines of a command's output could pass for one of the report's own separators
// ("--- stdout ---", "--- stderr ---", "--- status ---"), so that the report can defuse them.
// Private to the tools package. Pure and safe from any thread: what it learns about a character
// it keeps in a table that every thread shares, each entry written once with the same value.

#include <string_view>

namespace qv::tools {

// Whether `line` holds, anywhere in it, the shape of a separator: a run of dash-like characters,
// a word that a reader would read as "stdout", "stderr" or "status", and another run of dash-like
// characters, with only blanks and unseen characters between them. The word is read as the eye
// reads it: in any case, width or script that looks like those letters (folded, then taken by its
// confusable skeleton), past the blanks and unseen characters inside it. Prose with dashes around
// other words ("the method---surprisingly---works", "我们——至少是我——认为") and lines that merely
// begin with dashes (a diff's "--- a/file", a YAML "---", a "----------" rule,
// "-----BEGIN CERTIFICATE-----") do not have that shape.
bool separatorLookAlike(std::string_view line);

}  // namespace qv::tools
