// Load plus one call of a small extension-sized script (target: under 5 ms), and how long after
// its deadline an endless loop is stopped (target: under 10 ms).

#include <benchmark/benchmark.h>

#include <chrono>

#include "internal/jsruntime/sandbox.h"

namespace qv::jsruntime {
namespace {

constexpr std::string_view smallScript = R"(
  const table = {0: 'clear', 1: 'mainly clear', 2: 'partly cloudy', 3: 'overcast'};
  function run(args) {
    log('looking up', args.city);
    const sky = table[args.code] || 'unknown';
    return {found: true, city: args.city, sky: sky, temperatureC: Math.round(args.t * 10) / 10};
  }
)";

void BM_LoadAndCall(benchmark::State& state) {
  // The first load builds the shared checker; it is not part of the figure.
  (void)Load({}, "1");
  const Value fn = Value::Func([](const List&) -> Result<Value> { return Value(); });
  const List args = {Value::Object(
      {{"city", Value::String("Berlin")}, {"code", Value::Number(2)}, {"t", Value::Number(3.14)}})};
  for (auto _ : state) {
    auto sb = Load({}, smallScript, [&](Sandbox& s) { return s.Set("log", fn); });
    if (!sb) {
      state.SkipWithError(sb.error().Text().c_str());
      return;
    }
    Result<Value> r = (*sb)->Call(Background(), "run", args);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LoadAndCall)->Unit(benchmark::kMillisecond);

void BM_InterruptLatency(benchmark::State& state) {
  auto sb = Load({}, "function spin() { for (;;) {} }");
  if (!sb) {
    state.SkipWithError(sb.error().Text().c_str());
    return;
  }
  constexpr auto limit = std::chrono::milliseconds(5);
  for (auto _ : state) {
    auto [ctx, cancel] = WithTimeout(Background(), limit);
    const auto start = std::chrono::steady_clock::now();
    Result<Value> r = (*sb)->Call(ctx, "spin", {});
    const auto late = std::chrono::steady_clock::now() - start - limit;
    cancel();
    if (r) state.SkipWithError("the endless loop returned");
    state.SetIterationTime(std::chrono::duration<double>(late).count());
  }
}
BENCHMARK(BM_InterruptLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::jsruntime
