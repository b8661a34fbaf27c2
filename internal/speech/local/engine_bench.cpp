// Cost of the engine binding on the real Silero detector and the stand-in recogniser, tagger
// and voice. The stand-ins do almost no work of their own, so their figures are the binding's
// and the engine's overhead (features, copies, sessions); real-model figures come from the
// model packs.

#include <benchmark/benchmark.h>

#include "internal/speech/engine/engine.h"
#include "internal/speech/engine/recognizer.h"
#include "internal/speech/engine/tagger.h"
#include "internal/speech/engine/test_assets.h"
#include "internal/speech/engine/tts.h"
#include "internal/speech/engine/vad.h"
#include "internal/speech/local/decoder_testing.h"
#include "internal/speech/local/guard.h"

// ONNX Runtime keeps its description of the CPU for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:cpuinfo_x86_linux_init\n"; }

namespace qv::speech {
namespace {

std::vector<float> spoken(const std::string& name, const std::string& text, double pad) {
  Result<std::string> wav = testing::SpokenWav(name, text, pad, pad);
  if (!wav) return {};
  Result<Wave> w = ReadWave(*wav);
  return w ? std::move(w->Samples) : std::vector<float>{};
}

std::string models() { return testing::StandInModels().value_or(std::string()); }

// Detector time per second of audio: the audio is fed in 512-sample windows as the decoder
// does; "audio_s" per second of wall time is the real-time factor's inverse.
void BM_VADPerAudioSecond(benchmark::State& state) {
  std::vector<float> audio =
      spoken("bench-vad", "hello world, this is a test of the fake model", 1.0);
  VADConfig cfg;
  cfg.Model = testing::SileroModel();
  Result<std::unique_ptr<VoiceDetector>> vad = NewVoiceDetector(cfg);
  if (!vad || audio.empty()) {
    state.SkipWithError("detector or audio unavailable");
    return;
  }
  size_t segments = 0;
  for (auto _ : state) {
    for (size_t at = 0; at + 512 <= audio.size(); at += 512) {
      (void)(*vad)->AcceptWaveform(std::span<const float>(audio).subspan(at, 512));
      while (!(*vad)->Empty()) {
        benchmark::DoNotOptimize((*vad)->Front());
        (*vad)->Pop();
        ++segments;
      }
    }
    (*vad)->Reset();
  }
  double seconds = static_cast<double>(audio.size()) / 16000.0;
  state.counters["audio_s"] = benchmark::Counter(seconds * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
  state.counters["segments"] =
      static_cast<double>(segments) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_VADPerAudioSecond)->Unit(benchmark::kMillisecond);

// One utterance through the recogniser: stream, features, model, decoding, result copy.
void BM_RecognizeUtterance(benchmark::State& state) {
  std::vector<float> audio =
      spoken("bench-asr", "hello world, this is a test of the fake model", 0);
  RecognizerConfig cfg;
  cfg.Model = models() + "/asr/model.int8.onnx";
  cfg.Tokens = models() + "/asr/tokens.txt";
  Result<std::unique_ptr<OfflineRecognizer>> rec = NewOfflineRecognizer(cfg);
  if (!rec || audio.empty()) {
    state.SkipWithError("recogniser or audio unavailable");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize((*rec)->Recognize(16000, audio));
  state.counters["audio_s"] = benchmark::Counter(
      static_cast<double>(audio.size()) / 16000.0 * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RecognizeUtterance)->Unit(benchmark::kMillisecond);

// One guard score: tagging with every class of the label file, for a short segment (padded)
// and a 2 s one.
void BM_GuardScore(benchmark::State& state) {
  Result<Config> cfg = testing::StandInConfig();
  Result<std::unique_ptr<voiceGuard>> guard =
      cfg ? newCEDGuard(*cfg) : Result<std::unique_ptr<voiceGuard>>(cfg.error());
  if (!guard) {
    state.SkipWithError("guard unavailable");
    return;
  }
  std::vector<float> audio(static_cast<size_t>(state.range(0)), 0.01f);
  for (auto _ : state) benchmark::DoNotOptimize((*guard)->score(audio));
  state.counters["audio_s"] = benchmark::Counter(
      static_cast<double>(audio.size()) / 16000.0 * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GuardScore)->Arg(1000)->Arg(32000)->Unit(benchmark::kMillisecond);

// One sentence through the voice with a per-piece callback.
void BM_SpeakSentence(benchmark::State& state) {
  TTSConfig cfg;
  cfg.Model = models() + "/tts/model.onnx";
  cfg.Lexicon = models() + "/tts/lexicon.txt";
  cfg.Tokens = models() + "/tts/tokens.txt";
  Result<std::unique_ptr<OfflineTts>> tts = NewOfflineTts(cfg);
  if (!tts) {
    state.SkipWithError("voice unavailable");
    return;
  }
  size_t samples = 0;
  for (auto _ : state) {
    Result<GeneratedAudio> a =
        (*tts)->Generate("Hello world. Fake model!", 0, 1.0f, [&](std::span<const float> piece) {
          samples += piece.size();
          return true;
        });
    benchmark::DoNotOptimize(a);
  }
  state.counters["audio_s"] =
      benchmark::Counter(static_cast<double>(samples) / 16000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SpeakSentence)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::speech
