// Throughput of a streamed response body through the transport: the client layer must never be
// what limits an audio or SSE stream.

#include <benchmark/benchmark.h>

#include "internal/net/http.h"
#include "internal/testing/http_server.h"

namespace qv::net {
namespace {

void BM_StreamBody(benchmark::State& state) {
  const size_t size = 64 << 20;
  qv::testing::HTTPServer srv;
  qv::testing::HTTPReply rep;
  rep.stream_size = size;
  srv.Reply("GET", "/stream", rep);
  auto t = NewTransport();
  std::vector<char> buf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Request req;
    req.URL = srv.URL("/stream");
    auto res = t->RoundTrip(Background(), req);
    if (!res) {
      state.SkipWithError(res.error().Text().c_str());
      return;
    }
    size_t total = 0;
    for (;;) {
      auto n = (*res)->Body->Read(buf.data(), buf.size());
      if (!n) {
        state.SkipWithError(n.error().Text().c_str());
        return;
      }
      if (*n == 0) break;
      total += *n;
    }
    if (total != size) {
      state.SkipWithError("short body");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_StreamBody)->Arg(4 << 10)->Arg(64 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv::net
