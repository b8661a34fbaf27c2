/*
 * Runs one request of a raw-PCM voice service as a profile describes it. The constructor trims the
 * settings and fills in defaults, and NewRawVoice refuses a blank key or voice before building
 * one. Stream redacts the text, has the profile build the request, sends it through SpeakOverHTTP
 * with ReadServicePCM as the body reader, and records usage only after the whole request
 * succeeded.
 */
#include "internal/tts/common/raw_voice.h"

#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/security/outbound.h"

namespace qv::tts {
RawVoiceClient::RawVoiceClient(const RawVoiceProfile* profile, ServiceConfig cfg)
    : profile_(profile),
      cfg_(std::move(cfg)),
      clock_(cfg_.Clock != nullptr ? *cfg_.Clock : RealClock()) {
  cfg_.APIKey = std::string(TrimSpace(cfg_.APIKey));
  cfg_.Voice = std::string(TrimSpace(cfg_.Voice));
  std::string_view ep = TrimSpace(cfg_.Endpoint);
  while (!ep.empty() && ep.back() == '/') ep.remove_suffix(1);
  cfg_.Endpoint = std::string(ep.empty() ? profile_->defaultEndpoint : ep);
  if (!cfg_.HTTP) cfg_.HTTP = security::NewOutboundClient();
}

Result<std::unique_ptr<RawVoiceClient>> NewRawVoice(const RawVoiceProfile* profile,
                                                    ServiceConfig cfg) {
  const std::string service(profile->texts->service);
  // The trimmed values are checked, so a key of only spaces fails too; the key is checked before
  // the voice.
  if (TrimSpace(cfg.APIKey).empty()) return New(service + ": api key is required");
  if (TrimSpace(cfg.Voice).empty()) return New(service + ": a voice is required");
  return std::make_unique<RawVoiceClient>(profile, std::move(cfg));
}

Error RawVoiceClient::Stream(const Context& ctx, std::string_view text,
                             const speech::EmitFunc& emit) {
  if (!emit) return New(std::string(profile_->texts->service) + ": emit is required");
  const ServiceTexts* texts = profile_->texts;
  auto fail = [texts](int status, std::string kind) -> Error {
    return MakeError<ServiceError>(texts, status, 0, std::move(kind));
  };
  // The redacted text is both what is sent and what is counted for usage.
  std::string said = cfg_.Redact ? cfg_.Redact(text) : std::string(text);
  auto r = profile_->build(cfg_, said);
  // A request the profile cannot build reads as "protocol", which StatusRetryable never passes.
  if (!r) return fail(0, "protocol");
  auto read = [&](const Context& req, net::BodyReader& b, Watchdog& w) {
    return ReadServicePCM(ctx, req, b, w, emit, fail);
  };
  // At most 4096 bytes of a non-200 body are read and dropped.
  if (Error err = SpeakOverHTTP(ctx, *cfg_.HTTP, *r, clock_, firstByteTimeout, 4096, read, fail)) {
    return err;
  }
  // Characters are counted as runes of the redacted text, so "你好" counts 2, not its 6 bytes.
  RecordChars(cfg_.Usage.get(), profile_->provider, profile_->model,
              static_cast<double>(RuneCount(said)));
  return nullptr;
}

}  // namespace qv::tts
