/*
 * Speaks the whole text in one streamed POST and turns each server-sent "data:" line into PCM
 * handed to `emit`. `Stream` builds the request from the settings the constructor trimmed. It then
 * hands `SpeakOverHTTP` a reader closure and `fail`, which makes this service's errors. The reader
 * disarms the watchdog on each non-blank line and re-arms it with the idle timeout after handling
 * that line. A nonzero status code ends the call with the service's refusal. A data status of 2,
 * or the end of the body, ends it normally. Usage is recorded in characters, and only when audio
 * was heard.
 */
#include "internal/tts/minimax/minimax.h"

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/security/outbound.h"

namespace qv::tts::minimax {
namespace {

constexpr std::string_view defaultEndpoint = "https://api.minimax.chat";
constexpr int sampleRate = 32000;
// This cap applies to decoded audio across the whole answer. 4 MiB is 2,097,152 samples, about 65
// s at 32 kHz.
constexpr size_t maxResponseBytes = 4 << 20;  // decoded audio
constexpr size_t lineBufferBytes = 64 << 10;
// A longer line comes back oversized. It ends the call as a network failure, or as a timeout when
// the request's context has already failed.
constexpr size_t maxLineBytes = 1 << 20;

constexpr ServiceTexts texts{
    "minimax tts", false, false, "unexpected reply", "该账户不接受这把 Key 或 Group ID。", false};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each byte takes two hex digits, in either case; for example, "0080" gives bytes 00 80. An odd
// length or any other character fails.
bool hexDecode(std::string_view hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  out->clear();
  out->reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi << 4 | lo));
  }
  return true;
}

// Every failure except a service refusal comes through here, with code 0 and a kind naming what
// went wrong.
qv::Error fail(int status, std::string kind) {
  return MakeError<Error>(&texts, status, 0, std::move(kind));
}

}  // namespace

Client::Client(Config cfg)
    : cfg_(std::move(cfg)), clock_(cfg_.Clock != nullptr ? *cfg_.Clock : RealClock()) {
  cfg_.APIKey = std::string(TrimSpace(cfg_.APIKey));
  cfg_.GroupID = std::string(TrimSpace(cfg_.GroupID));
  cfg_.Voice = std::string(TrimSpace(cfg_.Voice));
  std::string_view ep = TrimSpace(cfg_.Endpoint);
  while (!ep.empty() && ep.back() == '/') ep.remove_suffix(1);
  cfg_.Endpoint = std::string(ep.empty() ? defaultEndpoint : ep);
  if (!cfg_.HTTP) cfg_.HTTP = security::NewOutboundClient();
}

Result<std::unique_ptr<Client>> New(Config cfg) {
  // The checks use trimmed values, so a key of only spaces is refused here and never sent.
  if (TrimSpace(cfg.APIKey).empty() || TrimSpace(cfg.GroupID).empty()) {
    return qv::New("minimax tts: api key and group id are required");
  }
  if (TrimSpace(cfg.Voice).empty()) return qv::New("minimax tts: a voice is required");
  return std::make_unique<Client>(std::move(cfg));
}

std::unique_ptr<Synth> NewSynth(std::shared_ptr<Client> client) {
  return std::make_unique<Synth>(std::move(client), "minimax tts: emit is required");
}

