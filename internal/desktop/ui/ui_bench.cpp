// One frame of a page of about 200 elements: built, laid out and painted. The recorded run uses
// the fixed metrics and a painter that only records (the toolkit's own cost); the Qt run
// measures real text and paints with QPainter into a window-sized image (what a repaint costs).

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "internal/desktop/ui/platform.h"
#include "internal/desktop/ui/recorder.h"
#include "internal/desktop/ui/render.h"
#include "internal/desktop/ui/stage.h"

namespace qv::desktop::ui {
namespace {

struct PageState {
  bool flags[33] = {};
};

// 33 rows of label, spacer, value, switch and button in a padded column: 200 elements.
void Page(Ctx& c, PageState& s) {
  c.SetTheme(DefaultTheme(false));
  c.Root().Background(c.Theme().Background).Padding(16);
  c.Column([&] {
     for (int i = 0; i < 33; ++i) {
       c.Key(static_cast<uint64_t>(i));
       c.Row([&] {
          c.Text("Setting number " + std::to_string(i)).Ellipsis().Shrink();
          c.Spacer();
          c.Text(s.flags[i] ? "on" : "off").Color(c.Theme().MutedText);
          c.Switch(&s.flags[i], "flag");
          c.Button("Edit").Plain();
        })
           .Gap(8)
           .Align(Align::Center)
           .FillWidth();
     }
   })
      .Gap(2)
      .FillWidth();
}

int countNodes(Recorder& r) { return static_cast<int>(r.stage().Current().nodes.size()); }

void BM_PageFrameRecorded(benchmark::State& state) {
  PageState s;
  Recorder r([&](Ctx& c) { Page(c, s); }, 760, 740);
  r.Frame();
  for (auto _ : state) {
    r.Frame();
    std::vector<PaintOp> ops = r.Paint();
    benchmark::DoNotOptimize(ops.size());
  }
  state.counters["elements"] = countNodes(r);
}
BENCHMARK(BM_PageFrameRecorded)->Unit(benchmark::kMicrosecond);

void BM_PageFrameQt(benchmark::State& state) {
  // Qt needs its application object for fonts; without a display it renders offscreen.
  static std::unique_ptr<Platform> platform = [] {
    const char* d = std::getenv("DISPLAY");
    if (d == nullptr || *d == 0) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    Result<std::unique_ptr<Platform>> p = NewQtPlatform({});
    return p ? std::move(*p) : nullptr;
  }();
  if (!platform) {
    state.SkipWithError("no Qt platform");
    return;
  }
  PageState s;
  OffscreenWindow w([&](Ctx& c) { Page(c, s); }, 760, 740, 1);
  if (Error err = w.Paint()) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  for (auto _ : state) {
    Error err = w.Paint();
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_PageFrameQt)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::desktop::ui

// fontconfig (under Qt) keeps the fonts it matched in caches for the life of the process; the
// leak checker of the sanitizer builds counts them at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
