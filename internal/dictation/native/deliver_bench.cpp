// Delivery of a 200-character dictation into the text-field application on the test desktop,
// from the call to the verified landing: through accessibility (the field's text read back),
// and through the clipboard and Ctrl+V (the landing check's polling). Needs the desktop
// services of scripts/with-services.sh; reports the median and the 95th percentile.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "internal/base/utf8.h"
#include "internal/dictation/deliver.h"
#include "internal/dictation/native/desktop_harness.h"
#include "internal/dictation/native/inserter.h"
#include "internal/testing/services.h"

namespace qv::dictation::native {
namespace {

// 200 characters of mixed scripts, as dictations come.
std::string dictation200() {
  // The piece is repeated one UTF-8 character at a time. After a whole piece the offset wraps to
  // 0, so each step starts on a character boundary and the count of 200 is in characters, not
  // bytes.
  const std::string piece = "Meeting at 10:30 with 李明 about the 季度报告 — ok 👍 ";
  std::string out;
  for (size_t runes = 0; runes < 200; ++runes) {
    std::string_view rest = std::string_view(piece).substr(out.size() % piece.size());
    out.append(rest.substr(0, DecodeRune(rest).size));
  }
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // This rounds to the nearest rank. With 40 samples, p95 gives 0.95·39+0.5 = 37.55, so v[37]; p50
  // gives 19.5+0.5, so v[20]. The min keeps the index inside the vector.
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void deliverInto(benchmark::State& state, std::vector<std::string> options, Method want) {
  // Without the test desktop the benchmark is skipped, not failed.
  const std::string missing = desktoptest::MissingServices();
  if (!missing.empty()) {
    state.SkipWithError(("no test desktop: " + missing).c_str());
    return;
  }
  qv::testing::ServiceLock desktop("desktop");
  std::shared_ptr<Shims> shims = NewSystemShims();
  auto app = desktoptest::TextFieldApp::Start(*shims, std::move(options));
  if (!app) {
    state.SkipWithError(app.error().Text().c_str());
    return;
  }
  // Accessibility delivery needs a focused element first, so this waits for one; each element it
  // reads is released at once.
  if (want == Method::Accessibility && !desktoptest::Eventually([&] {
        Element e = shims->FocusedElement();
        shims->ReleaseElement(e);
        return e != noElement;
      })) {
    state.SkipWithError("accessibility never saw the field");
    return;
  }
  auto inserter = New({.Shims = shims, .Clock = nullptr, .Pause = {}});
  const std::string text = dictation200();
  // The front application is read once before the loop, and every delivery is checked against it.
  const std::string started = inserter->FrontApp(Background());
  std::vector<double> ms;
  for (auto _ : state) {
    // Clearing the field is kept out of the benchmark's timing.
    state.PauseTiming();
    (*app)->Clear();
    state.ResumeTiming();
    // The steady-clock span around Deliver alone feeds the percentiles, apart from the library's
    // own timing.
    auto start = std::chrono::steady_clock::now();
    Delivery d = Deliver(Background(), *inserter, text, started);
    auto end = std::chrono::steady_clock::now();
    state.PauseTiming();
    // A delivery by any other method, or one that did not insert, ends the run. The accessibility
    // and paste cases therefore stay apart.
    if (d.Outcome != Outcome::Inserted || d.Method != want) {
      state.SkipWithError(("delivery ended " + std::string(OutcomeText(d.Outcome)) + " by " +
                           std::string(MethodText(d.Method)))
                              .c_str());
      break;
    }
    if ((*app)->Text() != text) {
      state.SkipWithError("the field does not hold the dictated text");
      break;
    }
    // Only deliveries whose text read back whole are recorded.
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    state.ResumeTiming();
  }
  state.counters["p50_ms"] = percentile(ms, 50);
  state.counters["p95_ms"] = percentile(ms, 95);
}

// Real time is measured because delivery waits on another process, which CPU time would miss.
BENCHMARK_CAPTURE(deliverInto, accessibility, std::vector<std::string>{"--a11y"},
                  Method::Accessibility)
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(deliverInto, paste, std::vector<std::string>{"--a11y", "--no-edit"},
                  Method::Paste)
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace qv::dictation::native
