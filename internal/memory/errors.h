#pragma once
// Sentinels of the memory layer.

#include "internal/base/error.h"

namespace qv::memory {

// Another writer (the user's editor, another pass) changed profile.md between a read and a write.
inline constinit const Sentinel ErrProfileChanged{"memory: profile.md changed since it was read"};
// The runtime that asked to remember a fact closed before the fact was written; the write goes on.
inline constinit const Sentinel ErrReleased{
    "memory: the runtime closed; the fact is still being written"};

}  // namespace qv::memory
