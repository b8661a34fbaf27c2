// The script sandbox's costs, in its worker process and, for comparison, with the engine in
// this process (what a worker does inside): load plus one call of a small extension-sized
// script, one more call of a trivial hook of a loaded script (target: under 1 ms at the median),
// and how long after its deadline an endless loop is stopped (target: under 10 ms); beside them
// the cost of a bare process on the same machine.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "internal/jsruntime/checker.h"
#include "internal/jsruntime/sandbox.h"
#include "internal/jsruntime/script.h"

namespace qv::jsruntime {
namespace {

constexpr std::string_view smallScript = R"(
  const table = {0: 'clear', 1: 'mainly clear', 2: 'partly cloudy', 3: 'overcast'};
  function run(args) {
    log('looking up', args.city);
    const sky = table[args.code] || 'unknown';
    return {found: true, city: args.city, sky: sky, temperatureC: Math.round(args.t * 10) / 10};
  }
  function ping() { return 1; }
)";

const Value logFn = Value::Func([](const List&) -> Result<Value> { return Value(); });
const List runArgs = {Value::Object(
    {{"city", Value::String("Berlin")}, {"code", Value::Number(2)}, {"t", Value::Number(3.14)}})};

// What any process costs on this machine at this moment, for the figures below: a socket pair
// and a fork of this process, whose copy answers one byte and exits. It runs first, before this
// process holds the dialect checker or any script.
void BM_ForkBaseline(benchmark::State& state) {
  for (auto _ : state) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      state.SkipWithError("socketpair failed");
      return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      char b = 'r';
      _exit(write(sv[1], &b, 1) == 1 ? 0 : 1);
    }
    char b = 0;
    const bool answered = pid > 0 && read(sv[0], &b, 1) == 1;
    close(sv[0]);
    close(sv[1]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    if (!answered) {
      state.SkipWithError("the copy did not answer");
      return;
    }
  }
}
BENCHMARK(BM_ForkBaseline)->Unit(benchmark::kMillisecond);

void BM_LoadAndCall(benchmark::State& state) {
  // The first load builds the shared checker; it is not part of the figure.
  (void)Load({}, "1");
  for (auto _ : state) {
    // Spaced: the zygote has had time to ready the next copy, as between two loads in use.
    if (state.range(0) == 1) {
      state.PauseTiming();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      state.ResumeTiming();
    }
    auto sb = Load({}, smallScript, [&](Sandbox& s) { return s.Set("log", logFn); });
    if (!sb) {
      state.SkipWithError(sb.error().Text().c_str());
      return;
    }
    Result<Value> r = (*sb)->Call(Background(), "run", runArgs);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LoadAndCall)->ArgName("spaced")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Call(benchmark::State& state) {
  auto sb = Load({}, smallScript, [&](Sandbox& s) { return s.Set("log", logFn); });
  if (!sb) {
    state.SkipWithError(sb.error().Text().c_str());
    return;
  }
  const bool trivial = state.range(0) == 0;
  for (auto _ : state) {
    Result<Value> r =
        trivial ? (*sb)->Call(Background(), "ping", {}) : (*sb)->Call(Background(), "run", runArgs);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Call)->ArgName("run")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The same work with the engine in this process: the dialect check, then what the worker does.
void BM_LoadAndCallInProcess(benchmark::State& state) {
  (void)checkDialect(Background(), seconds(5), "jsruntime", "plugin.js", "1");
  engine::ScriptOptions o{"plugin.js", "jsruntime", defaultMemoryLimit, defaultStackLimit,
                          4u << 20};
  uint64_t step = 0;
  for (auto _ : state) {
    if (Error err = checkDialect(Background(), seconds(5), "jsruntime", "plugin.js", smallScript)) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    auto s = engine::Script::New(o, smallScript);
    if (!s || (*s)->Set("log", logFn)) {
      state.SkipWithError("cannot load the script");
      return;
    }
    (void)(*s)->RunTopLevel(++step);
    engine::StepResult r = (*s)->Call(++step, "run", runArgs);
    if (r.end != engine::StepResult::End::Done) {
      state.SkipWithError(r.text.c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LoadAndCallInProcess)->Unit(benchmark::kMillisecond);

void BM_CallInProcess(benchmark::State& state) {
  engine::ScriptOptions o{"plugin.js", "jsruntime", defaultMemoryLimit, defaultStackLimit,
                          4u << 20};
  auto s = engine::Script::New(o, smallScript);
  if (!s || (*s)->Set("log", logFn)) {
    state.SkipWithError("cannot load the script");
    return;
  }
  uint64_t step = 0;
  (void)(*s)->RunTopLevel(++step);
  const bool trivial = state.range(0) == 0;
  for (auto _ : state) {
    engine::StepResult r =
        trivial ? (*s)->Call(++step, "ping", {}) : (*s)->Call(++step, "run", runArgs);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CallInProcess)->ArgName("run")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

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
