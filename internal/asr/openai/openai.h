#pragma once
// The OpenAI recogniser: one multipart request per utterance, the audio as a WAV file.
//
// The client keeps no state between calls; any number of calls may run at once from any
// threads.

#include <memory>
#include <string>

#include "internal/asr/common/common.h"
#include "internal/core/cloud.h"
#include "internal/net/http.h"

namespace qv::asr::openai {

struct Config {
  std::string APIKey;
  std::string Endpoint;               // the API base ("…/v1"); empty: the service's public one
  std::string Language;               // "zh" or "en" is sent along; anything else is not
  std::shared_ptr<net::Client> HTTP;  // null: the outbound client
};

// The failure of a call (Status and Kind as for every outside HTTP recogniser).
class Error final : public ServiceError {
 public:
  Error(int status, std::string kind) : ServiceError("openai asr", status, std::move(kind)) {}
};

class Client final : public core::CloudASR, public core::SpeechIdentity {
 public:
  explicit Client(Config cfg);
  Result<core::Transcript> Recognize(const Context& ctx, const core::PCM& pcm) override;
  qv::Error Close() override { return nullptr; }
  std::string SpeechProvider() const override { return "openai"; }
  std::string SpeechModel() const override { return "gpt-4o-transcribe"; }

 private:
  Config cfg_;
};

// Fails with "openai asr: api key is required" when the trimmed key is empty.
Result<std::unique_ptr<Client>> New(Config cfg);

}  // namespace qv::asr::openai
