#pragma once
// Times and zones for the package's tests.

#include "internal/base/clock.h"
#include "internal/memory/days.h"

namespace qv::memory {

// A fixed zone eight hours east of UTC, so tests never depend on the machine's zone.
inline int eastEight(Time) { return 8 * 3600; }

// hh:mm on the given day in that zone.
inline Time at(int y, int mo, int d, int h = 12, int mi = 0) {
  return DayStart(Day{y, mo, d}) + std::chrono::hours(h - 8) + std::chrono::minutes(mi);
}

}  // namespace qv::memory
