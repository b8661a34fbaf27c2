#pragma once
// quote: a text in double quotes with quotes, backslashes and control bytes escaped, for
// error messages that show a name from a manifest or an archive.

#include <string>
#include <string_view>

namespace qv::modelpack {

std::string quote(std::string_view s);

}  // namespace qv::modelpack
