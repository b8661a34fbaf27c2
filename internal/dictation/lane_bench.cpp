// Key-up to delivered text: the lane's own time from `End` to the outcome hook, with recognisers
// that answer at once, no polisher and no late text awaited, so what is measured is the lane's
// overhead: the finishing thread, closing the recording, the stream's finish, processing,
// delivery through an inserter that answers at once, and the report.
//
// Arguments: the source (0: segments from the host, 1: a capture stream) and the seconds of
// audio recorded before the key goes up.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "internal/dictation/dictation_testing.h"
#include "internal/dictation/lane.h"
#include "internal/testing/temp_dir.h"

namespace qv::dictation {
namespace {

class instantStream final : public UtteranceStream {
 public:
  void Abort() override {}
  qv::Result<std::string> Finish(const Context&) override {
    return std::string("a streamed dictation");
  }
  void Write(const core::PCM&) override {}
};

class instantOpener final : public StreamOpener {
 public:
  std::shared_ptr<UtteranceStream> OpenStream(const Context&) override {
    return std::make_shared<instantStream>();
  }
};

void BM_KeyUpToDelivered(benchmark::State& state) {
  const bool withStream = state.range(0) == 1;
  const int blocks = static_cast<int>(state.range(1)) * 100;
  qv::testing::TempDir dir;

  auto inserter = std::make_shared<FakeInserter>();
  inserter->front = "app.one";
  inserter->insertion.Method = Method::Accessibility;
  LaneOptions opts;
  opts.Inserter = inserter;
  opts.RecordDir = dir.path();
  if (withStream) opts.Stream = std::make_shared<instantOpener>();
  std::mutex mu;
  std::condition_variable cv;
  bool reported = false;   // guarded by mu
  bool delivered = false;  // guarded by mu
  std::chrono::steady_clock::time_point deliveredAt;
  std::string recording;
  opts.OnOutcome = [&](const Result& r) {
    const auto at = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mu);
    reported = true;
    delivered = r.Outcome == Outcome::Inserted;
    deliveredAt = at;
    recording = r.Recording;
    cv.notify_all();
  };
  Lane lane(opts);

  core::PCM block;  // 10 ms of a voiced tone
  block.Rate = 16000;
  for (int i = 0; i < 160; ++i) {
    block.Samples.push_back(0.3f * static_cast<float>(std::sin(2 * M_PI * 220 * i / 16000.0)));
  }

  for (auto _ : state) {
    if (lane.Begin(Background(), "app.one")) {
      state.SkipWithError("Begin failed");
      break;
    }
    for (int i = 0; i < blocks; ++i) lane.WriteAudio(block);
    if (!withStream) lane.Append(Segment{"a dictated sentence that the host recognised"});

    const auto start = std::chrono::steady_clock::now();
    lane.End(Background(), false);
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return reported; });
    if (!delivered) {
      state.SkipWithError("the dictation was not inserted");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(deliveredAt - start).count());
    reported = false;
    if (!recording.empty()) std::filesystem::remove(recording);
    recording.clear();
    lock.unlock();
    lane.Wait();
  }
  (void)lane.Close();
}
BENCHMARK(BM_KeyUpToDelivered)
    ->ArgNames({"stream", "seconds"})
    ->Args({0, 0})
    ->Args({0, 10})
    ->Args({1, 10})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::dictation
