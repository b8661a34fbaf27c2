// The local decoder's cost on the real Silero detector and the stand-in recogniser.
//
// BM_DecoderOverhead runs the same spoken recording twice per iteration: once straight through
// the engine (512-sample windows into the detector, every finished segment into the recogniser,
// on one thread) and once as 10 ms frames through the decoder until its last final arrives. Both
// are measured in CPU time of the whole process (the decoder recognises on its own thread), and
// "overhead_pct" is the decoder's extra over the plain engine calls. The target is 10 % at most.
//
// BM_FinalLatency measures, per segment, the time from the detector handing the finished segment
// over to the decoder's "final" leaving its deliveries queue (recognition with the stand-in
// included, which costs about a millisecond).

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "internal/speech/engine/engine.h"
#include "internal/speech/local/decoder.h"
#include "internal/speech/local/decoder_testing.h"

namespace qv::speech {
namespace {

const Time t0 = FromUnixNano(1'700'000'000'000'000'000);

std::vector<float> recording() {
  static std::vector<float> made = [] {
    Result<std::string> a = testing::SpokenWav(
        "bench-decoder-a", "hello world, this is a test of the fake model", 1.0, 1.0);
    Result<std::string> b = testing::SpokenWav("bench-decoder-b", "good morning to you", 0, 1.0);
    if (!a || !b) return std::vector<float>{};
    Result<std::string> joined = testing::JoinWavs("bench-decoder", {*a, *b, *a});
    if (!joined) return std::vector<float>{};
    Result<Wave> w = ReadWave(*joined);
    return w ? std::move(w->Samples) : std::vector<float>{};
  }();
  return made;
}

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::vector<audio::Frame> frames(const std::vector<float>& audio) {
  std::vector<audio::Frame> out;
  uint64_t seq = 0;
  for (size_t at = 0; at + 160 <= audio.size(); at += 160) {
    out.push_back(testing::CapturedFrame(audio, at, 160, ++seq, t0));
  }
  return out;
}

// The plain engine calls: detector windows and one recognition per finished segment.
int runEngine(VoiceDetector& vad, const OfflineRecognizer& rec, const std::vector<float>& audio) {
  int segments = 0;
  vad.Reset();
  for (size_t at = 0; at + 512 <= audio.size(); at += 512) {
    (void)vad.AcceptWaveform(std::span<const float>(audio).subspan(at, 512));
    while (!vad.Empty()) {
      std::optional<SpeechSegment> s = vad.Front();
      vad.Pop();
      if (!s) break;
      benchmark::DoNotOptimize(rec.Recognize(16000, s->Samples));
      ++segments;
    }
  }
  return segments;
}

// The decoder: frames in, finals out; returns the number of finals.
int runDecoder(nativeDecoder& d, const std::vector<audio::Frame>& in, int want) {
  (void)d.Reset();
  for (const audio::Frame& f : in) benchmark::DoNotOptimize(d.Accept(f));
  int finals = 0;
  while (finals < want) {
    Result<core::SpeechEvent> ev = d.Deliveries().Recv(Background());
    if (!ev) break;
    if (ev->Kind == core::SpeechEventKind::Final) ++finals;
  }
  return finals;
}

Result<std::unique_ptr<nativeDecoder>> decoderWithoutGuard(const Config& cfg,
                                                           std::unique_ptr<vadEngine>* vad) {
  Result<std::unique_ptr<OfflineRecognizer>> rec = NewOfflineRecognizer(recognizerConfig(cfg));
  if (!rec) return rec.error();
  if (!*vad) {
    Result<std::unique_ptr<VoiceDetector>> v = NewVoiceDetector(detectorConfig(cfg));
    if (!v) return v.error();
    *vad = engineDetector(std::move(*v));
  }
  return std::make_unique<nativeDecoder>(std::move(*vad), engineRecognizer(std::move(*rec)),
                                         nullptr);
}

void BM_DecoderOverhead(benchmark::State& state) {
  std::vector<float> audio = recording();
  Result<Config> cfg = testing::StandInConfig();
  if (audio.empty() || !cfg) {
    state.SkipWithError("recording or models unavailable");
    return;
  }
  Result<std::unique_ptr<VoiceDetector>> vad = NewVoiceDetector(detectorConfig(*cfg));
  Result<std::unique_ptr<OfflineRecognizer>> rec = NewOfflineRecognizer(recognizerConfig(*cfg));
  std::unique_ptr<vadEngine> own;
  Result<std::unique_ptr<nativeDecoder>> d = decoderWithoutGuard(*cfg, &own);
  if (!vad || !rec || !d) {
    state.SkipWithError("engine unavailable");
    return;
  }
  const std::vector<audio::Frame> in = frames(audio);
  double engineCPU = 0, decoderCPU = 0;
  int segments = 0;
  for (auto _ : state) {
    double a = cpuSeconds();
    segments = runEngine(**vad, **rec, audio);
    double b = cpuSeconds();
    runDecoder(**d, in, segments);
    double c = cpuSeconds();
    engineCPU += b - a;
    decoderCPU += c - b;
  }
  const double audioSeconds = static_cast<double>(audio.size()) / 16000.0;
  const double n = static_cast<double>(state.iterations());
  state.counters["segments"] = segments;
  state.counters["engine_ms_per_audio_s"] = engineCPU / n / audioSeconds * 1000;
  state.counters["decoder_ms_per_audio_s"] = decoderCPU / n / audioSeconds * 1000;
  state.counters["overhead_pct"] = (decoderCPU - engineCPU) / engineCPU * 100;
  (void)(*d)->Close();
}
BENCHMARK(BM_DecoderOverhead)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Stamps the moment each finished segment leaves the detector.
class stampingDetector final : public vadEngine {
 public:
  stampingDetector(std::unique_ptr<vadEngine> in,
                   std::vector<std::chrono::steady_clock::time_point>* out)
      : in_(std::move(in)), out_(out) {}
  Error accept(std::span<const float> w) override { return in_->accept(w); }
  bool detected() override { return in_->detected(); }
  bool empty() override { return in_->empty(); }
  std::optional<SpeechSegment> front() override { return in_->front(); }
  void pop() override {
    out_->push_back(std::chrono::steady_clock::now());
    in_->pop();
  }
  void flush() override { in_->flush(); }
  void reset() override { in_->reset(); }

