// The duplex device on the real sound server, paced by the server itself: one driver buffer every
// 10 ms, a long reply playing (its writer blocked on ring space most of the time) and a frame
// reader draining capture, as in a conversation. Reports, per second of audio, the device
// worker's CPU and wake-ups and those of the thread blocked in Play; and how long a reply's first
// sample takes from the Play call to leaving the sink.
//
// Needs the sound server of scripts/with-services.sh (QV_TEST_SOUND_SERVER=1); skipped without.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/audio/device.h"
#include "internal/audio/stream/portaudio_backend.h"
#include "internal/audio/stream/pulse_backend.h"
#include "internal/testing/services.h"

namespace qv::audio {
namespace {

// A thread's time on a CPU (nanoseconds, from the scheduler) and its voluntary context switches
// (each one a sleep it woke from).
struct threadUsage {
  double cpuSeconds = 0;
  long wakeups = 0;
};

std::optional<threadUsage> usageOf(long tid) {
  const std::string dir = "/proc/self/task/" + std::to_string(tid);
  std::ifstream sched(dir + "/schedstat");
  unsigned long long ns = 0;
  if (!(sched >> ns)) return std::nullopt;
  std::ifstream status(dir + "/status");
  std::string line;
  long switches = -1;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
      switches = std::stol(line.substr(line.find(':') + 1));
    }
  }
  if (switches < 0) return std::nullopt;
  return threadUsage{static_cast<double>(ns) * 1e-9, switches};
}

// The id of this process's thread named `name`, if one runs.
std::optional<long> threadNamed(const std::string& name) {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return std::nullopt;
  std::optional<long> found;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string c;
    if (std::getline(comm, c) && c == name) found = std::stol(e->d_name);
  }
  closedir(d);
  return found;
}

core::PCM tone(int rate, double secondsLong) {
  core::PCM p;
  p.Rate = rate;
  p.Samples.resize(static_cast<std::size_t>(rate * secondsLong));
  for (std::size_t i = 0; i < p.Samples.size(); ++i) {
    p.Samples[i] = 0.2f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / rate));
  }
  return p;
}

std::unique_ptr<streamBackend> backendFor(int which) {
  return which == 0 ? newPulseBackend() : newPaBackend();
}
const char* backendName(int which) { return which == 0 ? "sound server protocol" : "PortAudio"; }

bool haveServer(benchmark::State& state) {
  if (qv::testing::ServiceAvailable("QV_TEST_SOUND_SERVER")) {
    qv::testing::PinAlsaPlugins();
    return true;
  }
  state.SkipWithError("no test sound server (see scripts/with-services.sh)");
  return false;
}

// Drains the device's frames on a thread of its own until stopped; keeps the run's failure.
class frameDrain {
 public:
  explicit frameDrain(Device& dev) {
    auto [ctx, cancel] = WithCancel(Background());
    cancel_ = cancel;
    t_ = std::jthread([this, &dev, ctx = ctx] {
      while (Result<Frame> f = dev.Frames().Recv(ctx)) {
        if (f->Err) {
          std::lock_guard lock(mu_);
          failure_ = f->Err.Text();
        }
      }
    });
  }
  ~frameDrain() { cancel_(); }
  // Why the stream run ended by itself; empty while it has not.
  std::string failure() {
    std::lock_guard lock(mu_);
    return failure_;
  }

 private:
  std::mutex mu_;
  std::string failure_;  // guarded by mu_
  CancelFunc cancel_;
  std::jthread t_;
};

