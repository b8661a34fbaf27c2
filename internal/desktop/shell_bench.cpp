// The shell on a real desktop (run under scripts/with-services.sh: an X server with a tray host):
// how long from start-up until the tray icon is in the tray, and how much of a core the program
// uses while it sits idle with the 30 Hz paint cycle running and its main window open.
// Start-up runs first, so its time includes making Qt's application object.

#include <benchmark/benchmark.h>
#include <dirent.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "internal/desktop/shell.h"
#include "internal/testing/services.h"

namespace qv::desktop {
namespace {

std::unique_ptr<App> benchApp(core::State* state) {
  std::unique_ptr<App> app = New(nullptr, state);
  auto loc = std::make_shared<localization>();
  loc->current = i18n::NewCurrent("en");
  app->localization = loc;
  return app;
}

// The process's time on a CPU, summed over its threads from the scheduler's own accounts
// (nanoseconds, not the coarse ticks of getrusage).
double cpuSeconds() {
  double total = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/schedstat");
    unsigned long long ns = 0;
    if (f >> ns) total += static_cast<double>(ns) / 1e9;
  }
  closedir(d);
  return total;
}

// What one thread waking 30 times a second and doing nothing costs on this machine: the floor
// under any 30 Hz paint cycle, to read the shell's figure against.
void BM_BareWakeups30Hz(benchmark::State& state) {
  double percent = 0;
  for (auto _ : state) {
    double cpu0 = cpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 60; ++i) std::this_thread::sleep_for(tickEvery);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    percent = 100 * (cpuSeconds() - cpu0) / wall;
  }
  state.counters["cpu_percent"] = percent;
}

bool trayReady(benchmark::State& state) {
  std::string missing = qv::testing::MissingService({"QV_TEST_DISPLAY", "QV_TEST_TRAY"});
  if (missing.empty()) return true;
  state.SkipWithError((missing + " is missing (run under scripts/with-services.sh)").c_str());
  return false;
}

void BM_StartToTrayIcon(benchmark::State& state) {
  if (!trayReady(state)) return;
  qv::testing::ServiceLock lock("desktop");
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    Result<std::unique_ptr<ui::Platform>> p = ui::NewQtPlatform({});
    if (!p) {
      state.SkipWithError(p.error().Text().c_str());
      return;
    }
    std::unique_ptr<core::State> st = core::NewState();
    std::unique_ptr<App> app = benchApp(st.get());
    shell sh(app.get(), p->get());
    double seconds = -1;
    // Polls the icon's place on the UI thread until the tray host has taken it in.
    std::function<void()> poll = [&] {
      if (sh.tray && !sh.tray->Geometry().Empty()) {
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        sh.stop();
        return;
      }
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) {
        sh.stop();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      (*p)->Post(poll);
    };
    (*p)->Post(poll);
    Error err = sh.run();
    if (err || seconds < 0) {
      state.SkipWithError(err ? err.Text().c_str() : "the tray icon never appeared");
      return;
    }
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_StartToTrayIcon)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_IdleWithTick(benchmark::State& state) {
  if (!trayReady(state)) return;
  qv::testing::ServiceLock lock("desktop");
  Result<std::unique_ptr<ui::Platform>> p = ui::NewQtPlatform({});
  if (!p) {
    state.SkipWithError(p.error().Text().c_str());
    return;
  }
  std::unique_ptr<core::State> st = core::NewState();
  std::unique_ptr<App> app = benchApp(st.get());
  shell sh(app.get(), p->get());
  double percent = 0;
  for (auto _ : state) {
    std::thread watcher;
    (*p)->Post([&] {
      watcher = std::thread([&] {
        // Let start-up settle, then measure a quiet stretch.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        double cpu0 = cpuSeconds();
        auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        double cpu = cpuSeconds() - cpu0;
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        percent = 100 * cpu / wall;
        (*p)->RunOnMain([&] { sh.stop(); });
      });
    });
    Error err = sh.run();
    if (watcher.joinable()) watcher.join();
    if (err) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
  }
  state.counters["cpu_percent"] = percent;
}
BENCHMARK(BM_IdleWithTick)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWakeups30Hz)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::desktop

// fontconfig (under Qt) keeps the fonts it matched in caches for the life of the process; the
// leak checker of the sanitizer builds counts them at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
