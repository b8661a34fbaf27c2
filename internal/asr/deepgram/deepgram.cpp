/*
 * Recognises one utterance with a single HTTP POST. Recognize hands the shared RecognizeOverHTTP
 * three pieces: fail, which builds this provider's Error; build, which turns the 16-bit sample
 * bytes into the request; and transcript, which pulls the text out of the JSON reply. query fixes
 * the model and audio format and either names the language or asks for detection.
 */
#include "internal/asr/deepgram/deepgram.h"

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/security/outbound.h"

namespace qv::asr::deepgram {
namespace {

constexpr std::string_view defaultEndpoint = "https://api.deepgram.com";

// The query, its keys in ascending order.
std::string query(const std::string& language) {
  // "en" gives channels=1&encoding=linear16&language=en&model=nova-3 followed by the rest. Any
  // other value replaces language with detect_language=true, placed right after channels so the
  // keys stay sorted.
  bool named = language == "zh" || language == "en";
  std::string q = "channels=1";
  if (!named) q += "&detect_language=true";
  q += "&encoding=linear16";
  if (named) q += "&language=" + language;
  q += "&model=nova-3&punctuate=true&sample_rate=16000&smart_format=true";
  return q;
}

// "results"."channels"[0]."alternatives"[0]."transcript"; empty when there is no channel or
// the first channel has no alternative.
Result<std::string> transcript(std::string_view body) {
  auto v = json::Parse(TrimSpace(body));
  if (!v) return v.error();
  if (!v->is_object()) return qv::New("deepgram asr: reply is not an object");
  auto results = v->find("results");
  // Absence or null at any level yields an empty transcript rather than an error; a present value
  // of the wrong type is an error.
  if (results == v->end() || results->is_null()) return std::string();
  if (!results->is_object()) return qv::New("deepgram asr: results is not an object");
  auto channels = results->find("channels");
  if (channels == results->end() || channels->is_null()) return std::string();
  if (!channels->is_array()) return qv::New("deepgram asr: channels is not a list");
  if (channels->empty()) return std::string();
  const json::Value& first = (*channels)[0];
  if (!first.is_object()) return qv::New("deepgram asr: a channel is not an object");
  auto alts = first.find("alternatives");
  if (alts == first.end() || alts->is_null()) return std::string();
  if (!alts->is_array()) return qv::New("deepgram asr: alternatives is not a list");
  if (alts->empty()) return std::string();
  if (!(*alts)[0].is_object()) return qv::New("deepgram asr: an alternative is not an object");
  std::string text;
  if (qv::Error err = json::GetString((*alts)[0], "transcript", &text)) return err;
  return text;
}

}  // namespace

Client::Client(Config cfg) : cfg_(std::move(cfg)) {
  cfg_.APIKey = std::string(TrimSpace(cfg_.APIKey));
  cfg_.Endpoint = ResolveEndpoint(cfg_.Endpoint, defaultEndpoint);
  // Fills in a missing HTTP client here, so Recognize can dereference cfg_.HTTP without a check.
  if (!cfg_.HTTP) cfg_.HTTP = security::NewOutboundClient();
}

Result<std::unique_ptr<Client>> New(Config cfg) {
  if (TrimSpace(cfg.APIKey).empty()) return qv::New("deepgram asr: api key is required");
  return std::make_unique<Client>(std::move(cfg));
}

Result<core::Transcript> Client::Recognize(const Context& ctx, const core::PCM& pcm) {
  auto fail = [](int status, std::string kind) {
    return MakeError<Error>(status, std::move(kind));
  };
  // Takes the sample bytes by value and moves them into the body, so the request owns them.
  auto build = [&](std::string pcm16) -> Result<net::Request> {
    net::Request req;
    req.Method = "POST";
    req.URL = cfg_.Endpoint + "/v1/listen?" + query(cfg_.Language);
    req.Headers = {{"Authorization", "Token " + cfg_.APIKey}, {"Content-Type", "audio/raw"}};
    req.Body = std::move(pcm16);
    return req;
  };
  return RecognizeOverHTTP(ctx, pcm, *cfg_.HTTP, fail, build, &transcript);
}

}  // namespace qv::asr::deepgram
