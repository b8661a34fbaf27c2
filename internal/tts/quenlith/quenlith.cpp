/*
 * Speaks text through the quenlith service as 24 kHz PCM. Synth::Generate cuts the text with
 * `segments` and runs Client::stream for each piece in order, stopping at the first error;
 * Client::Stream redacts the whole text and runs stream once. Each stream takes the one-slot gate,
 * reads the session token, posts JSON, and arms a Watchdog on the client's clock for the headers.
 * It then hands the body to ReadRawPCM, which emits pieces as they arrive. A segment is billed by
 * `billedChars` only after it has been read in full. Error turns a status or kind into text,
 * retryability and a catalog explanation.
 */
#include "internal/tts/quenlith/quenlith.h"

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/security/outbound.h"
#include "internal/tts/common/common.h"

namespace qv::tts::quenlith {
namespace {

constexpr std::string_view defaultBase = "https://api.quenlith.com";
constexpr int sampleRate = 24000;
constexpr size_t maxRequestRunes = 600;
// 8 MiB (8388608 bytes) of PCM per segment. The tests send two bytes more and expect "too-large".
constexpr size_t maxResponseBytes = 8 << 20;
// At most 64 KiB of an error body is read before it is discarded.
constexpr size_t maxErrorBytes = 64 << 10;
constexpr size_t readChunkBytes = 32 << 10;

// Gives the gate's token back however the request ends.
struct GateRelease {
  Chan<bool>& gate;
  // Takes back the token that gate_.Send put in. It runs on every return after the gate is taken,
  // so an early failure cannot block later requests.
  ~GateRelease() { (void)gate.TryRecv(); }
};

}  // namespace

std::string Error::Text() const {
  switch (Status) {
    // Status 0 means no HTTP answer, so Kind decides the text. Any other status wins over Kind.
    case 0:
      break;
    case 401:
      return "quenlith tts: the session is not signed in";
    case 402:
      return "quenlith tts: insufficient balance";
    default:
      return "quenlith tts: HTTP " + std::to_string(Status);
  }
  if (Kind == "empty-audio") return "quenlith tts: the service sent no audio";
  if (Kind == "timeout") return "quenlith tts: the service stalled";
  if (Kind == "too-large") return "quenlith tts: the answer was too large";
  if (Kind == "protocol") return "quenlith tts: the audio was not understood";
  return "quenlith tts: request failed";
}

// By the tests: 429, 503, an empty body and a dropped connection are retryable; 401, 402,
// "too-large" and "protocol" are not.
bool Error::Retryable() const { return StatusRetryable(Status, Kind); }

std::string Error::Explain(const i18n::Messages& m) const {
  // Only 401 and 402 get an explanation; every other status, and status 0, gets an empty string.
  if (Status != 401 && Status != 402) return "";
  return std::string(Status == 401 ? m.Speech.OfficialSignedOut : m.Speech.OfficialNoCredit);
}

size_t billedChars(std::string_view text) {
  size_t n = 0;
  while (!text.empty()) {
    DecodedRune r = DecodeRune(text);
    // For example, "你好 ab" gives 2 + 2 + 1 + 1 + 1 = 7.
    n += IsHan(r.rune) ? 2 : 1;
    text.remove_prefix(r.size);
  }
  return n;
}

std::vector<std::string> segments(std::string_view text, const RedactFunc& redact) {
  std::vector<std::string> out;
  for (std::string_view line : Split(text, "\n")) {
    line = TrimSpace(line);
    if (line.empty()) continue;
    // Each line is trimmed before redaction and again after, so a line the redactor leaves blank
    // makes no segment.
    std::string red = redact ? redact(line) : std::string(line);
    std::string_view rest = TrimSpace(red);
    while (!rest.empty()) {
      // Cuts on code-point boundaries, so multibyte characters stay whole. A line of 1500 code
      // points gives 600, 600 and 300.
      std::string_view piece = FirstRunes(rest, maxRequestRunes);
      out.emplace_back(piece);
      rest.remove_prefix(piece.size());
    }
  }
  return out;
}

Client::Client(Config cfg)
    : cfg_(std::move(cfg)), clock_(cfg_.Clock != nullptr ? *cfg_.Clock : RealClock()) {
  std::string_view base = TrimSpace(cfg_.BaseURL);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  endpoint_ = std::string(base.empty() ? defaultBase : base) + "/api/speech/synthesize";
  cfg_.Voice = std::string(TrimSpace(cfg_.Voice));
  if (!cfg_.HTTP) cfg_.HTTP = security::NewOutboundClient();
}

Result<std::unique_ptr<Client>> New(Config cfg) {
  // The token source is checked before the voice. A blank voice fails here, so the constructor
  // only trims it.
  if (!cfg.Token) return qv::New("quenlith tts: a token source is required");
  if (TrimSpace(cfg.Voice).empty()) return qv::New("quenlith tts: a voice is required");
  return std::make_unique<Client>(std::move(cfg));
}

std::unique_ptr<Synth> NewSynth(std::shared_ptr<Client> client) {
  return std::make_unique<Synth>(std::move(client));
}

qv::Error Client::Stream(const Context& ctx, std::string_view text, const speech::EmitFunc& emit) {
  if (!emit) return qv::New("quenlith tts: emit is required");
  // Redacts the whole text once; stream never redacts, which is why Generate redacts line by line
  // inside `segments`.
  return stream(ctx, cfg_.Redact ? cfg_.Redact(text) : std::string(text), emit);
}

qv::Error Synth::Generate(const Context& ctx, std::string_view text, const speech::EmitFunc& emit) {
  if (!emit) return qv::New("quenlith tts: emit is required");
  for (const std::string& seg : segments(text, client_->redact())) {
    // A cancellation between segments stops before the next request. Earlier segments have already
    // been emitted and billed.
    if (qv::Error err = ctx.Err()) return err;
    if (qv::Error err = client_->stream(ctx, seg, emit)) return err;
  }
  return nullptr;
}

qv::Error Client::stream(const Context& ctx, const std::string& segment,
                         const speech::EmitFunc& emit) {
  auto fail = [&](int status, std::string kind) -> qv::Error {
    return MakeError<Error>(status, std::move(kind));
  };
  if (qv::Error err = ctx.Err()) return err;
  // Blocks while another request holds the gate. If the caller cancels while waiting, its own
  // context error is returned instead of Send's.
  if (qv::Error err = gate_.Send(ctx, true)) return ctx.Err() ? ctx.Err() : err;
  GateRelease release{gate_};
  // Checked again because the context may have been cancelled while waiting for the gate.
  if (qv::Error err = ctx.Err()) return err;

  // The token is read fresh for each request and trimmed. An empty token fails as 401 without a
  // request and without OnUnauthorized.
  std::string token(TrimSpace(cfg_.Token()));
  if (token.empty()) return fail(401, "");

  json::OrderedValue body{{"text", segment}, {"voice", cfg_.Voice}};
  auto encoded = json::Marshal(body);
  if (!encoded) return fail(0, "protocol");

  // `req` is the context the HTTP call and body reads run under. The watchdog cancels it on a
  // stall, and `done` cancels it on every return.
  auto [req, cancel] = WithCancel(ctx);
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } done{cancel};
  // When an armed budget runs out on clock_'s timer thread, the watchdog calls `cancel`. Fired()
  // later tells a stall from a network failure.
  Watchdog watchdog(clock_, cancel);

