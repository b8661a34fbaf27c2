/*
 * Speaks the dashscope realtime recognition protocol over one WebSocket per call. Recognize checks
 * the audio, sets a time budget from its length and dials with a bearer key. It sends a run-task
 * message and waits for task-started, streams the samples as binary messages, sends finish-task,
 * then reads events until task-finished, joining the text of each result that ends a sentence.
 * readEvent turns each incoming message into an Event, and Error maps the handshake status or
 * failure kind to text, retry and explanation.
 */
#include "internal/asr/dashscope/dashscope.h"

#include <algorithm>

#include "internal/asr/common/common.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"

namespace qv::asr::dashscope {
namespace {

constexpr std::string_view defaultEndpoint = "wss://dashscope.aliyuncs.com/api-ws/v1/inference";
// 1600 samples are 3200 bytes of 16-bit audio; the last message carries whatever is left.
constexpr size_t frameSamples = 1600;  // 100 ms of audio per binary message
// Caps each incoming message at 4 MiB through the dial's ReadLimit.
constexpr size_t maxMessageBytes = 4 << 20;
constexpr Duration minBudget = seconds(3);
constexpr Duration maxBudget = seconds(90);

qv::Error fail(int status, std::string kind) { return MakeError<Error>(status, std::move(kind)); }

// The same id is sent in both run-task and finish-task; an empty RandomHex result falls back to a
// fixed id.
std::string newTaskID() {
  std::string id = RandomHex(16);
  return id.empty() ? "task" : id;
}

qv::Error writeJSON(const Context& ctx, net::Conn& conn, const json::OrderedValue& v) {
  auto text = json::Marshal(v);
  if (!text) return text.error();
  return conn.WriteMessage(ctx, net::MessageType::Text, *text);
}

// One event: its name, and for "result-generated" the sentence.
struct Event {
  std::string name;
  std::string text;
  bool sentenceEnd = false;
};

// Reads an event; a message that is not JSON of the event shape is a protocol failure.
Result<Event> readEvent(const net::Message& m) {
  auto v = json::Parse(TrimSpace(m.Data));
  if (!v || !v->is_object()) return fail(0, "protocol");
  Event e;
  auto header = v->find("header");
  // A missing or null header leaves the name empty, so the waiting loops simply skip the message.
  // A header that is not an object, or whose event cannot be read as a string, fails as protocol.
  if (header != v->end() && !header->is_null()) {
    if (!header->is_object() || json::GetString(*header, "event", &e.name)) {
      return fail(0, "protocol");
    }
  }
  const json::Value* node = &*v;
  // Walks payload, then output, then sentence. A missing or null level returns the event with no
  // text, while a present non-object fails as protocol.
  for (const char* key : {"payload", "output", "sentence"}) {
    auto it = node->find(key);
    if (it == node->end() || it->is_null()) return e;
    if (!it->is_object()) return fail(0, "protocol");
    node = &*it;
  }
  // Either reader returning an error, meaning the field could not be read as that type, makes the
  // whole message a protocol failure.
  if (json::GetString(*node, "text", &e.text) ||
      json::GetBool(*node, "sentence_end", &e.sentenceEnd)) {
    return fail(0, "protocol");
  }
  return e;
}

}  // namespace

std::string Error::Text() const {
  // Statuses 401 and 403 have their own text, and any other status, 429 included, shows as its
  // number. A kind with no text of its own, such as network, falls through to the last line.
  if (Status == 401 || Status == 403) return "dashscope asr: the provider refused the credential";
  if (Status != 0) return "dashscope asr: HTTP " + std::to_string(Status);
  if (Kind == "bad-audio") return "dashscope asr: audio must be 16 kHz mono and not empty";
  if (Kind == "timeout") return "dashscope asr: the provider did not answer in time";
  if (Kind == "protocol") return "dashscope asr: the task did not finish";
  return "dashscope asr: request failed";
}

bool Error::Retryable() const {
  // Rate limiting, server errors, network losses and timeouts are worth another call; refused
  // credentials, bad audio and protocol failures are not.
  return Status == 429 || Status >= 500 || Kind == "network" || Kind == "timeout";
}

std::string Error::Explain(const i18n::Messages&) const {
  if (Status == 401 || Status == 403) return std::string(core::WhyKeyRefused);
  if (Status == 0 && Kind == "timeout") return std::string(core::WhyNoAnswer);
  return "";
}

Client::Client(Config cfg) : cfg_(std::move(cfg)) {
  cfg_.APIKey = std::string(TrimSpace(cfg_.APIKey));
  cfg_.Endpoint = std::string(TrimSpace(cfg_.Endpoint));
  if (cfg_.Endpoint.empty()) cfg_.Endpoint = defaultEndpoint;
}

Result<std::unique_ptr<Client>> New(Config cfg) {
  // The key is checked after trimming, so a key of only spaces is refused before any Client
  // exists.
  if (TrimSpace(cfg.APIKey).empty()) return qv::New("dashscope asr: api key is required");
  return std::make_unique<Client>(std::move(cfg));
}

Result<core::Transcript> Client::Recognize(const Context& ctx, const core::PCM& pcm) {
  // Checked before any dial, so bad audio never opens a connection.
  if (pcm.Rate != 16000 || pcm.Samples.empty()) return fail(0, "bad-audio");
  // The budget covers the whole call (dial, upload and every read), and cancelBudget releases it
  // on every return.
  auto [budget, cancel] = WithTimeout(ctx, CallBudget(pcm.Samples.size(), minBudget, maxBudget));
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } cancelBudget{cancel};
  // A lost connection counts as a timeout when the budget has expired and as a network failure
  // otherwise; both are retryable.
  auto lost = [&] { return fail(0, budget.Err() ? "timeout" : "network"); };