void BM_PacedDuplexSoundServer(benchmark::State& state) {
  if (!haveServer(state)) return;
  const int which = static_cast<int>(state.range(0));
  const bool canceller = state.range(1) != 0;
  constexpr double replySeconds = 5, measureFrom = 1, measureTo = 4;
  const core::PCM reply = tone(16000, replySeconds);
  for (auto _ : state) {
    echo::processorFactory factory = echo::NewProcessor;
    if (!canceller) {
      factory = []() -> Result<std::unique_ptr<echo::Processor>> {
        return echo::NewBypassProcessor("benchmark: no canceller");
      };
    }
    auto dev = newDuplexDevice(backendFor(which), factory, RealClock());
    if (Error err = dev->Start(Background(), 1)) {
      state.SkipWithError(("start: " + err.Text()).c_str());
      break;
    }
    frameDrain drain(*dev);
    std::atomic<long> playTid{0};
    Error playErr;
    std::jthread player([&] {
      playTid = static_cast<long>(syscall(SYS_gettid));
      playErr = dev->Play(Background(), 1, reply);
      if (!playErr) playErr = dev->EndPlayback(Background(), 1);
    });
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(t0 + std::chrono::duration<double>(measureFrom));
    const std::optional<long> worker = threadNamed(workerThreadName);
    // The sound server's event thread (the backend's own, named by it) runs every stream
    // callback: its cost is reported beside the worker's. PortAudio's callback thread has no name.
    const std::optional<long> stream = threadNamed(streamThreadName);
    std::optional<threadUsage> w0, p0, w1, p1, s0, s1;
    if (worker) w0 = usageOf(*worker);
    if (stream) s0 = usageOf(*stream);
    p0 = usageOf(playTid.load());
    const uint64_t epoch0 = dev->EchoStatus().Epoch;
    std::this_thread::sleep_until(t0 + std::chrono::duration<double>(measureTo));
    if (worker) w1 = usageOf(*worker);
    if (stream) s1 = usageOf(*stream);
    p1 = usageOf(playTid.load());
    // Each restart of the alignment (a disturbance the driver flagged) rebuilds the canceller,
    // which costs the worker more than a block: counted so a costly run can be told apart. Those
    // since the start too: faults of the stream's first moments fall before the window.
    const uint64_t epoch1 = dev->EchoStatus().Epoch;
    const uint64_t restarts = epoch1 - epoch0;
    const double span = measureTo - measureFrom;
    player.join();
    (void)dev->StopCapture();
    (void)dev->Close();
    if (playErr) {
      const std::string ended = drain.failure();
      state.SkipWithError(
          ("play: " + playErr.Text() + (ended.empty() ? "" : "; run: " + ended)).c_str());
      break;
    }
    if (!w0 || !w1 || !p0 || !p1) {
      state.SkipWithError("could not read the threads' usage");
      break;
    }
    state.counters["worker_cpu_pct"] = 100 * (w1->cpuSeconds - w0->cpuSeconds) / span;
    state.counters["worker_wakeups_per_s"] = static_cast<double>(w1->wakeups - w0->wakeups) / span;
    state.counters["play_cpu_pct"] = 100 * (p1->cpuSeconds - p0->cpuSeconds) / span;
    state.counters["play_wakeups_per_s"] = static_cast<double>(p1->wakeups - p0->wakeups) / span;
    state.counters["restarts"] = static_cast<double>(restarts);
    state.counters["restarts_since_start"] = static_cast<double>(epoch1);
    if (s0 && s1) {
      state.counters["stream_thread_cpu_pct"] = 100 * (s1->cpuSeconds - s0->cpuSeconds) / span;
      state.counters["stream_thread_wakeups_per_s"] =
          static_cast<double>(s1->wakeups - s0->wakeups) / span;
    }
    state.SetLabel(std::string(backendName(which)) +
                   (canceller ? ", canceller on" : ", canceller off"));
  }
}
BENCHMARK(BM_PacedDuplexSoundServer)
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// From the Play call to the reply's first sample leaving the sink, over short replies in one
// session: the playback event's time is when the last sample left, so the first left one reply
// length earlier.
void BM_PlayToFirstSampleSoundServer(benchmark::State& state) {
  if (!haveServer(state)) return;
  const int which = static_cast<int>(state.range(0));
  constexpr int replies = 20;
  const core::PCM reply = tone(16000, 0.1);
  const Duration length = milliseconds(100);
  for (auto _ : state) {
    auto dev = newDuplexDevice(backendFor(which), echo::NewProcessor, RealClock());
    if (Error err = dev->Start(Background(), 1)) {
      state.SkipWithError(("start: " + err.Text()).c_str());
      break;
    }
    frameDrain drain(*dev);
    std::vector<double> ms;
    Error err;
    for (uint64_t id = 1; id <= replies && !err; ++id) {
      const Time t0 = RealClock().Now();
      err = dev->Play(Background(), id, reply);
      if (!err) err = dev->EndPlayback(Background(), id);
      if (err) break;
      auto [ctx, cancel] = WithTimeout(Background(), seconds(10));
      Result<PlaybackEvent> ev = dev->PlaybackEvents().Recv(ctx);
      cancel();
      if (!ev) err = ev.error();
      if (!err) err = ev->Err;
      if (!err) {
        ms.push_back(
            std::chrono::duration<double, std::milli>(ev->CompletedAt - length - t0).count());
      }
    }
    (void)dev->StopCapture();
    (void)dev->Close();
    if (err) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
    state.SetLabel(backendName(which));
  }
}
BENCHMARK(BM_PlayToFirstSampleSoundServer)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace qv::audio
