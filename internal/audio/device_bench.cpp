// Device worker cost per second of duplex audio, and how long a sample takes from Play to the
// ring the driver's callback reads, over the fake backend (its driver runs as fast as the
// worker drains it).

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "internal/audio/device.h"
#include "internal/audio/device_testing.h"

namespace qv::audio {
namespace {

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU per second of duplex audio (frames pumped, aligned, cancelled and delivered, with a reply
// playing). The process's CPU is counted, so the simulated driver's share is included.
void BM_DuplexWorkerCPU(benchmark::State& state) {
  const bool canceller = state.range(0) != 0;
  auto backend = std::make_unique<devicetest::fakeBackend>();
  devicetest::fakeBackend* fake = backend.get();
  auto dev = newDuplexDevice(std::move(backend),
                             canceller ? echo::processorFactory(echo::NewProcessor)
                                       : echo::processorFactory(devicetest::bypassFactory));
  const Context bg = Background();
  double audio = 0, cpu = 0;
  for (auto _ : state) {
    if (dev->Start(bg, 1)) state.SkipWithError("start failed");
    const double c0 = cpuSeconds();
    (void)dev->Play(bg, 1, devicetest::ramp(16000, 16000));
    // Read one second of frames as the speech session would.
    for (int i = 0; i < 100; ++i) {
      auto [ctx, cancel] = WithTimeout(bg, seconds(10));
      Result<Frame> f = dev->Frames().Recv(ctx);
      cancel();
      if (!f || f->Err) {
        state.SkipWithError("no frame");
        break;
      }
    }
    cpu += cpuSeconds() - c0;
    audio += 1.0;
    (void)dev->StopCapture();
  }
  (void)fake;
  state.counters["cpu_percent_of_audio"] = 100 * cpu / audio;
}
BENCHMARK(BM_DuplexWorkerCPU)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

// The worker's own cost while the stream is idle: its 2 ms ticks with nothing to pump.
void BM_IdleWorkerTicks(benchmark::State& state) {
  auto backend = std::make_unique<devicetest::fakeBackend>();
  devicetest::fakeBackend* fake = backend.get();
  fake->set([&] { fake->halted = true; });
  auto dev = newDuplexDevice(std::move(backend), devicetest::bypassFactory);
  if (dev->SetInputWanted(false) || dev->Start(Background(), 1)) state.SkipWithError("start");
  (void)dev->Play(Background(), 1, devicetest::ramp(16000, 16));
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double c0 = cpuSeconds();
    const auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(milliseconds(200));  // real time passing is what is measured
    cpu += cpuSeconds() - c0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  }
  state.counters["cpu_percent_of_wall"] = 100 * cpu / wall;
}
BENCHMARK(BM_IdleWorkerTicks)->Unit(benchmark::kMillisecond)->Iterations(5);

// From the Play call to its first frames in the ring the callback reads.
void BM_PlayToRing(benchmark::State& state) {
  auto backend = std::make_unique<devicetest::fakeBackend>();
  devicetest::fakeBackend* fake = backend.get();
  auto dev = newDuplexDevice(std::move(backend), devicetest::bypassFactory);
  const Context bg = Background();
  const core::PCM pcm = devicetest::ramp(16000, 1600);
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    if (dev->SetInputWanted(false) || dev->Start(bg, 1)) state.SkipWithError("start");
    (void)dev->Play(bg, 1, devicetest::ramp(16000, 16));  // the stream is running
    fake->set([&] { fake->firstWrite = {}; });
    const auto t0 = std::chrono::steady_clock::now();
    (void)dev->Play(bg, 2, pcm);
    std::chrono::steady_clock::time_point first;
    {
      std::lock_guard lock(fake->mu);
      first = fake->firstWrite;
    }
    total += std::chrono::duration<double, std::micro>(first - t0).count();
    ++n;
    state.PauseTiming();
    (void)dev->StopCapture();
    state.ResumeTiming();
  }
  state.counters["play_to_ring_us"] = total / n;
}
BENCHMARK(BM_PlayToRing)->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace
}  // namespace qv::audio