  net::DialOptions opts = cfg_.HTTP.value_or(net::DialOptions{});
  opts.Headers = {{"Authorization", "bearer " + cfg_.APIKey}};
  opts.ReadLimit = maxMessageBytes;
  auto conn = net::DialWebSocket(budget, cfg_.Endpoint, opts);
  if (!conn) {
    const auto* up = As<net::UpgradeError>(conn.error());
    // Only a handshake refused with a status above 399 keeps that status, so 401 reads as a
    // refused credential and 503 as retryable. Other dial failures, such as no HTTP answer at all,
    // count as lost.
    if (up != nullptr && up->Status > 399) return fail(up->Status, "");
    return lost();
  }
  // Declared after conn, so it is destroyed first and sends the normal close code 1000 while the
  // connection still exists, on every return path.
  struct Closer {
    net::Conn* c;
    ~Closer() { (void)c->Close(1000); }
  } closer{conn->get()};
  net::Conn& c = **conn;

  // Reads events until `wanted`, skipping others; "task-failed" first ends the call.
  auto waitFor = [&](std::string_view wanted) -> qv::Error {
    for (;;) {
      auto m = c.ReadMessage(budget);
      if (!m) return lost();
      auto e = readEvent(*m);
      if (!e) return e.error();
      if (e->name == wanted) return nullptr;
      if (e->name == "task-failed") return fail(0, "protocol");
    }
  };

  std::string taskID = newTaskID();
  json::OrderedValue hints = json::OrderedValue::array();
  if (cfg_.Language == "zh" || cfg_.Language == "en") {
    hints.push_back(cfg_.Language);
  } else {
    hints = {"zh", "en"};
  }
  json::OrderedValue run = {
      {"header", {{"action", "run-task"}, {"task_id", taskID}, {"streaming", "duplex"}}},
      {"payload",
       {{"task_group", "audio"},
        {"task", "asr"},
        {"function", "recognition"},
        {"model", "paraformer-realtime-v2"},
        {"input", json::OrderedValue::object()},
        {"parameters", {{"format", "pcm"}, {"sample_rate", 16000}, {"language_hints", hints}}}}}};
  if (writeJSON(budget, c, run)) return lost();
  if (qv::Error err = waitFor("task-started")) return err;

  std::string pcm16 = PCM16Truncated(pcm.Samples);
  // Steps 3200 bytes at a time, and substr shortens the last piece: 1601 samples give messages of
  // 3200 and 2 bytes.
  for (size_t at = 0; at < pcm16.size(); at += frameSamples * 2) {
    std::string_view piece = std::string_view(pcm16).substr(at, frameSamples * 2);
    if (c.WriteMessage(budget, net::MessageType::Binary, piece)) return lost();
  }
  json::OrderedValue finish = {
      {"header", {{"action", "finish-task"}, {"task_id", taskID}, {"streaming", "duplex"}}},
      {"payload", {{"input", json::OrderedValue::object()}}}};
  if (writeJSON(budget, c, finish)) return lost();

  std::string text;
  for (;;) {
    auto m = c.ReadMessage(budget);
    if (!m) return lost();
    auto e = readEvent(*m);
    if (!e) return e.error();
    // Results that do not end a sentence are skipped. Finished sentences are joined as sent, so
    // "Hello, " and "world. " give "Hello, world." after the trim.
    if (e->name == "result-generated" && e->sentenceEnd) text += e->text;
    if (e->name == "task-finished") return core::Transcript{std::string(TrimSpace(text)), {}};
    // A close before task-finished surfaces from ReadMessage as lost, not as protocol.
    if (e->name == "task-failed") return fail(0, "protocol");
  }
}

}  // namespace qv::asr::dashscope