  net::Request r;
  r.Method = "POST";
  r.URL = endpoint_;
  r.Headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  r.Body = std::move(*encoded);
  // The startup budget covers only the wait for the response headers, and it is disarmed as soon
  // as Do returns.
  watchdog.Arm(startupTimeout);
  auto res = cfg_.HTTP->Do(req, r);
  watchdog.Disarm();
  if (!res) {
    // The caller's own cancellation wins over the "timeout" and "network" kinds.
    if (qv::Error err = ctx.Err()) return err;
    return fail(0, watchdog.Fired() ? "timeout" : "network");
  }
  net::BodyReader& reader = *(*res)->Body;
  // The body is closed on every return from here on, including the error-status path.
  struct CloseBody {
    net::BodyReader& b;
    ~CloseBody() { b.Close(); }
  } closeBody{reader};
  int status = (*res)->Status;
  if (status != 200) {
    (void)net::ReadAtMost(reader, maxErrorBytes);
    // Only a 401 from the service calls this; a missing token does not.
    if (status == 401 && cfg_.OnUnauthorized) cfg_.OnUnauthorized();
    return fail(status, "");
  }
  RawPCMOptions opts;
  opts.rate = sampleRate;
  opts.bufferBytes = readChunkBytes;
  opts.maxBytes = maxResponseBytes;
  opts.idleTimeout = idleTimeout;
  // By the tests, an odd byte is carried into the next read, and one left at the end fails as
  // "protocol".
  opts.oddTailIsProtocol = true;
  // By the tests, an error from emit is returned unchanged instead of being wrapped as a service
  // failure.
  opts.callerErrorWins = true;
  if (qv::Error err = ReadRawPCM(ctx, req, reader, watchdog, opts, emit, fail)) return err;
  // Bills the redacted segment only after the whole answer was read without error, so a failed
  // segment costs nothing.
  RecordChars(cfg_.Usage.get(), SpeechProvider(), SpeechModel(),
              static_cast<double>(billedChars(segment)));
  return nullptr;
}

}  // namespace qv::tts::quenlith
