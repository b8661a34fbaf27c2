#include <benchmark/benchmark.h>

#include "internal/i18n/messages.h"

namespace qv::i18n {
namespace {

// The desktop shell copies the active table on every paint tick; the copy must
// stay cheap.
void BM_CurrentGet(benchmark::State &state) {
  Current cur = NewCurrent("zh");
  for (auto _ : state) {
    Messages m = cur.Get();
    benchmark::DoNotOptimize(m);
  }
  state.SetLabel(std::to_string(sizeof(Messages)) + " bytes per copy");
}
BENCHMARK(BM_CurrentGet);

}  // namespace
}  // namespace qv::i18n
