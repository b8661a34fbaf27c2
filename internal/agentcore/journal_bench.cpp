// The cost of one journal line: a model event's record appended and synced to stable storage,
// which a run pays once per completed model call and twice per tool call. Reports the median
// and the 99th percentile of single appends as counters (microseconds).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "internal/agentcore/journal_writer.h"
#include "internal/testing/temp_dir.h"

namespace qv::agentcore {
namespace {

void BM_JournalAppend(benchmark::State& state) {
  testing::TempDir tmp;
  std::string dir = tmp.Join("runs");
  const size_t eventBytes = static_cast<size_t>(state.range(0));
  std::vector<double> micros;
  int run = 0;
  std::shared_ptr<runWriter> w;
  int lines = 0;
  auto open = [&] {
    runStart s;
    s.ID = "run-" + std::to_string(run++);
    s.Lane = std::string(LaneTalk);
    s.StartedAt = std::chrono::system_clock::now();
    s.Input = "turn on the lamp";
    s.Prompts = {TextMessage(llm::Role::User, "turn on the lamp")};
    s.PolicyKey = std::string(64, 'a');
    Result<std::shared_ptr<runWriter>> r = createRun(dir, s);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    w = r ? *r : nullptr;
    lines = 0;
  };
  open();
  llmRecord body;
  body.RequestKey = std::string(64, 'b');
  body.Events = {
      R"({"type":"text_delta","text":")" + std::string(eventBytes, 'x') + R"("})",
      R"({"type":"done","done":{"FinishReason":"end","FinishReasonRaw":"stop","Provider":"p","Model":"m"}})"};
  // Each file is kept well under its size limit.
  const int linesPerFile =
      static_cast<int>(std::min<int64_t>(1000, journalFileLimit / 2 / (eventBytes + 512)));
  for (auto _ : state) {
    if (!w) break;
    body.Index = w->nextLLMIndex();
    journalRecord r;
    r.Kind = std::string(RecordLLM);
    r.LLM = body;
    auto t0 = std::chrono::steady_clock::now();
    Error err = w->appendRecord(std::move(r));
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (err) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    if (++lines == linesPerFile) {
      state.PauseTiming();
      w->close(StatusCompleted, qv::Time{}, "", "");
      open();
      state.ResumeTiming();
    }
  }
  if (w) w->close(StatusCompleted, qv::Time{}, "", "");
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(eventBytes));
}
BENCHMARK(BM_JournalAppend)->Arg(64)->Arg(4096)->Arg(65536)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::agentcore
