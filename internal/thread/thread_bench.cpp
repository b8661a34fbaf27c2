// The costs the record puts on a conversation and on start-up: one appended message with its
// fsync (after every finished message), and opening a long record (once at start). Run on the
// disk of $TMPDIR, where an fsync costs what it costs the user.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "internal/base/gofmt.h"
#include "internal/testing/temp_dir.h"
#include "internal/thread/line.h"
#include "internal/thread/test_messages_test.h"

namespace qv::thread {
namespace {

// A message as a spoken turn leaves it: a sentence or two, with the answer's token counts.
agentcore::AgentMessage typical(int i) {
  agentcore::AgentMessage m = textAt(
      i % 2 ? llm::Role::Assistant : llm::Role::User,
      "Move the design review to Thursday afternoon and send the notes to the whole team, please.",
      i);
  if (i % 2) {
    m.Stop = "end";
    m.Usage = llm::Usage{1800, 60, 0, 1200, 0, 0};
    m.Provider = "openai";
    m.Model = "gpt-4.1-mini";
  }
  return m;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_AppendWithSync(benchmark::State& bs) {
  qv::testing::TempDir dir;
  Result<std::unique_ptr<Store>> store = Open(dir.Join("state/thread.jsonl"));
  if (!store) {
    bs.SkipWithError(store.error().Text().c_str());
    return;
  }
  std::vector<double> micros;
  int i = 0;
  for (auto _ : bs) {
    const auto t0 = std::chrono::steady_clock::now();
    Error err = (*store)->Append(typical(i++));
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (err) bs.SkipWithError(err.Text().c_str());
  }
  bs.counters["p50_us"] = percentile(micros, 0.50);
  bs.counters["p99_us"] = percentile(micros, 0.99);
}
BENCHMARK(BM_AppendWithSync)->UseRealTime();

void BM_ReopenFiveThousand(benchmark::State& bs) {
  qv::testing::TempDir dir;
  const std::string record = dir.Join("state/thread.jsonl");
  {
    Result<std::unique_ptr<Store>> store = Open(record);
    if (!store) {
      bs.SkipWithError(store.error().Text().c_str());
      return;
    }
    for (int i = 0; i < 5000; ++i) {
      if (Error err = (*store)->Append(typical(i))) {
        bs.SkipWithError(err.Text().c_str());
        return;
      }
    }
  }
  for (auto _ : bs) {
    Result<std::unique_ptr<Line>> line = OpenLine(record, dir.Join("state/thread-context.json"));
    if (!line || (*line)->Record().Len() != 5000) bs.SkipWithError("reopen failed");
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_ReopenFiveThousand)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv::thread
