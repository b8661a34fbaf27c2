#pragma once
// Local time in tests: a guard that pins the process's time zone for its scope, and instants on
// the local calendar. The zone is process-wide state: a test that pins it runs alone in its
// process (every test does, under ctest).

#include <cstdlib>
#include <ctime>
#include <string>

#include "internal/base/clock.h"

namespace qv::testing {

// Central European time with its summer time, written as a rule so no zone files are needed.
inline constexpr const char* berlinZone = "CET-1CEST,M3.5.0,M10.5.0/3";

// Sets TZ to `zone` and restores the previous value (or its absence) on destruction.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  std::string old_;
  bool had_ = false;
};

// The instant of a local wall-clock time in the current zone (summer time as the zone has it).
inline Time LocalTime(int year, int month, int day, int hour = 12, int minute = 0, int second = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return Time(std::chrono::seconds(std::mktime(&tm)));
}

}  // namespace qv::testing
