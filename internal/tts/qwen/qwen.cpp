/*
 * Speaks one text per call over a realtime WebSocket service. New rewrites the endpoint's model
 * query once through realtimeURL. Client::Stream then dials and waits for session.created. It
 * sends session.update, waits for session.updated, then appends and commits the text. After that
 * it reads JSON events until the response ends, handing each base64 PCM delta to emit and charging
 * usage only on success. A one-slot channel gate serializes a client's sessions, and watchdogs on
 * the injected clock turn stalls into timeout errors by cancelling the blocked read or write.
 */
#include "internal/tts/qwen/qwen.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/gofmt.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/net/url.h"

namespace qv::tts::qwen {
namespace {

constexpr std::string_view defaultEndpoint = "wss://dashscope.aliyuncs.com/api-ws/v1/realtime";
constexpr std::string_view model = "qwen3-tts-flash-realtime";
constexpr int sampleRate = 24000;
// 4 << 20 is 4,194,304 bytes, that is 2,097,152 two-byte samples, summed over all deltas of one
// response after base64 decoding.
constexpr size_t maxResponseBytes = 4 << 20;  // decoded audio
// Read limit per message: one delta holding the full 4 MiB of audio is about 5.6 MiB as base64, so
// it still fits.
constexpr size_t maxMessageBytes = 8 << 20;

constexpr ServiceTexts texts{"qwen tts",          false, false, "the response did not complete",
                             core::WhyKeyRefused, false};

// Kinds used below are "timeout", "network", "protocol", "too-large" and "empty-audio"; a refused
// upgrade passes its HTTP status with an empty kind instead.
qv::Error fail(int status, std::string kind) {
  return MakeError<Error>(&texts, status, 0, std::move(kind));
}

std::string newEventID() {
  std::string hex = RandomHex(16);
  // The tests expect 38 characters, "event_" plus 32 hex; an empty random result falls back to the
  // bare "event".
  return hex.empty() ? "event" : "event_" + hex;
}

// Gives the gate's token back however the session ends.
struct GateRelease {
  Chan<bool>& gate;
  // Takes back the token Stream put into the one-slot gate, so the next waiting Send can go
  // through.
  ~GateRelease() { (void)gate.TryRecv(); }
};

// A JSON object with a string "type", or nothing.
std::optional<json::Value> event(const net::Message& m) {
  // Binary frames, unparsable text and non-object JSON come back empty, which both read loops
  // treat as a protocol failure.
  if (m.Type != net::MessageType::Text) return std::nullopt;
  auto v = json::Parse(m.Data);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// A missing or non-string "type" yields "", which matches no handled event, so the loops skip such
// messages.
std::string typeOf(const json::Value& v) {
  std::string t;
  (void)json::GetString(v, "type", &t);
  return t;
}

}  // namespace

// Example: "?b=2&model=old&a=1" with model "m" becomes "?a=1&b=2&model=m". The old model pair is
// dropped and other values keep their raw, already escaped form.
Result<std::string> realtimeURL(std::string_view endpoint, std::string_view mdl) {
  auto u = net::ParseURL(endpoint);
  if (!u) return Errorf("qwen tts: endpoint: %w", u.error());
  if (u->Scheme != "wss" && u->Scheme != "ws") {
    return Errorf("qwen tts: endpoint scheme %q is not a websocket", u->Scheme);
  }
  if (u->Host.empty()) return qv::New("qwen tts: endpoint has no host");
  std::vector<std::pair<std::string, std::string>> query;
  for (std::string_view kv : Split(u->RawQuery, "&")) {
    if (kv.empty()) continue;
    size_t eq = kv.find('=');
    std::string key(kv.substr(0, eq));
    if (key == "model") continue;
    query.emplace_back(key, eq == std::string_view::npos ? "" : std::string(kv.substr(eq + 1)));
  }
  query.emplace_back("model", EscapeComponent(mdl));
  // Sorting stably by key alone keeps repeated keys in their original relative order.
  std::stable_sort(query.begin(), query.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string raw;
  for (const auto& [k, v] : query) raw += (raw.empty() ? "" : "&") + k + "=" + v;
  u->RawQuery = raw;
  return u->String();
}

// The configured clock is held by reference, so it must outlive the client.
Client::Client(Config cfg, std::string endpoint)
    : cfg_(std::move(cfg)),
      endpoint_(std::move(endpoint)),
      clock_(cfg_.Clock != nullptr ? *cfg_.Clock : RealClock()) {}

// Fields are trimmed before the checks, so a key of only spaces counts as missing; a bad endpoint
// fails here, never in Stream.
Result<std::unique_ptr<Client>> New(Config cfg) {
  cfg.APIKey = std::string(TrimSpace(cfg.APIKey));
  cfg.Voice = std::string(TrimSpace(cfg.Voice));
  cfg.Endpoint = std::string(TrimSpace(cfg.Endpoint));
  if (cfg.APIKey.empty()) return qv::New("qwen tts: api key is required");
  if (cfg.Voice.empty()) return qv::New("qwen tts: a voice is required");
  auto url = realtimeURL(cfg.Endpoint.empty() ? defaultEndpoint : cfg.Endpoint, model);
  if (!url) return url.error();
  return std::make_unique<Client>(std::move(cfg), std::move(*url));
}

std::unique_ptr<Synth> NewSynth(std::shared_ptr<Client> client) {
  return std::make_unique<Synth>(std::move(client), "qwen tts: emit is required");
}

// A positive count from the service wins; otherwise the redacted text's code points are charged,
// e.g. "hi." counts 3.
void Client::record(const std::string& said, double characters) {
  RecordChars(cfg_.Usage.get(), SpeechProvider(), SpeechModel(),
              characters > 0 ? characters : static_cast<double>(RuneCount(said)));
}

qv::Error Client::Stream(const Context& ctx, std::string_view text, const speech::EmitFunc& emit) {
  if (!emit) return qv::New("qwen tts: emit is required");
  if (qv::Error err = ctx.Err()) return err;
  // Blocks while another session holds the slot; if the wait fails and the caller's context is
  // done, that error is returned instead.
  if (qv::Error err = gate_.Send(ctx, true)) return ctx.Err() ? ctx.Err() : err;
  // Declared before the connection's closer, so on every return the socket is dropped before the
  // slot frees, and sessions never overlap.
  GateRelease release{gate_};
  if (qv::Error err = ctx.Err()) return err;
  const std::string said = cfg_.Redact ? cfg_.Redact(text) : std::string(text);

  // done cancels the start-up context on every return; the watchdog cancels it after
  // startupTimeout, and Fired then tells a stall from other failures.
  auto [startup, endStartup] = WithCancel(ctx);
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } done{endStartup};
  Watchdog startupDog(clock_, endStartup);
  startupDog.Arm(startupTimeout);

  net::DialOptions opts = cfg_.HTTP.value_or(net::DialOptions{});
  // Replaces any headers from the configured options.
  opts.Headers = {{"Authorization", "bearer " + cfg_.APIKey}};
  opts.ReadLimit = maxMessageBytes;
  auto dialed = net::DialWebSocket(startup, endpoint_, opts);
  if (!dialed) {
    const auto* up = As<net::UpgradeError>(dialed.error());
    // An HTTP refusal keeps its status; otherwise the caller's cancellation comes first, then
    // timeout or network.
    if (up != nullptr && up->Status >= 400) return fail(up->Status, "");
    if (qv::Error err = ctx.Err()) return err;
    return fail(0, startupDog.Fired() ? "timeout" : "network");
  }
  // Dropped without a closing handshake when the session ends, however it ends.
  struct Closer {
    net::Conn& c;
    ~Closer() { c.CloseNow(); }
  } closer{**dialed};
  net::Conn& c = **dialed;

  // A fired watchdog cancels the pending write, whose error would otherwise look like a network
  // one, so it is reported as a timeout.
  auto upstreamErr = [&](qv::Error err) -> qv::Error {
    if (qv::Error e = ctx.Err()) return e;
    if (!startupDog.Fired()) return err;
    return fail(0, "timeout");
  };
  // Events of other types before the wanted one are skipped; an error event fails the start-up as
  // a protocol error.
  auto waitFor = [&](std::string_view wanted) -> qv::Error {
    for (;;) {
      auto m = c.ReadMessage(startup);
      if (!m) return fail(0, startupDog.Fired() ? "timeout" : "network");
      auto v = event(*m);
      if (!v) return fail(0, "protocol");
      std::string type = typeOf(*v);
      if (type == "error") return fail(0, "protocol");
      if (type == wanted) return nullptr;
    }
  };
  auto writeJSON = [&](const json::Value& v) -> qv::Error {
    auto encoded = json::Marshal(v);
    if (!encoded) return encoded.error();
    return c.WriteMessage(startup, net::MessageType::Text, *encoded);
  };

  // The steps below keep the service's order: update after created, text after updated, commit
  // after append.
  json::Value update{{"event_id", newEventID()},
                     {"session",
                      {{"mode", "commit"},
                       {"response_format", "pcm"},
                       {"sample_rate", sampleRate},
                       {"voice", cfg_.Voice}}},
                     {"type", "session.update"}};
  json::Value append{
      {"event_id", newEventID()}, {"text", said}, {"type", "input_text_buffer.append"}};
  json::Value commit{{"event_id", newEventID()}, {"type", "input_text_buffer.commit"}};
  if (qv::Error err = waitFor("session.created")) return upstreamErr(err);
  if (qv::Error err = writeJSON(update)) return upstreamErr(err);
  if (qv::Error err = waitFor("session.updated")) return upstreamErr(err);
  if (qv::Error err = writeJSON(append)) return upstreamErr(err);
  if (qv::Error err = writeJSON(commit)) return upstreamErr(err);
  startupDog.Disarm();

  size_t total = 0;
  bool audio = false, audioDone = false, ranOut = false;
  for (;;) {
    // A fresh context and watchdog per message give each read its own idleTimeout; the watchdog
    // spans only ReadMessage, so time in emit is not counted.
    auto [msgCtx, endMsg] = WithCancel(ctx);
    Result<net::Message> m = [&, &msgCtx = msgCtx, &endMsg = endMsg] {
      Watchdog dog(clock_, endMsg);
      dog.Arm(idleTimeout);
      auto got = c.ReadMessage(msgCtx);
      dog.Disarm();
      // Kept across iterations so that a loop ending on a failed read can tell a stall from a
      // dropped connection.
      ranOut = dog.Fired();
      return got;
    }();
    endMsg();
    if (!m) break;
    auto v = event(*m);
    if (!v) return fail(0, "protocol");
    std::string type = typeOf(*v);
    if (type == "error") return fail(0, "protocol");
    if (type == "response.audio.delta") {
      std::string delta;
      if (json::GetString(*v, "delta", &delta)) return fail(0, "protocol");
      auto raw = Base64Decode(delta);
      if (!raw) return fail(0, "protocol");
      // Empty deltas neither count toward the cap nor mark audio as received.
      if (raw->empty()) continue;
      total += raw->size();
      // The cap is checked before parity, so an oversized odd chunk reports too-large.
      if (total > maxResponseBytes) return fail(0, "too-large");
      // Samples are two bytes, so an odd length such as the 3 bytes of "abc" is a protocol
      // failure.
      if (raw->size() % 2 != 0) return fail(0, "protocol");
      PCMDecoder decoder;
      audio = true;
      if (qv::Error err = emit(core::PCM{sampleRate, decoder.Append(*raw)})) return err;
    } else if (type == "response.audio.done") {
      audioDone = true;
    } else if (type == "response.done") {
      std::string status;
      double characters = 0;
      // Status and usage are optional: no status counts as completed, and no count makes record
      // fall back to the text's length.
      if (auto r = v->find("response"); r != v->end() && r->is_object()) {
        (void)json::GetString(*r, "status", &status);
        if (auto u = r->find("usage"); u != r->end() && u->is_object()) {
          (void)json::GetDouble(*u, "characters", &characters);
        }
      }
      if (!status.empty() && status != "completed") return fail(0, "protocol");
      if (!audio) return fail(0, "empty-audio");
      record(said, characters);
      return nullptr;
    }
  }
  // Reached only after a failed read; the caller's cancellation wins over everything else.
  if (qv::Error err = ctx.Err()) return err;
  // A connection that closes after response.audio.done counts as success, charged by code points
  // since no usage arrived.
  if (audioDone) {
    if (!audio) return fail(0, "empty-audio");
    record(said, 0);
    return nullptr;
  }
  return fail(0, ranOut ? "timeout" : "network");
}

}  // namespace qv::tts::qwen
