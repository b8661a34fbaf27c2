// Cost of the duplex pipeline per 10 ms frame: alignment of a 48 kHz stereo duplex packet onto
// the 16 kHz grid plus echo cancellation by the real canceller. The budget is 0.3 ms (3 % of one
// core in real time).

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "internal/audio/echo/processor.h"
#include "internal/audio/pipeline/pipeline.h"

namespace qv::audio {
namespace {

void BM_PipelinePer10msFrame(benchmark::State& state) {
  constexpr int frames = 480;
  constexpr double rate = 48000;
  // A second of speech-like audio per side, replayed: noise bursts shaped by a slow envelope.
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0, 0.1f);
  std::vector<float> render(static_cast<std::size_t>(rate) * 2), capture(render.size());
  for (std::size_t i = 0; i < render.size() / 2; ++i) {
    const float env = static_cast<float>(0.5 + 0.5 * std::sin(2 * M_PI * 3 * double(i) / rate));
    const float r = env * noise(rng);
    render[2 * i] = render[2 * i + 1] = r;
    const std::size_t d = i >= 1920 ? i - 1920 : 0;  // 40 ms echo path
    capture[2 * i] = capture[2 * i + 1] = 0.5f * render[2 * d] + 0.01f * noise(rng);
  }
  const std::size_t chunks = render.size() / 2 / frames;

  auto pipe = newPipeline(1, Time{}, echo::NewProcessor, 0);
  if (!pipe->EchoStatus().Enabled) {
    state.SkipWithError("echo canceller unavailable");
    return;
  }
  uint64_t k = 0;
  int64_t produced = 0;
  for (auto _ : state) {
    const std::size_t at = (k % chunks) * frames * 2;
    duplexPacket p;
    p.Generation = 1;
    p.CallbackSequence = k + 1;
    const double t = static_cast<double>(k * frames) / rate;
    p.Capture = {k * frames, t, rate, 2, std::span<const float>(capture).subspan(at, frames * 2)};
    p.Render = {k * frames, t, rate, 2, std::span<const float>(render).subspan(at, frames * 2)};
    p.CurrentTime = t + frames / rate;
    auto r = pipe->Accept(p);
    if (!r.has_value()) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    produced += static_cast<int64_t>(r->size());
    benchmark::DoNotOptimize(r->data());
    ++k;
  }
  state.counters["frames"] = static_cast<double>(produced);
  state.counters["echo_on"] = pipe->EchoStatus().Enabled ? 1 : 0;
  pipe->Close();
}
BENCHMARK(BM_PipelinePer10msFrame)->Unit(benchmark::kMicrosecond);

// What one restart of the alignment costs the worker on top of its frames: the canceller is
// replaced by a new one (a flagged disturbance on a loaded machine can cause several a second).
void BM_CancellerRebuild(benchmark::State& state) {
  for (auto _ : state) {
    auto p = echo::NewProcessor();
    if (!p.has_value()) {
      state.SkipWithError(p.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(p->get());
    (void)(*p)->Close();
  }
}
BENCHMARK(BM_CancellerRebuild)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::audio
