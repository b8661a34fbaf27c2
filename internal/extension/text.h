#pragma once
// Cutting texts that go to the model, the settings window or a log sink to a byte limit.
// Pure functions, any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::extension {

// Ends every text that was cut.
inline constexpr std::string_view truncationMarker = "\n[truncated]";

// `s` when it fits in `limit` bytes; otherwise its longest prefix that ends on a character
// boundary and leaves room for the marker, followed by the marker (never longer than `limit`).
std::string CutText(std::string_view s, size_t limit);

}  // namespace qv::extension
