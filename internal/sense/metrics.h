#pragma once
// The system figures a sense may read (`ctx.sys`): load averages, memory and the volume that
// holds a path. `NewLinuxMetrics` reads Linux's own figures (/proc/loadavg, /proc/meminfo,
// statvfs). Readers are called from sense runs on their scheduler tasks, so implementations are
// safe to use from any thread.

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/result.h"

namespace qv::sense {

struct LoadAverages {
  double One = 0;
  double Five = 0;
  double Fifteen = 0;
};

struct MemoryFigures {
  uint64_t TotalBytes = 0;
  uint64_t UsedBytes = 0;
  uint64_t AvailableBytes = 0;
  double UsedPercent = 0;
};

struct DiskFigures {
  uint64_t TotalBytes = 0;
  uint64_t FreeBytes = 0;  // available to an unprivileged user
  double UsedPercent = 0;
};

class MetricsReader {
 public:
  virtual ~MetricsReader() = default;
  virtual Result<LoadAverages> CPU() = 0;
  virtual Result<MemoryFigures> Memory() = 0;
  virtual Result<DiskFigures> Disk(const std::string& path) = 0;
};

std::shared_ptr<MetricsReader> NewLinuxMetrics();

}  // namespace qv::sense
