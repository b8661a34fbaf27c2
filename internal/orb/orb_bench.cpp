// One frame of each visual: the phase orb and the floating orb (200 x 200, redrawn at 30 Hz while
// speaking) and the voice strip's aurora band (240 x 16 points at scale 2).

#include <benchmark/benchmark.h>

#include "internal/orb/orb.h"

namespace qv::orb {
namespace {

using namespace std::chrono_literals;

void orbFrames(benchmark::State& state, bool floating) {
  Renderer r;
  RGBA img = NewRGBA(Size, Size);
  Input in;
  in.Floating = floating;
  in.Phase = Phase::Hear;
  in.Level = 0.6f;
  in.Delta = 33ms;
  for (auto _ : state) {
    in.Elapsed += in.Delta;
    r.Frame(&img, in);
    benchmark::DoNotOptimize(img.Pix.data());
  }
}

void BM_OrbFrame(benchmark::State& state) { orbFrames(state, false); }
void BM_FloatingOrbFrame(benchmark::State& state) { orbFrames(state, true); }

void BM_AuroraFrame(benchmark::State& state) {
  RGBA img = NewRGBA(480, 32);
  AuroraInput in;
  in.Phase = Phase::Speak;
  in.Level = 0.7f;
  in.StrokeShare = 0.1875;
  for (auto _ : state) {
    in.Elapsed += 33ms;
    DrawAurora(&img, in);
    benchmark::DoNotOptimize(img.Pix.data());
  }
}

BENCHMARK(BM_OrbFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FloatingOrbFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AuroraFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::orb
