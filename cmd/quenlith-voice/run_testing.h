#pragma once
// Helpers of the tests that run a live runtime or the whole program: the threads of the test
// process (a count, the names, and a generous wait for the count to come back, since the speech
// engine's pools end a moment after their owners), and a configuration file that loads.

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "internal/appdata/paths.h"
#include "internal/base/error.h"
#include "internal/base/gofmt.h"
#include "internal/settings/config.h"

namespace qv::cmd {

// The threads of this process.
inline std::string threadNames() {
  std::string out;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    FILE* f = std::fopen((std::string("/proc/self/task/") + e->d_name + "/comm").c_str(), "r");
    char buf[64] = {};
    if (f != nullptr) {
      if (std::fgets(buf, sizeof buf, f) == nullptr) buf[0] = 0;
      std::fclose(f);
    }
    out += buf;
  }
  ::closedir(d);
  return out;
}

inline int threadCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// Waits (real time, generously) until the process is back to `n` threads; the engine's own
// thread pools end a moment after their owners.
inline bool threadsBackTo(int n) {
  for (int i = 0; i < 400; ++i) {
    if (threadCount() <= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return threadCount() <= n;
}

// Writes a configuration that loads into the data folder of the current home: the defaults,
// telemetry off (nothing leaves the machine) and `workspace`, which it makes.
inline Error writeTestConfig(const std::string& workspace) {
  if (Error err = appdata::EnsureDirs()) return err;
  Result<std::string> path = appdata::Config();
  if (!path) return path.error();
  Result<settings::Config> cfg = settings::Normalize(settings::Config{});
  if (!cfg) return cfg.error();
  cfg->TelemetryOff = true;
  cfg->Workspace = workspace;
  if (::mkdir(workspace.c_str(), 0700) != 0 && errno != EEXIST) {
    return Errorf("test: mkdir %s failed", workspace);
  }
  return settings::Save(*path, *cfg);
}

}  // namespace qv::cmd
