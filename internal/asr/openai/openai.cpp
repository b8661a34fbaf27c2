/*
 * Implements the OpenAI recogniser. The constructor trims the key, resolves the endpoint and
 * supplies the outbound HTTP client, so Recognize only reads cfg_. Each Recognize builds a
 * multipart/form-data POST to the endpoint's /audio/transcriptions. The form has a 16 kHz WAV file
 * part, a model part and, for zh or en only, a language part. RecognizeOverHTTP does the sending;
 * Recognize passes it the request builder, an error maker and a reply parser.
 */
#include "internal/asr/openai/openai.h"

#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/security/outbound.h"

namespace qv::asr::openai {
namespace {

constexpr std::string_view defaultEndpoint = "https://api.openai.com/v1";

// A fresh boundary for each request; it cannot occur in the parts, whose only free-form bytes
// are the WAV file, framed by the boundary's CRLF and dashes.
std::string boundary() {
  std::string b = RandomHex(24);
  // If RandomHex yields nothing, a fixed 48-character boundary is used, so the body always has a
  // delimiter.
  return b.empty() ? std::string(48, '7') : b;
}

// One form part: the delimiter line, its Content-Disposition, a blank line, then the value and a
// CRLF that leads into the next delimiter.
std::string field(const std::string& b, std::string_view name, std::string_view value) {
  return "--" + b + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
         "\"\r\n\r\n" + std::string(value) + "\r\n";
}

}  // namespace

Client::Client(Config cfg) : cfg_(std::move(cfg)) {
  cfg_.APIKey = std::string(TrimSpace(cfg_.APIKey));
  cfg_.Endpoint = ResolveEndpoint(cfg_.Endpoint, defaultEndpoint);
  if (!cfg_.HTTP) cfg_.HTTP = security::NewOutboundClient();
}

Result<std::unique_ptr<Client>> New(Config cfg) {
  if (TrimSpace(cfg.APIKey).empty()) return qv::New("openai asr: api key is required");
  return std::make_unique<Client>(std::move(cfg));
}

Result<core::Transcript> Client::Recognize(const Context& ctx, const core::PCM& pcm) {
  auto fail = [](int status, std::string kind) {
    return MakeError<Error>(status, std::move(kind));
  };
  // A new boundary is drawn on each build, and it goes both into the Content-Type header and into
  // every delimiter of the body. pcm16 is wrapped as a WAV file at 16000 Hz.
  auto build = [&](std::string pcm16) -> Result<net::Request> {
    std::string b = boundary();
    net::Request req;
    req.Method = "POST";
    req.URL = cfg_.Endpoint + "/audio/transcriptions";
    req.Headers = {{"Authorization", "Bearer " + cfg_.APIKey},
                   {"Content-Type", "multipart/form-data; boundary=" + b}};
    req.Body = "--" + b +
               "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"utterance.wav\"\r\n"
               "Content-Type: application/octet-stream\r\n\r\n" +
               WAVFile(pcm16, 16000) + "\r\n" + field(b, "model", "gpt-4o-transcribe");
    if (cfg_.Language == "zh" || cfg_.Language == "en") {
      req.Body += field(b, "language", cfg_.Language);
    }
    // The closing delimiter, with the trailing "--", ends the form.
    req.Body += "--" + b + "--\r\n";
    return req;
  };
  // The reply must be a JSON object with a string "text". Anything else fails, either from the
  // parse or from GetString.
  auto text = [](std::string_view body) -> Result<std::string> {
    auto v = json::Parse(TrimSpace(body));
    if (!v) return v.error();
    if (!v->is_object()) return qv::New("openai asr: reply is not an object");
    std::string t;
    if (qv::Error err = json::GetString(*v, "text", &t)) return err;
    return t;
  };
  return RecognizeOverHTTP(ctx, pcm, *cfg_.HTTP, fail, build, text);
}

}  // namespace qv::asr::openai
