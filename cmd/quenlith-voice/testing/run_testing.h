#pragma once
// Helpers of the tests that run a live runtime or the whole program: the threads of the test
// process (a count, the names, and a generous wait for the count to come back, since the speech
// engine's pools end a moment after their owners), a configuration file that loads, and the
// width of the test desktop's tray (which grows when the program's icon is taken in).

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/appdata/paths.h"
#include "internal/base/error.h"
#include "internal/base/gofmt.h"
#include "internal/settings/config.h"
#include "internal/speech/local/decoder_testing.h"
#include "internal/testing/child_process.h"
#include "internal/testing/command.h"
#include "internal/testing/source_paths.h"
#include "internal/testing/temp_dir.h"

namespace qv::cmd {

// The program binary, built beside the test and benchmark binaries; $QV_PROGRAM names another
// build of it (the test command starts the release program that way).
inline std::string programPath() {
  const char* other = std::getenv("QV_PROGRAM");
  if (other != nullptr && *other != '\0') return other;
  return qv::testing::BesideThisBinary("quenlith-voice");
}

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
// telemetry off (nothing leaves the machine) and `workspace`, which it makes; `adjust` (when
// given) changes the record before it is normalised.
inline Error writeTestConfig(const std::string& workspace,
                             const std::function<void(settings::Config&)>& adjust = {}) {
  if (Error err = appdata::EnsureDirs()) return err;
  Result<std::string> path = appdata::Config();
  if (!path) return path.error();
  settings::Config wanted;
  if (adjust) adjust(wanted);
  Result<settings::Config> cfg = settings::Normalize(wanted);
  if (!cfg) return cfg.error();
  cfg->TelemetryOff = true;
  cfg->Workspace = workspace;
  if (::mkdir(workspace.c_str(), 0700) != 0 && errno != EEXIST) {
    return Errorf("test: mkdir %s failed", workspace);
  }
  return settings::Save(*path, *cfg);
}

// Whether `done` holds within `limit` (polled every 20 ms of real time); the default only
// catches a hang.
template <class F>
inline bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Readies the home folder `home` for a run of the program: a configuration that loads (changed
// by `adjust` when given). Answers the variables of the program's environment there: that home,
// no update check, no refresh of the context-window table and the light appearance.
inline Result<std::vector<std::string>> prepareProgramHome(
    const qv::testing::TempDir& home, const std::function<void(settings::Config&)>& adjust = {}) {
  const char* old = std::getenv("HOME");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("HOME", home.path().c_str(), 1);
  Error cfg = writeTestConfig(home.Join("work"), adjust);
  if (saved.empty()) {
    ::unsetenv("HOME");
  } else {
    ::setenv("HOME", saved.c_str(), 1);
  }
  if (cfg) return cfg;
  return std::vector<std::string>{"HOME=" + home.path(), "VOICE_SKIP_UPDATE_CHECK=1",
                                  "VOICE_MODEL_CATALOG_URL=", "QV_DESKTOP_DARK=0"};
}

// Starts `program` in the home folder `home` (readied by prepareProgramHome) with the stand-in
// models; `env` adds variables ("NAME=value") to its environment; `modelRoot` (when given)
// replaces the stand-in models' folder. `spawned` (when given) is set to the moment the program
// itself is started, after all of that.
inline Result<std::unique_ptr<qv::testing::ChildProcess>> startProgram(
    const std::string& program, const qv::testing::TempDir& home,
    const std::vector<std::string>& env = {},
    const std::function<void(settings::Config&)>& adjust = {}, const std::string& modelRoot = "",
    std::chrono::steady_clock::time_point* spawned = nullptr) {
  Result<std::vector<std::string>> prepared = prepareProgramHome(home, adjust);
  if (!prepared) return prepared.error();
  Result<speech::Config> standIn = speech::testing::StandInConfig();
  if (!standIn) return standIn.error();
  std::vector<std::string> vars = std::move(*prepared);
  vars.insert(vars.end(), env.begin(), env.end());
  if (spawned != nullptr) *spawned = std::chrono::steady_clock::now();
  return qv::testing::ChildProcess::Start(
      {program, "--models", modelRoot.empty() ? standIn->ModelRoot : modelRoot}, vars);
}

}  // namespace qv::cmd
