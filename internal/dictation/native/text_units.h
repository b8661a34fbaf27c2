#pragma once
// Text lengths in the units that accessibility toolkits count in. Pure functions, any thread.

#include <cstddef>
#include <optional>
#include <string_view>

namespace qv::dictation::native {

// The number of UTF-16 code units of a UTF-8 text (an invalid byte counts as one unit).
size_t UTF16Length(std::string_view text);

// The byte offset in a UTF-8 text of the offset `units`, counted in characters or, with `utf16`,
// in UTF-16 units (two for a character beyond the Basic Multilingual Plane); none when the offset
// is negative, lies past the end or falls inside a character.
std::optional<size_t> ByteOffset(std::string_view text, int units, bool utf16);

}  // namespace qv::dictation::native
