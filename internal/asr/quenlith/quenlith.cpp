/*
 * Implements the Quenlith recogniser. The constructor fixes the endpoint and supplies the HTTP
 * client and OnUnauthorized when they are missing, so Recognize can call both without checks.
 * Recognize checks the audio and the trimmed token before any request. It then POSTs the samples
 * as raw 16-bit bytes with a bearer token, under a time budget from CallBudget, and reads "text"
 * from the JSON reply. Error maps a status or kind to a fixed text, decides retryability, and
 * explains only 401 and 402 from the message catalog.
 */
#include "internal/asr/quenlith/quenlith.h"

#include "internal/asr/common/common.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/security/outbound.h"

namespace qv::asr::quenlith {
namespace {

constexpr std::string_view defaultOrigin = "https://api.quenlith.com";
constexpr size_t maxSamples = 960'000;     // 60 s at 16 kHz
constexpr size_t maxReplyBytes = 1 << 20;  // longer replies are cut here
// The bounds handed to CallBudget: no call gets less than 6 s or more than 90 s.
constexpr Duration minBudget = seconds(6);
constexpr Duration maxBudget = seconds(90);

}  // namespace

std::string Error::Text() const {
  // A non-zero status alone decides the text. Only status 0 falls through to the Kind checks.
  switch (Status) {
    case 0:
      break;
    case 401:
      return "quenlith asr: the session is not signed in";
    case 402:
      return "quenlith asr: insufficient balance";
    default:
      return "quenlith asr: HTTP " + std::to_string(Status);
  }
  if (Kind == "bad-audio") {
    return "quenlith asr: audio must be 16 kHz mono, not empty and at most 60 seconds";
  }
  if (Kind == "timeout") return "quenlith asr: the service did not answer in time";
  if (Kind == "protocol") return "quenlith asr: the reply was not understood";
  return "quenlith asr: request failed";
}

bool Error::Retryable() const {
  // 429, any 5xx, and network or timeout failures are retryable. bad-audio, protocol and every
  // other 4xx are not.
  return Status == 429 || Status >= 500 || Kind == "network" || Kind == "timeout";
}

std::string Error::Explain(const i18n::Messages& m) const {
  if (Status != 401 && Status != 402) return "";
  return std::string(Status == 401 ? m.Speech.OfficialSignedOut : m.Speech.OfficialNoCredit);
}

Client::Client(Config cfg) : cfg_(std::move(cfg)) {
  endpoint_ = ResolveEndpoint(cfg_.BaseURL, defaultOrigin) + "/api/speech/transcribe";
  if (!cfg_.HTTP) cfg_.HTTP = security::NewOutboundClient();
  // A no-op handler fills in for a missing one, so Recognize never has to test it.
  if (!cfg_.OnUnauthorized) cfg_.OnUnauthorized = [] {};
}

Result<std::unique_ptr<Client>> New(Config cfg) {
  if (!cfg.Token) return qv::New("quenlith asr: a token source is required");
  return std::make_unique<Client>(std::move(cfg));
}

Result<core::Transcript> Client::Recognize(const Context& ctx, const core::PCM& pcm) {
  auto fail = [&](int status, std::string kind) {
    return MakeError<Error>(status, std::move(kind));
  };
  // Checked before any request: any rate other than 16000, no samples, or more than 960,000
  // samples.
  if (pcm.Rate != 16000 || pcm.Samples.empty() || pcm.Samples.size() > maxSamples) {
    return MakeError<Error>(0, "bad-audio");
  }
  std::string token(TrimSpace(cfg_.Token()));
  // A blank token is reported as 401 without calling OnUnauthorized. Only a 401 from the service
  // triggers that call.
  if (token.empty()) return fail(401, "");

  auto [cctx, cancel] = WithTimeout(ctx, CallBudget(pcm.Samples.size(), minBudget, maxBudget));
  // Calls cancel on every return path, so the timeout context is always released.
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } done{cancel};
  // If the call's context has ended, by the deadline or by the caller, the failure is a timeout;
  // otherwise it is a network failure.
  auto lost = [&] { return fail(0, cctx.Err() ? "timeout" : "network"); };

  net::Request req;
  req.Method = "POST";
  req.URL = endpoint_;
  if (cfg_.Language == "zh" || cfg_.Language == "en") req.URL += "?language=" + cfg_.Language;
  req.Headers = {{"Authorization", "Bearer " + token},
                 {"Content-Type", "application/octet-stream"}};
  req.Body = PCM16Truncated(pcm.Samples);
  auto res = cfg_.HTTP->Do(cctx, req);
  if (!res) return lost();
  // The body is read before the status is looked at; a longer one is cut at the limit.
  auto body = ReadBounded(*(*res)->Body, maxReplyBytes);
  (*res)->Body->Close();
  // A failed read of the body counts the same as a failed request.
  if (!body) return lost();
  int status = (*res)->Status;
  if (status != 200) {
    if (status == 401) cfg_.OnUnauthorized();
    return fail(status, "");
  }
  auto v = json::Parse(TrimSpace(body->body));
  std::string text;
  // GetString returns an error when "text" is missing or not a string. That case, bad JSON and a
  // non-object all become "protocol".
  if (!v || !v->is_object() || json::GetString(*v, "text", &text)) return fail(0, "protocol");
  // The text is trimmed, and the emotion is left empty.
  return core::Transcript{std::string(TrimSpace(text)), {}};
}

}  // namespace qv::asr::quenlith
