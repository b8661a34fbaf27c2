// Cost of the ring work the driver callback does for one 10 ms duplex buffer (48 kHz, mono
// capture, stereo playback), with and without queued playback. It runs on the audio thread
// every 10 ms; the budget is a few microseconds.

#include <benchmark/benchmark.h>

#include <vector>

#include "internal/audio/stream/ring.h"

namespace qv::audio {
namespace {

constexpr uint32_t frames = 480;

struct bench {
  va_duplex* ring = va_duplex_create(48000, 1, 2);
  std::vector<float> in = std::vector<float>(frames, 0.1f);
  std::vector<float> out = std::vector<float>(frames * 2);
  std::vector<float> play = std::vector<float>(frames * 2, 0.2f);
  std::vector<float> capture = std::vector<float>(VA_MAX_CALLBACK_FRAMES);
  std::vector<float> render = std::vector<float>(VA_MAX_CALLBACK_FRAMES * 2);
  va_span spans[VA_MAX_SPANS];
  va_packet info{};
  uint64_t sequence = 0;

  bench() {
    va_duplex_begin(ring, 1);
    info.frames = frames;
    info.input_channels = 1;
    info.output_channels = 2;
  }
  ~bench() { va_duplex_destroy(ring); }

  void callback() {
    info.sequence = ++sequence;
    va_io(ring, in.data(), out.data(), &info);
  }
  void drain() {
    va_packet h;
    uint32_t n;
    va_read(ring, &h, capture.data(), render.data(), VA_MAX_CALLBACK_FRAMES, spans, VA_MAX_SPANS,
            &n);
  }
};

// The callback alone, playing 10 ms of queued audio (queued outside the timed region in
// batches, read back in batches).
void BM_CallbackWithPlayback(benchmark::State& state) {
  bench b;
  uint64_t serial = 1;
  while (state.KeepRunning()) {
    state.PauseTiming();
    if (va_write(b.ring, va_token{1, 1, serial}, b.play.data(), frames) != int(frames)) {
      serial++;
    }
    b.drain();
    state.ResumeTiming();
    b.callback();
  }
}
BENCHMARK(BM_CallbackWithPlayback);

// One whole 10 ms cycle: the writer queues 10 ms, the callback plays it and publishes the
// packet, the reader takes it.
void BM_DuplexCycle(benchmark::State& state) {
  bench b;
  for (auto _ : state) {
    va_write(b.ring, va_token{1, 1, 1}, b.play.data(), frames);
    b.callback();
    b.drain();
  }
}
BENCHMARK(BM_DuplexCycle);

// The callback with nothing to play (capture only) plus the reader.
void BM_CaptureOnlyCycle(benchmark::State& state) {
  bench b;
  for (auto _ : state) {
    b.callback();
    b.drain();
  }
}
BENCHMARK(BM_CaptureOnlyCycle);

}  // namespace
}  // namespace qv::audio