qv::Error Client::Stream(const Context& ctx, std::string_view text, const speech::EmitFunc& emit) {
  if (!emit) return qv::New("minimax tts: emit is required");
  // Only this redacted text is sent and counted for usage.
  std::string said = cfg_.Redact ? cfg_.Redact(text) : std::string(text);
  // A plain value writes its keys in sorted order.
  json::Value body{
      {"audio_setting", {{"channel", 1}, {"format", "pcm"}, {"sample_rate", sampleRate}}},
      {"model", "speech-02-hd"},
      {"output_format", "hex"},
      {"stream", true},
      {"text", said},
      {"voice_setting", {{"voice_id", cfg_.Voice}}}};
  auto encoded = json::Marshal(body);
  if (!encoded) return fail(0, "protocol");
  net::Request r;
  r.Method = "POST";
  // GroupId is escaped as one query value; " g 1&x " is trimmed by the constructor and sent as
  // "g%201%26x".
  r.URL = cfg_.Endpoint + "/v1/t2a_v2?GroupId=" + EscapeComponent(cfg_.GroupID);
  r.Headers = {{"Authorization", "Bearer " + cfg_.APIKey}, {"Content-Type", "application/json"}};
  r.Body = std::move(*encoded);

  // This is set once any audio has been handed on. A stream with only status lines therefore fails
  // as empty-audio after the request.
  bool audio = false;
  auto read = [&](const Context& req, net::BodyReader& b, Watchdog& w) -> qv::Error {
    LineReader lines(b, lineBufferBytes, maxLineBytes);
    size_t total = 0;
    std::string pcm;
    for (;;) {
      LineReader::Line line = lines.Next();
      if (line.oversized) return fail(0, req.Err() ? "timeout" : "network");
      // Every line with text counts as progress, also one that is skipped; a blank separator
      // line neither stops nor restarts the budget.
      std::string_view t = TrimSpace(line.text);
      const bool progress = !t.empty();
      if (progress) w.Disarm();
      // Lines without the "data:" prefix, such as comments or "event:" lines, count only for
      // progress and for the end of the body.
      if (t.size() >= 5 && t.starts_with("data:")) {
        auto v = json::Parse(TrimSpace(t.substr(5)));
        if (!v || !v->is_object()) return fail(0, "protocol");
        const json::Value* base = v->contains("base_resp") ? &(*v)["base_resp"] : nullptr;
        if (base != nullptr && base->is_object() && base->contains("status_code")) {
          const json::Value& sc = (*base)["status_code"];
          if (!sc.is_number_integer()) return fail(0, "protocol");
          // A nonzero code ends the call even when audio was already handed on, and usage is then
          // not recorded.
          if (int64_t code = sc.get<int64_t>(); code != 0) {
            return MakeError<Error>(&texts, 0, code, "");
          }
        }
        const json::Value* data = v->contains("data") ? &(*v)["data"] : nullptr;
        if (data != nullptr && data->is_object()) {
          std::string hex;
          if (data->contains("audio") && json::GetString(*data, "audio", &hex)) {
            return fail(0, "protocol");
          }
          if (!hex.empty()) {
            if (!hexDecode(hex, &pcm)) return fail(0, "protocol");
            total += pcm.size();
            // The cap is checked before emitting, so the line that crosses it is not handed on.
            if (total > maxResponseBytes) return fail(0, "too-large");
            if (pcm.size() % 2 != 0) return fail(0, "protocol");
            // Each line gets a fresh decoder, so no byte carries over between lines.
            PCMDecoder decoder;
            audio = true;
            if (qv::Error err = emit(core::PCM{sampleRate, decoder.Append(pcm)})) return err;
          }
          // Status 2 marks the last line; nothing after it is read.
          if (data->contains("status") && (*data)["status"] == 2) return nullptr;
        }
      }
      if (line.end) {
        if (line.err) return fail(0, req.Err() ? "timeout" : "network");
        return nullptr;
      }
      // The watchdog is re-armed only after this line's emit has returned, so time spent in `emit`
      // does not count against the idle limit.
      if (progress) w.Arm(idleTimeout);
    }
  };
  if (qv::Error err = SpeakOverHTTP(ctx, *cfg_.HTTP, r, clock_, firstByteTimeout, 0, read, fail)) {
    return err;
  }
  if (!audio) return fail(0, "empty-audio");
  // The count is in characters, not bytes: "你好 ab" is 9 bytes but counts 5.
  RecordChars(cfg_.Usage.get(), SpeechProvider(), SpeechModel(),
              static_cast<double>(RuneCount(said)));
  return nullptr;
}

}  // namespace qv::tts::minimax
