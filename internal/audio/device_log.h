#pragma once
// Where the device's log lines go: one line each on standard error, prefixed with the time of
// day. Safe from any thread; nothing here takes a device lock.

#include <cstdint>
#include <string_view>

#include "internal/base/clock.h"

namespace qv::audio {

void deviceLog(std::string_view line);

inline int64_t unixMillis(Time t) { return UnixNano(t) / 1'000'000; }

}  // namespace qv::audio
