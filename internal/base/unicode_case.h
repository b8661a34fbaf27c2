#pragma once
// Full Unicode case mappings (ICU, root locale), for texts that are compared or shown without
// regard to case: a character may map to several ("ß" upper-cases to "SS"). Bytes that are not
// valid UTF-8 are kept as they are, so distinct byte strings never map to the same text through
// replacement characters. Pure; any thread.

#include <string>
#include <string_view>

namespace qv {

std::string UpperText(std::string_view s);
std::string LowerText(std::string_view s);

}  // namespace qv
