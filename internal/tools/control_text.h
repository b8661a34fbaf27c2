#pragma once
// Texts from outside (a command's output, a file name) as the tools show them to the model and
// the user: control characters never reach a report raw, so no output can move the cursor, ring,
// overwrite a line or pass for a line of the report's own. Pure functions, safe from any thread.

#include <string>
#include <string_view>

namespace qv::tools {

// A C0 control, DEL or a C1 control (U+0080 to U+009F).
inline bool isControlRune(char32_t r) { return r < 0x20 || (r >= 0x7f && r < 0xa0); }

// Whether s holds a control character (line feed and tab included).
bool hasControl(std::string_view s);

// s (valid UTF-8) with every control character other than line feed and tab written as an
// escape: \a \b \f \r \v, \xNN for the other C0 controls and DEL, \u00NN for the C1 controls.
std::string escapeControls(std::string_view s);

}  // namespace qv::tools
