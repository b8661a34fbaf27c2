#pragma once
// The Deepgram recogniser: one request per utterance with the raw 16-bit samples.
//
// The client keeps no state between calls; any number of calls may run at once from any
// threads.

#include <memory>
#include <string>

#include "internal/asr/common/common.h"
#include "internal/core/cloud.h"
#include "internal/net/http.h"

namespace qv::asr::deepgram {

struct Config {
  std::string APIKey;
  std::string Endpoint;  // the API origin; empty: the service's public one
  std::string Language;  // "zh" or "en" is sent along; anything else asks for detection
  std::shared_ptr<net::Client> HTTP;  // null: the outbound client
};

// The failure of a call (Status and Kind as for every outside HTTP recogniser).
class Error final : public ServiceError {
 public:
  Error(int status, std::string kind) : ServiceError("deepgram asr", status, std::move(kind)) {}
};

class Client final : public core::CloudASR, public core::SpeechIdentity {
 public:
  explicit Client(Config cfg);
  Result<core::Transcript> Recognize(const Context& ctx, const core::PCM& pcm) override;
  qv::Error Close() override { return nullptr; }
  std::string SpeechProvider() const override { return "deepgram"; }
  std::string SpeechModel() const override { return "nova-3"; }

 private:
  Config cfg_;
};

// Fails with "deepgram asr: api key is required" when the trimmed key is empty.
Result<std::unique_ptr<Client>> New(Config cfg);

}  // namespace qv::asr::deepgram
