#pragma once
// Text lengths in the units that accessibility toolkits count in. Pure functions, any thread.

#include <cstddef>
#include <string_view>

namespace qv::dictation::native {

// The number of UTF-16 code units of a UTF-8 text (an invalid byte counts as one unit).
size_t UTF16Length(std::string_view text);

}  // namespace qv::dictation::native
