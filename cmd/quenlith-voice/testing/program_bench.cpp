// The program's figures on the test desktop (Xvfb, openbox, trayer, the sound server and the
// Secret Service, started by scripts/with-services.sh), each run of the real binary in a fresh
// temporary home with the stand-in models and a configuration that loads:
//   BM_StartToTrayIcon    from starting the binary to its tray icon being taken in by the tray
//                         host (the model packs' check and the first runtime run on a thread of
//                         their own while the loop starts);
//   BM_StartToTrayIconWithLargeModels
//                         the same with stand-in models as large as the real ones (recogniser
//                         228 MiB, speech guard 10 MiB, voice 117 MiB);
//   BM_IdleWithTheTrayUp  with the tray up and nothing happening, the share of one core the
//                         process's threads use over 10 s (counter cpu_percent, from the
//                         scheduler's accounts; cpu_percent_ticks from the coarse process
//                         ticks; each busy thread's share is written out) and its resident memory
//                         (counter rss_MiB).
// Without those services the benchmarks are skipped.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/quenlith-voice/testing/run_testing.h"
#include "cmd/quenlith-voice/testing/tray_watch_testing.h"
#include "internal/speech/engine/test_assets.h"
#include "internal/testing/services.h"

namespace qv::cmd {
namespace {

bool desktopUp(benchmark::State& state) {
  std::string missing = qv::testing::MissingService(
      {"QV_TEST_DISPLAY", "QV_TEST_WINDOW_MANAGER", "QV_TEST_TRAY", "QV_TEST_SOUND_SERVER"});
  if (missing.empty()) return true;
  state.SkipWithError(("needs " + missing + " (run under scripts/with-services.sh)").c_str());
  return false;
}

// A model root like the stand-ins' whose recogniser, guard and voice models are as large as the
// real ones: the stand-in graphs with extra weights that are read, parsed and hashed like real
// ones. Made once per process.
Result<std::string> largeModelRoot() {
  static Result<std::string> made = []() -> Result<std::string> {
    Result<std::string> small = speech::testing::StandInModels();
    if (!small) return small.error();
    namespace fs = std::filesystem;
    const std::string big = speech::testing::processScratch().path() + "/large";
    struct model {
      std::string pack, file;
      int mib;
    };
    const std::vector<model> models = {{"asr", "model.int8.onnx", 228},
                                       {"guard", "model.int8.onnx", 10},
                                       {"tts", "model.onnx", 117}};
    std::string cmd = "/usr/bin/python3 " + qv::testing::ShellQuote(qv::testing::SourceDir() +
                                                                    "/cmd/quenlith-voice/testdata/"
                                                                    "make_large_stand_ins.py");
    for (const model& m : models) {
      std::error_code ec;
      fs::create_directories(big + "/" + m.pack, ec);
      for (const fs::directory_entry& e : fs::directory_iterator(*small + "/" + m.pack, ec)) {
        if (e.path().filename() == m.file) continue;
        fs::copy_file(e.path(), big + "/" + m.pack + "/" + e.path().filename().string(),
                      fs::copy_options::overwrite_existing, ec);
      }
      if (ec) return qv::New("large stand-ins: " + ec.message());
      cmd += " " + qv::testing::ShellQuote(*small + "/" + m.pack + "/" + m.file) + " " +
             qv::testing::ShellQuote(big + "/" + m.pack + "/" + m.file) + " " +
             std::to_string(m.mib);
    }
    if (Error err = qv::testing::RunChecked(cmd)) return Wrap(err, "large stand-ins");
    Result<speech::Config> cfg = speech::testing::MakeModelRoot(
        big + "/root", {{"vad", speech::testing::SileroFolder(), {"silero_vad.onnx"}},
                        {"asr", big + "/asr"},
                        {"guard", big + "/guard"},
                        {"tts", big + "/tts"}});
    if (!cfg) return cfg.error();
    for (const model& m : models) fs::remove(big + "/" + m.pack + "/" + m.file);
    return cfg->ModelRoot;
  }();
  return made;
}

// The program started in `home`, once its tray icon is up; null (and the benchmark marked) when
// it could not be started or never showed its icon. `modelRoot` replaces the stand-in models.
std::unique_ptr<qv::testing::ChildProcess> startToTray(benchmark::State& state,
                                                       const qv::testing::TempDir& home,
                                                       double* seconds,
                                                       const std::string& modelRoot = "") {
  // The tray host's own notifications say when the icon is taken in: no poll adds its period.
  Result<std::unique_ptr<TrayWatch>> watch = TrayWatch::Open();
  if (!watch) {
    state.SkipWithError(watch.error().Text().c_str());
    return nullptr;
  }
  const int before = (*watch)->Width();
  // Timed from the start of the process: the configuration and the models are made before.
  TrayWatch::Clock::time_point started;
  Result<std::unique_ptr<qv::testing::ChildProcess>> child =
      startProgram(programPath(), home, {}, {}, modelRoot, &started);
  if (!child) {
    state.SkipWithError(child.error().Text().c_str());
    return nullptr;
  }
  std::optional<TrayWatch::Clock::time_point> grew =
      (*watch)->AwaitWider(before, std::chrono::seconds(60));
  if (!grew) {
    state.SkipWithError("the tray host never took the icon in");
    return nullptr;
  }
  auto ms = [&](TrayWatch::Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(t - started).count();
  };
  std::optional<TrayWatch::Clock::time_point> docked = (*watch)->Docked();
  std::fprintf(stderr, "tray: icon reparented into the tray at %.1f ms, panel grew at %.1f ms\n",
               docked ? ms(*docked) : -1.0, ms(*grew));
  if (seconds != nullptr) *seconds = ms(*grew) / 1000.0;
  return std::move(*child);
}

void quit(std::unique_ptr<qv::testing::ChildProcess>& child) {
  if (!child) return;
  ::kill(child->Pid(), SIGTERM);
  (void)child->Stop(std::chrono::seconds(60));
}

// User and system CPU time of `pid` so far, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name (which may hold blanks) start after the last ')'.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Time on a CPU of each thread of `pid` so far, in nanoseconds, from the scheduler's own
// accounts, by thread id; with each thread's name.
struct threadTime {
  std::string name;
  double ns = 0;
  double waitNs = 0;  // waiting for a CPU
  double slices = 0;  // times it ran: about its wake-ups
};
std::map<std::string, threadTime> threadTimes(pid_t pid) {
  std::map<std::string, threadTime> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    threadTime t;
    std::ifstream stat(dir + "/" + e->d_name + "/schedstat");
    if (!(stat >> t.ns >> t.waitNs >> t.slices)) continue;
    std::ifstream comm(dir + "/" + e->d_name + "/comm");
    std::getline(comm, t.name);
    out[e->d_name] = t;
  }
  ::closedir(d);
  return out;
}

// Writes the threads that used a CPU between the two readings, busiest first, as a share of
// one core over `wall` seconds: where the idle time goes. Answers the sum, in the same unit.
double reportThreads(const std::map<std::string, threadTime>& before,
                     const std::map<std::string, threadTime>& after, double wall) {
  struct use {
    double percent = 0, wakeups = 0;
    std::string name;
  };
  std::vector<use> used;
  for (const auto& [tid, t] : after) {
    auto it = before.find(tid);
    const bool old = it != before.end();
    const double ns = t.ns - (old ? it->second.ns : 0);
    const double slices = t.slices - (old ? it->second.slices : 0);
    if (ns > 0) used.push_back({ns / 1e9 / wall * 100.0, slices / wall, t.name + " (" + tid + ")"});
  }
  std::sort(used.begin(), used.end(),
            [](const use& a, const use& b) { return a.percent > b.percent; });
  double sum = 0;
  for (const use& u : used) {
    std::fprintf(stderr, "idle thread %-28s %.3f %% of a core, %.1f wake-ups/s\n", u.name.c_str(),
                 u.percent, u.wakeups);
    sum += u.percent;
  }
  return sum;
}

double residentMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void BM_StartToTrayIcon(benchmark::State& state) {
  if (!desktopUp(state)) return;
  qv::testing::ServiceLock lock("desktop");
  for (auto _ : state) {
    qv::testing::TempDir home;
    double seconds = 0;
    std::unique_ptr<qv::testing::ChildProcess> child = startToTray(state, home, &seconds);
    quit(child);
    if (state.error_occurred()) return;
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_StartToTrayIcon)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_StartToTrayIconWithLargeModels(benchmark::State& state) {
  if (!desktopUp(state)) return;
  Result<std::string> root = largeModelRoot();
  if (!root) {
    state.SkipWithError(root.error().Text().c_str());
    return;
  }
  qv::testing::ServiceLock lock("desktop");
  for (auto _ : state) {
    qv::testing::TempDir home;
    double seconds = 0;
    std::unique_ptr<qv::testing::ChildProcess> child = startToTray(state, home, &seconds, *root);
    quit(child);
    if (state.error_occurred()) return;
    state.SetIterationTime(seconds);
  }
}
// One start: each reads and hashes some 355 MiB, and the test command runs every benchmark.
BENCHMARK(BM_StartToTrayIconWithLargeModels)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_IdleWithTheTrayUp(benchmark::State& state) {
  if (!desktopUp(state)) return;
  qv::testing::ServiceLock lock("desktop");
  qv::testing::TempDir home;
  std::unique_ptr<qv::testing::ChildProcess> child = startToTray(state, home, nullptr);
  if (!child) return;
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the start cue and first paints end
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double cpu = 0, cpuTicked = 0, rss = 0;
  for (auto _ : state) {
    const std::map<std::string, threadTime> threads0 = threadTimes(child->Pid());
    const long t0 = cpuTicks(child->Pid());
    const auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const long t1 = cpuTicks(child->Pid());
    const std::map<std::string, threadTime> threads1 = threadTimes(child->Pid());
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    cpuTicked = (t1 - t0) / tick / wall * 100.0;
    cpu = reportThreads(threads0, threads1, wall);
    rss = residentMiB(child->Pid());
  }
  state.counters["cpu_percent"] = cpu;
  state.counters["cpu_percent_ticks"] = cpuTicked;
  state.counters["rss_MiB"] = rss;
  quit(child);
}
BENCHMARK(BM_IdleWithTheTrayUp)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qv::cmd
