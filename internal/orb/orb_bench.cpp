// One frame of each visual: the phase orb and the floating orb (200 x 200, redrawn at 30 Hz while
// speaking) and the voice strip's aurora band (240 x 16 points at scale 2).

#include <benchmark/benchmark.h>

#include "internal/orb/floating.h"
#include "internal/orb/orb.h"

namespace qv::orb {
namespace {

using namespace std::chrono_literals;

// Draws a frame of speech being heard at level 0.6 each iteration, 33 ms apart.
template <class Draw>
void hearFrames(benchmark::State& state, bool floating, Draw draw) {
  RGBA img = NewRGBA(Size, Size);
  Input in;
  in.Floating = floating;
  in.Phase = Phase::Hear;
  in.Level = 0.6f;
  in.Delta = 33ms;
  for (auto _ : state) {
    in.Elapsed += in.Delta;
    draw(&img, in);
    benchmark::DoNotOptimize(img.Pix.data());
  }
}

void orbFrames(benchmark::State& state, bool floating) {
  Renderer r;
  hearFrames(state, floating, [&](RGBA* img, const Input& in) { r.Frame(img, in); });
}

void BM_OrbFrame(benchmark::State& state) { orbFrames(state, false); }
void BM_FloatingOrbFrame(benchmark::State& state) { orbFrames(state, true); }

// The floating orb with the library's atan2 and sine for every ring, as a yardstick for the
// quick path the renderer takes.
void BM_FloatingOrbFrameLibrary(benchmark::State& state) {
  float smooth = 0;
  hearFrames(state, true, [&](RGBA* img, const Input& in) {
    drawFloating(img, in, smooth, floatingTrig::library);
  });
}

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
BENCHMARK(BM_FloatingOrbFrameLibrary)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AuroraFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::orb
