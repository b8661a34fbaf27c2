#pragma once
// HTML character references: the standard's table of named references (generated into
// html_entities.cpp by html_entities_gen.py) and decoding of named, decimal and hexadecimal
// references as HTML5 decodes them in text. Pure; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::tools {

struct HTMLEntity {
  std::string_view name;   // without the "&"; with the ";" where the standard lists it so
  std::string_view value;  // one or two characters, UTF-8
};

extern const HTMLEntity htmlEntities[];  // sorted by name
extern const size_t htmlEntityCount;
// What a numeric reference to 0x80 + i means (the Windows-1252 characters).
extern const char32_t htmlC1Replacements[32];

// `s` with every character reference decoded: "&amp;" and "&AMP" give "&", "&#38;" and
// "&#x26;" give "&", a reference to 0 or a surrogate or past U+10FFFF gives U+FFFD, 0x80-0x9F
// give the Windows-1252 characters, and the longest legacy name is taken when no ";" ends it
// ("&notit;" gives "¬it;"). Anything that is no reference stays as it is.
std::string UnescapeHTML(std::string_view s);

}  // namespace qv::tools
