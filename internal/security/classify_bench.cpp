// Every tool call is validated, classified and digested before it runs.

#include <benchmark/benchmark.h>

#include "internal/security/classify.h"

namespace qv::security {
namespace {

// Times the full Digest path for a typical overwrite: strict decoding, canonical re-encoding,
// target sorting and SHA-256.
void BM_DigestTypicalToolCall(benchmark::State& state) {
  core::Operation op;
  op.ID = "call_01";
  op.Name = "files_write";
  op.Args = R"({"path": "/home/user/workspace/notes/meeting-2024-05-01.md", )"
            R"("content": "# Meeting\n\n- budget review moved to Thursday\n- bring the agenda\n", )"
            R"("overwrite": true})";
  op.Workdir = "/home/user/workspace";
  op.Targets = {"/home/user/workspace/notes/meeting-2024-05-01.md"};
  // The call is built once, outside the loop, so each iteration times Digest alone. DoNotOptimize
  // keeps the result from being discarded.
  for (auto _ : state) {
    Result<std::string> d = Digest(op);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DigestTypicalToolCall)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::security
