/*
 * Reads Linux system figures for senses: load averages from /proc/loadavg, total and available
 * memory from /proc/meminfo, and space on the filesystem holding a path through statvfs. Each call
 * reads afresh and keeps no state between calls, and NewLinuxMetrics hands out a new shared
 * instance each time.
 */
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/sense/metrics.h"

namespace qv::sense {
namespace {

class linuxMetrics final : public MetricsReader {
 public:
  Result<LoadAverages> CPU() override {
    Result<std::string> text = ReadFile("/proc/loadavg", 4096);
    if (!text) return text.error();
    LoadAverages out;
    // The first three fields of /proc/loadavg are the 1-, 5- and 15-minute averages; if fewer than
    // three numbers parse, the call fails instead of returning zeros.
    if (std::sscanf(text->c_str(), "%lf %lf %lf", &out.One, &out.Five, &out.Fifteen) != 3) {
      return New("sense: /proc/loadavg has no load averages");
    }
    return out;
  }

  Result<MemoryFigures> Memory() override {
    Result<std::string> text = ReadFile("/proc/meminfo", 1 << 16);
    if (!text) return text.error();
    uint64_t totalKB = 0, availableKB = 0;
    bool haveTotal = false, haveAvailable = false;
    for (std::string_view line : Split(*text, "\n")) {
      // Matches a line by its prefix and parses the number after the key; strtoull skips the
      // leading spaces and stops at the unit, so "MemTotal:   16384 kB" yields 16384.
      auto value = [&](std::string_view key, uint64_t* out) {
        if (!line.starts_with(key)) return false;
        *out = std::strtoull(std::string(line.substr(key.size())).c_str(), nullptr, 10);
        return true;
      };
      // The earlier flag is kept with || so that later lines, which do not match, cannot clear a
      // key found before them.
      haveTotal = value("MemTotal:", &totalKB) || haveTotal;
      haveAvailable = value("MemAvailable:", &availableKB) || haveAvailable;
    }
    // A zero total is refused here, so the percentage below never divides by zero.
    if (!haveTotal || !haveAvailable || totalKB == 0) {
      return New("sense: /proc/meminfo has no total or available memory");
    }
    MemoryFigures out;
    // meminfo counts in kB: a total of 16384 kB and 4096 kB available give 16777216 and 4194304
    // bytes, 12582912 bytes used and 75 percent.
    out.TotalBytes = totalKB * 1024;
    out.AvailableBytes = availableKB * 1024;
    out.UsedBytes = out.TotalBytes > out.AvailableBytes ? out.TotalBytes - out.AvailableBytes : 0;
    out.UsedPercent =
        100.0 * static_cast<double>(out.UsedBytes) / static_cast<double>(out.TotalBytes);
    return out;
  }

  Result<DiskFigures> Disk(const std::string& path) override {
    struct statvfs st {};
    if (statvfs(path.c_str(), &st) != 0) return PathErr("statvfs", path, errno);
    // f_blocks counts in units of f_frsize; f_bsize is used only when a filesystem reports a zero
    // fragment size.
    const uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    DiskFigures out;
    out.TotalBytes = static_cast<uint64_t>(st.f_blocks) * unit;
    out.FreeBytes = static_cast<uint64_t>(st.f_bavail) * unit;
    const uint64_t used = static_cast<uint64_t>(st.f_blocks - st.f_bfree) * unit;
    // Of what an unprivileged user can fill: used space against used plus available.
    if (used + out.FreeBytes > 0) {
      // Blocks reserved for root are in f_bfree but not in f_bavail, so they count in neither
      // term: 100 blocks with 10 free and 5 available give 90 used and 90/95, about 94.7 percent.
      out.UsedPercent =
          100.0 * static_cast<double>(used) / static_cast<double>(used + out.FreeBytes);
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<MetricsReader> NewLinuxMetrics() { return std::make_shared<linuxMetrics>(); }

}  // namespace qv::sense
