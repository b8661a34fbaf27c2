#pragma once
// Usage facts of the conversation host: the code of a failed agent turn. Fixed names and codes
// only, never text of the conversation. A pure function, safe from any thread.

#include <string_view>

#include "internal/base/error.h"

namespace qv::runtimehost {

// "timeout", "network", "auth_failed", "upstream_error", "rate_limit", "bad_request" or "other",
// decided in that order of precedence: the deadline, the unreachable service, a missing key, a
// failed model call, then the service's HTTP status.
std::string_view errorCode(const Error& err);

}  // namespace qv::runtimehost
