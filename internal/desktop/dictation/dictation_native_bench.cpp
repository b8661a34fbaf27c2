// One repaint of the Dictation tab with a long history: the list is handed to the toolkit as a
// count and a row builder, so a frame builds only the rows in view, and the records are read from
// the history only when its version moves. The frame's cost must stay flat as the history grows.

#include <benchmark/benchmark.h>

#include "internal/base/clock.h"
#include "internal/desktop/dictation/dictation_native.h"
#include "internal/desktop/ui/recorder.h"
#include "internal/testing/temp_dir.h"

namespace qv::desktop {
namespace {

void BM_DictationPageFrame(benchmark::State& st) {
  qv::testing::TempDir dir;
  auto opened = dictation::history::Open(dir.Join("history.jsonl"), dir.Join("rec"));
  if (!opened) {
    st.SkipWithError(opened.error().Text().c_str());
    return;
  }
  std::shared_ptr<dictation::history::Store> store(std::move(*opened));
  Time start = FromUnixNano(1'760'000'000'000'000'000);
  for (int64_t i = 0; i < st.range(0); ++i) {
    dictationRecord r;
    r.ID = "r" + std::to_string(i);
    r.Time = start + std::chrono::minutes(i);
    r.Text = "a dictated line about as long as a short message, number " + std::to_string(i);
    r.Heard = r.Text;
    r.Outcome = i % 7 == 0 ? "copied" : "inserted";
    (void)store->Append(r);
  }
  std::unique_ptr<core::State> state = core::NewState();
  std::unique_ptr<App> app = New(nullptr, state.get());
  app->SetDictationHistory(store);
  ui::ListState list;
  dictationHost h;
  h.app = app.get();
  h.list = &list;
  h.messages = [] { return i18n::En(); };
  dictationPages pages(std::move(h));
  instrumentPalette pal = darkInstrument();
  ui::Recorder r([&](ui::Ctx& c) { pages.dictationPage(c, pal); }, 760, 600);
  r.Frame();
  for (auto _ : st) r.Frame();
  st.counters["records"] = static_cast<double>(st.range(0));
  st.counters["viewport"] = list.viewport;
  st.counters["content"] = list.contentHeight;
  st.counters["last"] = list.Last;
}
BENCHMARK(BM_DictationPageFrame)->Arg(100)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::desktop
