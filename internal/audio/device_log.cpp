// The device's log lines on standard error.

#include "internal/audio/device_log.h"

#include <cstdio>
#include <string>

namespace qv::audio {

void deviceLog(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::fputs(text.c_str(), stderr);
}

}  // namespace qv::audio
