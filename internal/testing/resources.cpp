/*
 * Reads the calling thread's CPU clock and the resident-size fields of /proc/self/status.
 */
#include "internal/testing/resources.h"

#include <time.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

// Weak, so it is null unless a sanitizer runtime provides it.
extern "C" void __sanitizer_purge_allocator() __attribute__((weak));

namespace qv::testing {
namespace {

long statusBytes(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // Fields are in kB: "VmRSS:   2048 kB" gives 2048 * 1024; a missing field gives 0.
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size()) * 1024;
  }
  return 0;
}

}  // namespace

Duration ThreadCPUTime() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
}

long SettledResidentBytes() {
  if (__sanitizer_purge_allocator != nullptr) __sanitizer_purge_allocator();
  // Writing 5 resets the peak resident size (VmHWM).
  std::ofstream("/proc/self/clear_refs") << "5";
  return statusBytes("VmRSS:");
}

long PeakResidentBytes() { return statusBytes("VmHWM:"); }

}  // namespace qv::testing
