// Opening a folder with one small extension and calling it once (target: under 5 ms), and one
// more call of an extension that is already loaded.

#include <benchmark/benchmark.h>

#include "internal/extension/fixture_test.h"
#include "internal/extension/registry.h"
#include "internal/testing/temp_dir.h"

namespace qv::extension {
namespace {

constexpr char script[] = R"(
  function run(args) {
    log('looking up', args.q);
    return {found: true, q: args.q, length: args.q.length};
  })";

void BM_OpenAndCall(benchmark::State& state) {
  qv::testing::TempDir tmp;
  const std::string dir = tmp.Join("ext");
  testutil::WriteExtension(dir, "small", testutil::Manifest("small"), script);
  {
    auto r = OpenRegistry(dir, {});  // builds the shared dialect checker; not measured
    if (!r || (*r)->Approve("small")) {
      state.SkipWithError("cannot prepare the extension");
      return;
    }
  }
  for (auto _ : state) {
    auto r = OpenRegistry(dir, {});
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    auto out = (*r)->run(Background(), "small", R"({"q":"Berlin"})");
    if (!out) {
      state.SkipWithError(out.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_OpenAndCall)->Unit(benchmark::kMillisecond);

void BM_Call(benchmark::State& state) {
  qv::testing::TempDir tmp;
  const std::string dir = tmp.Join("ext");
  testutil::WriteExtension(dir, "small", testutil::Manifest("small"), script);
  auto r = OpenRegistry(dir, {});
  if (!r || (*r)->Approve("small")) {
    state.SkipWithError("cannot prepare the extension");
    return;
  }
  for (auto _ : state) {
    auto out = (*r)->run(Background(), "small", R"({"q":"Berlin"})");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Call)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::extension
