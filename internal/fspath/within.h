#pragma once
// Lexical path handling for the file tools, the skill catalog, the run journal and the
// security layer: cleaning a path and asking whether one path lies inside another. Nothing
// here touches the file system; every function is pure and safe on any thread.

#include <string>
#include <string_view>

namespace qv::fspath {

// The shortest lexically equal form of a slash-separated path: repeated separators collapse,
// "." elements go, ".." removes the element before it (a rooted path never climbs above "/"),
// and no trailing separator is kept. An empty path cleans to ".".
std::string Clean(std::string_view path);

// Joins the elements with "/" (empty elements skipped) and cleans the result; "" when every
// element is empty.
std::string Join(std::string_view a, std::string_view b);

// The last element of `path` (everything after its last "/"; the whole path when it has none).
std::string Base(std::string_view path);
// Everything before the last "/" of `path`: "/" for "/a", "." when it has no "/".
std::string Dir(std::string_view path);

// Whether `child` is `base` or lies below it, after cleaning both. Every path lies within "/".
// "/a/b" does not contain "/a/bc": containment is decided on whole path elements.
bool Within(std::string_view base, std::string_view child);

// Within for file systems that ignore letter case: both cleaned paths are lower-cased first, by
// the full Unicode mapping ("/Users/ÉLODIE" lies within "/users/élodie").
bool WithinFold(std::string_view base, std::string_view child);

}  // namespace qv::fspath
