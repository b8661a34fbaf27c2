// The cost of the agent's memory search: a needle set over a year of daily event files (the
// search reads the last 90 days at most and stops at ten lines). The worst case is a query that
// finds nothing, so every day of the window is read. Target: under 50 ms.
#include <benchmark/benchmark.h>

#include "internal/base/gofmt.h"
#include "internal/memory/memory.h"
#include "internal/testing/temp_dir.h"

namespace qv::memory {
namespace {

int eastEightZone(Time) { return 8 * 3600; }

class yearOfEvents {
 public:
  yearOfEvents() {
    const Day last{2026, 12, 31};
    for (int d = 0; d < 365; ++d) {
      const Time day = DayStart(AddDays(last, -d)) + std::chrono::hours(1);
      for (int i = 0; i < 12; ++i) {
        (void)store->AppendEvent(day + std::chrono::minutes(i * 7),
                                 Cat("整理了项目 shop-", d, " 的部署脚本 deploy/run-", i,
                                     ".sh，结果：构建通过，上传到测试环境"));
      }
    }
    Options o;
    o.Store = store;
    o.Now = [last] { return DayStart(last) + std::chrono::hours(12); };
    o.Log = [](std::string_view) {};
    memory = New(std::move(o));
  }
  qv::testing::TempDir dir;
  std::shared_ptr<Store> store = std::make_shared<Store>(dir.Join("memory"), eastEightZone);
  std::unique_ptr<Memory> memory;
};

void BM_SearchNothingFound(benchmark::State& bs) {
  yearOfEvents year;
  for (auto _ : bs) benchmark::DoNotOptimize(year.memory->Search("kubernetes 证书过期了怎么办"));
}
BENCHMARK(BM_SearchNothingFound)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchFound(benchmark::State& bs) {
  yearOfEvents year;
  for (auto _ : bs) benchmark::DoNotOptimize(year.memory->Search("部署脚本 run-3.sh"));
}
BENCHMARK(BM_SearchFound)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv::memory
