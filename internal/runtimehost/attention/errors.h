#pragma once
// The attention book's sentinel error, compared by identity with qv::Is through any wrapping.
// The host's other sentinels are in internal/runtimehost/errors.h, which includes this one.

#include "internal/base/error.h"

namespace qv::runtimehost {

// Loading or saving the attention file.
inline constinit const Sentinel errAttentionSnapshot{"invalid attention snapshot"};

}  // namespace qv::runtimehost
