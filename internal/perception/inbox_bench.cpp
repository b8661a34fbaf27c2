// Every observation a sense emits costs one Put on the sense's thread and one Next on the
// perception loop's; both must stay far below anything a schedule of seconds would notice.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/perception/inbox.h"
#include "internal/testing/fake_clock.h"

namespace qv::perception {
namespace {

Observation finding(int i, Time at) {
  Observation o;
  o.ID = "finding-" + std::to_string(i % 64);
  o.Source = "machine/disk";
  o.Kind = "threshold";
  o.Scope = "/";
  o.ObservedAt = at;
  o.ExpiresAt = at + minutes(30);
  o.Summary = "The disk holding your home folder is 95% full";
  o.Evidence = {{"file", "/proc/mounts"}};
  return o;
}

// A newer report of one of 64 remembered findings, taken again by the consumer.
void BM_InboxPutNext(benchmark::State& st) {
  testing::FakeClock clock;
  Inbox inbox([&] { return clock.Now(); });
  int i = 0;
  for (auto _ : st) {
    clock.Advance(milliseconds(1));
    benchmark::DoNotOptimize(inbox.Put(finding(i++, clock.Now() - nanoseconds(1))));
    benchmark::DoNotOptimize(inbox.Next());
  }
}
BENCHMARK(BM_InboxPutNext);

// A repeat that is refused as a duplicate (the common case of a sense that reports a steady
// condition on every run).
void BM_InboxDuplicate(benchmark::State& st) {
  testing::FakeClock clock;
  Inbox inbox([&] { return clock.Now(); });
  const Observation o = finding(0, clock.Now() - seconds(1));
  inbox.Put(o);
  for (auto _ : st) benchmark::DoNotOptimize(inbox.Put(o));
}
BENCHMARK(BM_InboxDuplicate);

}  // namespace
}  // namespace qv::perception
