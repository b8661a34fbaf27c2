// The client's cost per streamed token: one answer of many small text deltas served by a
// loopback server, read to its end. The figure per event includes the loopback transfer, the
// event-stream framing, the JSON of each chunk and the block bookkeeping.

#include <benchmark/benchmark.h>

#include "internal/llm/client.h"
#include "internal/llm/provider.h"
#include "internal/net/http.h"
#include "internal/security/egress.h"
#include "internal/testing/http_server.h"

namespace qv::llm {
namespace {

// Each answer carries this many " token" text deltas; the Messages body's output_tokens of 4000
// matches it.
constexpr int eventsPerAnswer = 4000;

// Builds an event-stream body in the Messages form for "anthropic" and in the Chat Completions
// form for any other kind. The first has a block start, the deltas, a block stop, a stop reason
// with usage, and message_stop. The second has the delta chunks, a finish chunk and [DONE].
std::string answerBody(std::string_view kind) {
  std::string body;
  if (kind == "anthropic") {
    body +=
        "event: message_start\ndata: "
        "{\"type\":\"message_start\",\"message\":{\"model\":\"m\"}}\n\n";
    body +=
        "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
        "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
    for (int i = 0; i < eventsPerAnswer; ++i) {
      body +=
          "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
          "\"delta\":{\"type\":\"text_delta\",\"text\":\" token\"}}\n\n";
    }
    body += "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n";
    body +=
        "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
        "\"end_turn\"},\"usage\":{\"output_tokens\":4000}}\n\n";
    body += "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
    return body;
  }
  for (int i = 0; i < eventsPerAnswer; ++i) {
    body +=
        "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1,"
        "\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\" token\"},"
        "\"finish_reason\":null}]}\n\n";
  }
  body += "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";
  body += "data: [DONE]\n\n";
  return body;
}

void streamAnswers(benchmark::State& state, std::string_view kind, bool guarded) {
  testing::HTTPServer srv;
  testing::HTTPReply reply;
  reply.content_type = "text/event-stream";
  reply.body = answerBody(kind);
  // Every POST to any path gets this same body, so each iteration streams a complete answer.
  srv.Reply("POST", "*", reply);

  ClientConfig cfg;
  cfg.Name = "bench";
  cfg.BaseURL = srv.URL("");
  cfg.Key = [](const Context&) -> Result<std::string> { return std::string("sk-bench-000001"); };
  // When guarded, the client is built from security::NewEgress(); otherwise a plain net client is
  // used, so the two costs can be compared.
  cfg.HTTP = guarded ? newHTTPClient(security::NewEgress())
                     : std::shared_ptr<net::Client>(net::NewClient());
  auto provider = NewProviderClient(kind, cfg);
  // If the provider cannot be created for this kind, the benchmark is skipped with the error text.
  if (!provider) {
    state.SkipWithError(provider.error().Text().c_str());
    return;
  }
  Request req;
  req.Model = "m";
  req.Messages.push_back(Message{Role::User, {TextBlock("hello")}});
  int64_t events = 0;
  for (auto _ : state) {
    auto s = (*provider)->Stream(Background(), req);
    if (!s) {
      state.SkipWithError(s.error().Text().c_str());
      return;
    }
    // Reads until Next yields no event. Every event is counted, not only the text deltas.
    for (;;) {
      Result<Event> e = (*s)->Next();
      if (!e) break;
      ++events;
      benchmark::DoNotOptimize(e);
    }
  }
  // events accumulates over all iterations. kIsRate divides it by the total time, and kInvert
  // turns that rate into time per event.
  state.counters["per_event"] = benchmark::Counter(
      static_cast<double>(events), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ChatCompletionsStream(benchmark::State& state) { streamAnswers(state, "openai", false); }
void BM_ChatCompletionsStreamGuarded(benchmark::State& state) {
  streamAnswers(state, "openai", true);
}
void BM_MessagesStreamGuarded(benchmark::State& state) { streamAnswers(state, "anthropic", true); }

BENCHMARK(BM_ChatCompletionsStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatCompletionsStreamGuarded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessagesStreamGuarded)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::llm
