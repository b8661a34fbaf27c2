// What a dictation costs the client: CPU per second of audio streamed through a doubao
// session (conversion, gzip, framing, the WebSocket and both session threads), measured
// against a loopback service whose own CPU is left out. The audio is fed in 10 ms blocks, as
// the capture path does, paced by what the service has received rather than by the clock.

#include <benchmark/benchmark.h>
#include <time.h>

#include <condition_variable>
#include <mutex>

#include "internal/asr/doubao/protocol.h"
#include "internal/asr/doubao/stream.h"
#include "internal/testing/ws_server.h"

namespace qv::asr::doubao {
namespace {

double cpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Service {
  std::mutex mu;
  std::condition_variable cv;
  size_t packets = 0;       // guarded by mu
  double serverCPU = 0;     // guarded by mu: CPU of the service's threads
  size_t sessionsDone = 0;  // guarded by mu
  qv::testing::WSServerOptions options() {
    qv::testing::WSServerOptions o;
    o.script = [this](qv::testing::WSSession& s) {
      double start = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
      auto account = [&] {
        {
          std::lock_guard<std::mutex> lock(mu);
          serverCPU += cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start;
          ++sessionsDone;
        }
        cv.notify_all();
      };
      if (!s.Read()) return account();
      for (;;) {
        auto m = s.Read();
        if (!m) return account();
        {
          std::lock_guard<std::mutex> lock(mu);
          ++packets;
        }
        cv.notify_all();
        if ((static_cast<uint8_t>(m->data[1]) & 0x02) != 0) break;
      }
      const unsigned char header[4] = {0x11, 0x92, 0x11, 0x00};
      (void)s.Write({false, *frame(header, R"({"result":{"text":"done"}})")});
      (void)s.Read();
      account();
    };
    return o;
  }
};

void BM_StreamCPUPerAudioSecond(benchmark::State& state) {
  const size_t seconds = 10;
  Service svc;
  qv::testing::WSServer srv(svc.options());
  Config cfg;
  cfg.APIKey =
      std::string(1, 'k');  // assigning the literal trips a false -Wrestrict in GCC 12 at -O2
  cfg.Endpoint = srv.URL("/stream");
  auto client = New(cfg);
  core::PCM block;
  block.Rate = 16000;
  block.Samples.resize(160);
  for (size_t i = 0; i < block.Samples.size(); ++i) block.Samples[i] = 0.3f * ((i % 40) / 40.0f);
  double clientCPU = 0;
  size_t sessions = 0;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(svc.mu);
      svc.packets = 0;
      svc.serverCPU = 0;
    }
    ++sessions;
    double start = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    auto stream = (*client)->OpenStream(Background());
    for (size_t i = 0; i < seconds * 100; ++i) {
      stream->Write(block);
      size_t written = (i + 1) / 20;  // packets of 200 ms handed over so far
      if (written > 10) {
        std::unique_lock<std::mutex> lock(svc.mu);
        svc.cv.wait(lock, [&] { return svc.packets + 10 >= written; });
      }
    }
    auto got = stream->Finish(Background());
    stream->Abort();
    if (!got) {
      state.SkipWithError(got.error().Text().c_str());
      return;
    }
    // The service's share is known once its session has ended.
    std::unique_lock<std::mutex> lock(svc.mu);
    svc.cv.wait(lock, [&] { return svc.sessionsDone >= sessions; });
    clientCPU += cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - start - svc.serverCPU;
  }
  double audio = static_cast<double>(state.iterations() * seconds);
  state.counters["client_cpu_percent_of_a_core"] = 100.0 * clientCPU / audio;
}
BENCHMARK(BM_StreamCPUPerAudioSecond)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv::asr::doubao
