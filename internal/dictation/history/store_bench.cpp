// The costs the history puts on a dictation and on start-up: one appended record with its fsync
// (on the finishing thread, after every dictation), the same append over a history of 100, 1,000
// and 10,000 records that each keep their recording under the cap (its CPU time must not grow
// with the history), and opening a long history (once at start). Run on the disk of $TMPDIR,
// where an fsync costs what it costs the user.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/dictation/history/record.h"
#include "internal/dictation/history/store.h"
#include "internal/testing/temp_dir.h"

namespace qv::dictation::history {
namespace {

const Time start = FromUnixNano(1741915805LL * 1'000'000'000);

// A record as an ordinary dictation leaves it: a sentence or two, heard and polished.
Record typical(int i) {
  Record r;
  r.ID = Cat("20250314-0930", 10 + i % 50, ".", 100000 + i);
  r.Time = start + seconds(i);
  r.Text = "Please move the design review to Thursday afternoon and send the notes to the team.";
  r.Heard = "please move the design review to thursday afternoon and uh send the notes to the team";
  r.App = "com.tinyspeck.slackmacgap";
  r.Outcome = "inserted";
  r.Method = "accessibility";
  r.Polished = true;
  r.Recording = Cat("dictation-", 1741915805000000000LL + i, ".wav");
  r.Focus = "AXTextArea";
  r.ValueReported = true;
  return r;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_AppendWithSync(benchmark::State& bs) {
  qv::testing::TempDir dir;
  auto store = Open(dir.Join("state/dictation-history.jsonl"), dir.Join("dictation"));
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
BENCHMARK(BM_AppendWithSync)->Unit(benchmark::kMicrosecond);

// A recording of 16 KiB that takes no room on the disk (a hole), as the cap sees it.
Error plantRecording(const std::string& dir, const Record& r) {
  const std::string path = dir + "/" + r.Recording;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return PathErr("open", path, errno);
  Error err = ::ftruncate(fd, 16 << 10) == 0 ? Error() : PathErr("truncate", path, errno);
  ::close(fd);
  return err;
}

void BM_AppendWithRecords(benchmark::State& bs) {
  qv::testing::TempDir dir;
  const std::string file = dir.Join("state/dictation-history.jsonl");
  const std::string recordings = dir.Join("dictation");
  const int n = static_cast<int>(bs.range(0));
  std::string all;
  Error err = EnsureDir(recordings);
  if (!err) err = EnsureDir(dir.Join("state"));
  for (int i = 0; i < n && !err; ++i) {
    all += *encodeRecord(typical(i));
    all += '\n';
    err = plantRecording(recordings, typical(i));
  }
  if (!err) err = WriteFileAtomic(file, all);
  Result<std::unique_ptr<Store>> store = Open(file, recordings);
  if (err || !store) {
    bs.SkipWithError((err ? err : store.error()).Text().c_str());
    return;
  }
  // As start-up applies the default cap, which every recording fits under.
  if (Error capErr = (*store)->SetCapBytes(DefaultAudioCap)) {
    bs.SkipWithError(capErr.Text().c_str());
    return;
  }
  int i = n;
  for (auto _ : bs) {
    bs.PauseTiming();
    const Record r = typical(i++);
    Error planted = plantRecording(recordings, r);
    bs.ResumeTiming();
    if (Error appendErr = planted ? planted : (*store)->Append(r)) {
      bs.SkipWithError(appendErr.Text().c_str());
      break;
    }
  }
  bs.counters["records"] = n;
}
BENCHMARK(BM_AppendWithRecords)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_Open10000(benchmark::State& bs) {
  qv::testing::TempDir dir;
  const std::string path = dir.Join("dictation-history.jsonl");
  std::string all;
  for (int i = 0; i < 10000; ++i) {
    all += *encodeRecord(typical(i));
    all += '\n';
  }
  if (Error err = WriteFileAtomic(path, all)) {
    bs.SkipWithError(err.Text().c_str());
    return;
  }
  for (auto _ : bs) {
    auto store = Open(path, dir.Join("dictation"));
    if (!store || !(*store)->Find(typical(9999).ID)) bs.SkipWithError("open failed");
    benchmark::DoNotOptimize(store);
  }
  bs.counters["bytes"] = static_cast<double>(all.size());
}
BENCHMARK(BM_Open10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::dictation::history
