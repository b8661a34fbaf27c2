// The perception loop merges each observation into the book and writes the book after every
// pass, under the loop's lock that announcements also take: a merge and the encoding of a full
// book (128 findings) bound how long a post or a notice can wait for it.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/runtimehost/attention/attention_book.h"

namespace qv::runtimehost {
namespace {

const Time t0 = FromUnixNano(1'700'000'000'000'000'000);

perception::Observation finding(int i, Time at) {
  perception::Observation o;
  o.Status = "active";
  o.ID = "finding-" + std::to_string(i);
  o.Source = "machine/disk";
  o.Kind = "threshold";
  o.Scope = "/mount/" + std::to_string(i);
  o.ObservedAt = at;
  o.ExpiresAt = at + minutes(30);
  o.Summary = std::string(400, 's');
  o.Severity = "warn";
  o.Origin.Primitive = "machine";
  return o;
}

attentionBook fullBook() {
  attentionBook b;
  for (int i = 0; i < static_cast<int>(attentionMaxRecords); ++i) b.apply(finding(i, t0), t0);
  return b;
}

void BM_AttentionApply(benchmark::State& st) {
  attentionBook b = fullBook();
  int i = 0;
  for (auto _ : st) {
    ++i;
    perception::Observation o = finding(i % 128, t0 + nanoseconds(i));
    benchmark::DoNotOptimize(b.apply(o, t0 + seconds(1)));
  }
}
BENCHMARK(BM_AttentionApply);

void BM_AttentionFitFullBook(benchmark::State& st) {
  attentionBook b = fullBook();
  for (auto _ : st) {
    auto fitted = b.fit(t0 + seconds(1));
    benchmark::DoNotOptimize(fitted);
  }
}
BENCHMARK(BM_AttentionFitFullBook);

}  // namespace
}  // namespace qv::runtimehost