 private:
  std::unique_ptr<vadEngine> in_;
  std::vector<std::chrono::steady_clock::time_point>* out_;
};

void BM_FinalLatency(benchmark::State& state) {
  std::vector<float> audio = recording();
  Result<Config> cfg = testing::StandInConfig();
  if (audio.empty() || !cfg) {
    state.SkipWithError("recording or models unavailable");
    return;
  }
  Result<std::unique_ptr<VoiceDetector>> v = NewVoiceDetector(detectorConfig(*cfg));
  if (!v) {
    state.SkipWithError("detector unavailable");
    return;
  }
  std::vector<std::chrono::steady_clock::time_point> cut;  // written by the capture side
  std::unique_ptr<vadEngine> vad =
      std::make_unique<stampingDetector>(engineDetector(std::move(*v)), &cut);
  Result<std::unique_ptr<nativeDecoder>> d = decoderWithoutGuard(*cfg, &vad);
  if (!d) {
    state.SkipWithError("engine unavailable");
    return;
  }
  const std::vector<audio::Frame> in = frames(audio);
  double total = 0, worst = 0;
  int64_t count = 0;
  for (auto _ : state) {
    (void)(*d)->Reset();
    cut.clear();
    std::vector<std::chrono::steady_clock::time_point> arrived;
    std::mutex mu;
    std::atomic<bool> fed{false};
    // The consumer stamps each final as it leaves the queue, as the session would take it.
    std::jthread reader([&] {
      for (;;) {
        auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(200));
        Result<core::SpeechEvent> ev = (*d)->Deliveries().Recv(ctx);
        cancel();
        if (!ev) {
          if (fed.load()) return;
          continue;
        }
        if (ev->Kind == core::SpeechEventKind::Final) {
          std::lock_guard lock(mu);
          arrived.push_back(std::chrono::steady_clock::now());
        }
      }
    });
    for (const audio::Frame& f : in) benchmark::DoNotOptimize((*d)->Accept(f));
    fed.store(true);
    reader.join();
    const size_t n = std::min(cut.size(), arrived.size());
    for (size_t i = 0; i < n; ++i) {
      const double ms = std::chrono::duration<double, std::milli>(arrived[i] - cut[i]).count();
      total += ms;
      worst = std::max(worst, ms);
      ++count;
    }
  }
  state.counters["mean_ms"] = count > 0 ? total / static_cast<double>(count) : 0;
  state.counters["worst_ms"] = worst;
  (void)(*d)->Close();
}
BENCHMARK(BM_FinalLatency)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace qv::speech
