#pragma once
// An outside voice service that takes the whole text in one HTTP request and answers with raw
// 24 kHz PCM (openai, elevenlabs): the services differ only in the request and a few texts,
// which a `RawVoiceProfile` gives. The first audio must start within 3 s of the request and no
// more than 5 s may pass between reads after that (the time `emit` takes does not count).
// Keeps no state between requests: any number of calls may run at once from any threads;
// `emit` runs on the caller's thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/core/speech.h"
#include "internal/speech/contract/session.h"
#include "internal/tts/common/common.h"

namespace qv::tts {

struct RawVoiceProfile {
  std::string_view provider;  // "openai"
  std::string_view model;     // "gpt-4o-mini-tts"
  const ServiceTexts* texts;
  std::string_view defaultEndpoint;
  // The request for the redacted text; the settings are trimmed and the endpoint has no
  // trailing "/".
  std::function<Result<net::Request>(const ServiceConfig& cfg, const std::string& said)> build;
};

class RawVoiceClient final : public core::SpeechIdentity {
 public:
  RawVoiceClient(const RawVoiceProfile* profile, ServiceConfig cfg);
  // Redacts the text and speaks it in one request; records the characters after success.
  Error Stream(const Context& ctx, std::string_view text, const speech::EmitFunc& emit);
  Error Close() { return nullptr; }
  std::string SpeechProvider() const override { return std::string(profile_->provider); }
  std::string SpeechModel() const override { return std::string(profile_->model); }
  const RawVoiceProfile& profile() const { return *profile_; }

  Duration firstByteTimeout = seconds(3);

 private:
  const RawVoiceProfile* profile_;  // static
  ServiceConfig cfg_;
  qv::Clock& clock_;
};

// Fails with "<service>: api key is required", then "<service>: a voice is required".
Result<std::unique_ptr<RawVoiceClient>> NewRawVoice(const RawVoiceProfile* profile,
                                                    ServiceConfig cfg);

}  // namespace qv::tts
