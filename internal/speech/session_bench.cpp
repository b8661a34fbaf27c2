// The speech session's own cost per captured frame: a 10 ms frame goes in on the device's queue
// and its speech event comes out of the session's queue, with a decoder that does no work, so
// the figure is the capture thread's overhead (waking, the session lock, the echo status check,
// the sink and publishing). Frames arrive every 10 ms in real use; the target is well under
// 50 µs.

#include <benchmark/benchmark.h>

#include "internal/speech/contract/session_fakes.h"

namespace qv::speech {
namespace {

void BM_FrameToEvent(benchmark::State& state) {
  sessiontest::fakeEchoDevice dev;
  auto dec = std::make_shared<sessiontest::fakeDecoder>();
  Result<std::unique_ptr<Speech>> s = NewWithBorrowedDevice(dev, dec, nullptr);
  if (!s || (*s)->Start(Background(), 1)) {
    state.SkipWithError("the session did not start");
    return;
  }
  const audio::Frame frame = sessiontest::fakeDevice::frame(1, 1);
  uint64_t n = 0;
  for (auto _ : state) {
    (void)dev.frames.Send(Background(), frame);
    Result<core::SpeechEvent> ev = (*s)->Events().Recv(Background());
    benchmark::DoNotOptimize(ev);
    // The decoder records every frame it took; keep that from growing without end.
    if (++n % 4096 == 0) {
      std::lock_guard lock(dec->mu);
      dec->accepted.clear();
    }
  }
  state.SetItemsProcessed(state.iterations());
  (void)(*s)->Close();
}
BENCHMARK(BM_FrameToEvent)->UseRealTime();

}  // namespace
}  // namespace qv::speech
