// Hot paths of the base library: JSON written for every configuration save and event record,
// channel hand-offs between workers, and formatted texts.

#include <benchmark/benchmark.h>

#include "internal/base/chan.h"
#include "internal/base/gofmt.h"
#include "internal/base/json.h"
#include "internal/base/utf8.h"

namespace qv {
namespace {

// Mixes strings, an integer, a float, a boolean, an array holding a multi-byte UTF-8 string and a
// nested object, so one run passes through each of these value kinds.
json::Value smallConfig() {
  return json::Value{{"provider", "custom"},
                     {"model", "gpt-4o-mini"},
                     {"endpoint", "https://example.invalid/v1"},
                     {"max_tasks", 5},
                     {"asr_hotwords", {"Quenlith", "<voice>", "caf\xc3\xa9"}},
                     {"tts_voices", {{"cloud", {{"zh", "a"}, {"en", "b"}}}}},
                     {"volume", 0.75},
                     {"telemetry_off", false}};
}

void BM_JSONMarshal(benchmark::State& state) {
  json::Value v = smallConfig();
  for (auto _ : state) benchmark::DoNotOptimize(json::MarshalIndent(v));
}
BENCHMARK(BM_JSONMarshal);

void BM_JSONParse(benchmark::State& state) {
  // The text is built once outside the loop so only parsing is timed; the bytes-processed figure
  // lets the report show throughput per input byte.
  std::string text = *json::MarshalIndent(smallConfig());
  for (auto _ : state) benchmark::DoNotOptimize(json::Parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JSONParse);

void BM_JSONDecodeObject(benchmark::State& state) {
  std::string text = *json::MarshalIndent(smallConfig());
  // The allow list names exactly the eight top-level keys of smallConfig, so no key in the parsed
  // text falls outside it.
  json::ObjectRules rules;
  rules.allowed = {"provider",     "model",      "endpoint", "max_tasks",
                   "asr_hotwords", "tts_voices", "volume",   "telemetry_off"};
  for (auto _ : state) benchmark::DoNotOptimize(json::DecodeObject(text, rules));
}
BENCHMARK(BM_JSONDecodeObject);

void BM_ChanTrySendTryRecv(benchmark::State& state) {
  Chan<int> ch(64);
  // Each iteration sends one value and takes it back, so the 64-slot channel never holds more than
  // one and TrySend is not refused for fullness; this times the uncontended lock and notify path.
  for (auto _ : state) {
    ch.TrySend(1);
    benchmark::DoNotOptimize(ch.TryRecv());
  }
}
BENCHMARK(BM_ChanTrySendTryRecv);

void BM_Sprintf(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Sprintf("settings: parse %s: unknown or mis-cased field at offset %d",
                                     "/x/config.json", 17));
  }
}
BENCHMARK(BM_Sprintf);

void BM_SprintfFloatAndIndex(benchmark::State& state) {
  for (auto _ : state) {
    // Puts an explicit argument index, a precision float, a literal percent sign and %v on a
    // Duration into one format string.
    benchmark::DoNotOptimize(Sprintf("%[2]s: %.1f%% after %v", 42.25, "download", seconds(90)));
  }
}
BENCHMARK(BM_SprintfFloatAndIndex);

void BM_RuneCount(benchmark::State& state) {
  std::string text;
  // Repeats a mix of single-byte and multi-byte UTF-8 sequences 64 times, so the rune count is
  // well below the byte count and the multi-byte path is exercised.
  for (int i = 0; i < 64; ++i) text += "h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c ";
  for (auto _ : state) benchmark::DoNotOptimize(RuneCount(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RuneCount);

}  // namespace
}  // namespace qv
