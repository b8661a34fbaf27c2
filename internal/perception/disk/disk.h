#pragma once
// Free and total space of the file system that holds a path: one statfs call. The conversation
// host's disk answer uses it; nothing else does. Safe from any thread.

#include <cstdint>
#include <string>

#include "internal/base/result.h"

namespace qv::perception::disk {

struct Space {
  uint64_t Free = 0;   // bytes available to an unprivileged user
  uint64_t Total = 0;  // bytes of the whole file system
};

// "disk: statfs <path>: <cause>" when the call fails; the cause (the system error) stays
// reachable with Is.
Result<Space> Free(const std::string& path);

}  // namespace qv::perception::disk
