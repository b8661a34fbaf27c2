#pragma once
// The usage tests' local time: a zone set for the scope of a test, and local wall-clock instants.

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "internal/base/clock.h"

namespace qv::usage {

// Central European time with its summer time, written as a rule so no zone files are needed.
inline constexpr const char* berlin = "CET-1CEST,M3.5.0,M10.5.0/3";

class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

inline Time local(int y, int mo, int d, int h = 12, int mi = 0, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return Time(std::chrono::seconds(mktime(&tm)));
}

}  // namespace qv::usage
