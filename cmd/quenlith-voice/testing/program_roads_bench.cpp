// The dictation road's latency on the test desktop (scripts/with-services.sh): the real binary
// with the stand-in recogniser and no polishing (no local or online clean-up, no app style),
// its microphone the monitor of the sink "mic16", dictating into the text field application.
//   BM_HotkeyReleaseToText  from the second press of the dictation hotkey (XTest) to the text
//                           being in the field (read from the field itself, polled every 10 ms);
//                           counters p50_ms and p95_ms over the dictations that landed, and
//                           missed, those that did not (a picture of the strip is saved). The
//                           program's own timing line (VOICE_TIMING=1) says how long recognising
//                           the recording took: recognition_p50_ms/_p95_ms, and the rest of each
//                           dictation's time (delivery, the strip, the hotkey's way in) as
//                           beyond_p50_ms/_p95_ms.
// Without those services the benchmark is skipped.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quenlith-voice/testing/program_roads_testing.h"
#include "internal/dictation/native/desktop_harness.h"
#include "internal/dictation/native/shims.h"

namespace qv::cmd {
namespace {

namespace desktoptest = qv::dictation::native::desktoptest;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The value at quantile q (0..1) of `v`, nearest rank.
double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1,
                    static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
}

// The recognition time of the last "timing: dictation stage=recognised took_ms=N" line the
// program wrote to `file` after offset *from (moved past what was read); none without one.
std::optional<double> recognisedMs(const std::string& file, size_t* from) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() <= *from) return std::nullopt;
  const std::string fresh = text.substr(*from);
  *from = text.size();
  static const std::regex line(R"(timing: dictation stage=recognised took_ms=(\d+))");
  std::optional<double> ms;
  for (std::sregex_iterator it(fresh.begin(), fresh.end(), line), end; it != end; ++it) {
    ms = std::stod((*it)[1].str());
  }
  return ms;
}

void BM_HotkeyReleaseToText(benchmark::State& state) {
#ifndef QV_HAVE_TEXTFIELD_APP
  state.SkipWithError("the text field application is not built (needs Qt Widgets)");
#else
  if (std::string missing = roads::missingForRoads(); !missing.empty()) {
    state.SkipWithError(("needs " + missing + " (run under scripts/with-services.sh)").c_str());
    return;
  }
  qv::testing::ServiceLock lock("desktop");
  qv::testing::TempDir home;
  Result<qv::testing::SpokenFiles> words = qv::testing::SpeakToWav(
      home.path(), "please write this sentence down for me", "words", {.padAfter = 0.3});
  if (!words) {
    state.SkipWithError(words.error().Text().c_str());
    return;
  }
  const std::string errFile = home.Join("program-errors.log");
  roads::startOptions options;
  options.adjust = [](settings::Config& c) {
    c.DictationLocalPolish = false;
    c.DictationCloudEnhance = false;
    c.DictationAppStyleOff = true;
  };
  options.env = {"VOICE_TIMING=1"};
  options.log = errFile;
  Result<roads::runningProgram> program = roads::startOnDesktop(home, options);
  if (!program) {
    state.SkipWithError(program.error().Text().c_str());
    return;
  }
  std::shared_ptr<dictation::native::Shims> shims = dictation::native::NewSystemShims();
  Result<std::unique_ptr<desktoptest::TextFieldApp> > app =
      desktoptest::TextFieldApp::Start(*shims, {"--a11y"});
  if (!app) {
    state.SkipWithError(app.error().Text().c_str());
    (void)program->quit();
    return;
  }
  std::this_thread::sleep_for(seconds(2));  // the program's first window settles
  std::vector<double> took, recognition, beyond;
  int missed = 0;
  size_t readErrors = 0;  // how much of the program's error stream has been read
  for (auto _ : state) {
    state.PauseTiming();
    // The strip shows the last outcome for a while; the next dictation starts once it is gone.
    if (!took.empty() || missed > 0) std::this_thread::sleep_for(milliseconds(3000));
    (*app)->Clear();
    (void)(*app)->Ask("focus");
    bool ok = !roads::pressKeys("ctrl+alt+d");
    std::this_thread::sleep_for(milliseconds(1000));  // the microphone opens
    Result<std::unique_ptr<qv::testing::ChildProcess> > player =
        roads::playIntoMicrophone(words->wav);
    ok = ok && player && (*player)->Stop(seconds(30)) == 0;
    state.ResumeTiming();
    const auto released = std::chrono::steady_clock::now();
    ok = ok && !roads::pressKeys("ctrl+alt+d");
    ok = ok &&
         desktoptest::Eventually(
             [&] { return (*app)->Text().find("hello world") != std::string::npos; }, seconds(30));
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - released).count();
    if (!ok) {
      // Counted and shown, not timed: a dictation that did not land (see the picture).
      roads::stripPicture("bench-dictation-missed-" + std::to_string(++missed) + ".png");
      state.SetIterationTime(0);
      continue;
    }
    state.SetIterationTime(secs);
    took.push_back(secs * 1000);
    if (std::optional<double> r = recognisedMs(errFile, &readErrors)) {
      recognition.push_back(*r);
      beyond.push_back(secs * 1000 - *r);
    }
  }
  state.counters["missed"] = missed;
  if (took.empty()) state.SkipWithError("no dictation reached the field");
  if (!took.empty()) {
    state.counters["p50_ms"] = quantile(took, 0.5);
    state.counters["p95_ms"] = quantile(took, 0.95);
  }
  if (!recognition.empty()) {
    state.counters["recognition_p50_ms"] = quantile(recognition, 0.5);
    state.counters["recognition_p95_ms"] = quantile(recognition, 0.95);
    state.counters["beyond_p50_ms"] = quantile(beyond, 0.5);
    state.counters["beyond_p95_ms"] = quantile(beyond, 0.95);
  }
  (void)program->quit();
#endif
}
BENCHMARK(BM_HotkeyReleaseToText)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::cmd
