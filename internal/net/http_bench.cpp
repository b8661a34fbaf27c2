// Throughput of a streamed response body through the transport: the client layer must never be
// what limits an audio or SSE stream. BM_StreamBodyVsPlainCurl measures the transport and plain
// in-process libcurl (same server, same receive buffer, the body copied out in the same read
// size) side by side in one run and reports the ratio; its second argument adds threads that
// keep cores busy, as a loaded desktop would.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "internal/net/http.h"
#include "internal/testing/http_server.h"

namespace qv::net {
namespace {

constexpr size_t kBodySize = 64 << 20;
constexpr long kRecvBuffer = 256 * 1024;  // the transport's receive buffer per transfer

struct StreamServer {
  StreamServer() {
    qv::testing::HTTPReply rep;
    rep.stream_size = kBodySize;
    srv.Reply("GET", "/stream", rep);
  }
  qv::testing::HTTPServer srv;
};

// Reads the body through the transport in pieces of buf.size(); the bytes read.
Result<size_t> readThroughTransport(Transport& t, const std::string& url, std::vector<char>& buf) {
  Request req;
  req.URL = url;
  auto res = t.RoundTrip(Background(), req);
  if (!res) return res.error();
  size_t total = 0;
  for (;;) {
    auto n = (*res)->Body->Read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) return total;
    total += *n;
  }
}

// Plain libcurl on the calling thread: the write callback copies each piece out in reads of
// the same size, which is the work a reader of the transport does.
struct PlainSink {
  std::vector<char>* buf;
  size_t total = 0;
};

size_t plainWrite(char* data, size_t size, size_t n, void* p) {
  auto& sink = *static_cast<PlainSink*>(p);
  size_t len = size * n;
  for (size_t off = 0; off < len;) {
    size_t m = std::min(len - off, sink.buf->size());
    std::memcpy(sink.buf->data(), data + off, m);
    benchmark::DoNotOptimize(sink.buf->data());
    off += m;
  }
  sink.total += len;
  return len;
}

size_t readThroughPlainCurl(CURL* e, const std::string& url, std::vector<char>& buf) {
  PlainSink sink{&buf};
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kRecvBuffer);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &plainWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (curl_easy_perform(e) != CURLE_OK) return 0;
  return sink.total;
}

// CPU time of the whole process (server, worker and reader threads alike).
double processCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Threads that keep `n` cores busy until destroyed.
class Load {
 public:
  explicit Load(int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        uint64_t x = 1;
        while (!stop_.load(std::memory_order_relaxed)) {
          for (int k = 0; k < 1000; ++k) x = x * 6364136223846793005ULL + 1;
          benchmark::DoNotOptimize(x);
        }
      });
    }
  }
  ~Load() { stop_ = true; }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::jthread> threads_;
};

void BM_StreamBody(benchmark::State& state) {
  StreamServer s;
  auto t = NewTransport();
  std::vector<char> buf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto n = readThroughTransport(*t, s.srv.URL("/stream"), buf);
    if (!n || *n != kBodySize) {
      state.SkipWithError(n ? "short body" : n.error().Text().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}
BENCHMARK(BM_StreamBody)->Arg(4 << 10)->Arg(64 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StreamBodyVsPlainCurl(benchmark::State& state) {
  StreamServer s;
  auto t = NewTransport();
  CURL* e = curl_easy_init();
  std::vector<char> buf(static_cast<size_t>(state.range(0)));
  Load load(static_cast<int>(state.range(1)));
  const std::string url = s.srv.URL("/stream");
  using Clock = std::chrono::steady_clock;
  Clock::duration ours{}, plain{};
  double oursCPU = 0, plainCPU = 0;
  int64_t round = 0;
  for (auto _ : state) {
    // Alternate which goes first, so neither always meets a warmer cache.
    for (int k = 0; k < 2; ++k) {
      bool oursNow = (k == 0) == (round % 2 == 0);
      auto start = Clock::now();
      double cpuStart = processCPUSeconds();
      size_t got = 0;
      if (oursNow) {
        auto n = readThroughTransport(*t, url, buf);
        got = n ? *n : 0;
        ours += Clock::now() - start;
        oursCPU += processCPUSeconds() - cpuStart;
      } else {
        got = readThroughPlainCurl(e, url, buf);
        plain += Clock::now() - start;
        plainCPU += processCPUSeconds() - cpuStart;
      }
      if (got != kBodySize) {
        state.SkipWithError("short body");
        curl_easy_cleanup(e);
        return;
      }
    }
    ++round;
  }
  curl_easy_cleanup(e);
  auto rate = [&](Clock::duration d) {
    return static_cast<double>(round) * kBodySize / std::chrono::duration<double>(d).count();
  };
  state.counters["transport_GBps"] = rate(ours) / 1e9;
  state.counters["plain_curl_GBps"] = rate(plain) / 1e9;
  state.counters["ratio"] = rate(ours) / rate(plain);
  // Process CPU per body: what the hand-over between threads costs beyond plain libcurl.
  state.counters["transport_cpu_ms"] = oursCPU * 1000 / static_cast<double>(round);
  state.counters["plain_curl_cpu_ms"] = plainCPU * 1000 / static_cast<double>(round);
  state.SetBytesProcessed(static_cast<int64_t>(round * 2 * kBodySize));
}
BENCHMARK(BM_StreamBodyVsPlainCurl)
    ->Args({4 << 10, 0})
    ->Args({64 << 10, 0})
    ->Args({64 << 10, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace qv::net
