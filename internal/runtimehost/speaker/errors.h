#pragma once
// The speaker's sentinel error, compared by identity with qv::Is through any wrapping. The host's
// other sentinels are in internal/runtimehost/errors.h, which includes this one.

#include "internal/base/error.h"

namespace qv::runtimehost {

// Push-to-talk input windows on a speech worker that cannot drive them.
inline constinit const Sentinel errInputWindowUnsupported{
    "runtimehost: the speech worker cannot drive a manual input window"};

}  // namespace qv::runtimehost
