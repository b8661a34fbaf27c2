#pragma once
// The recogniser of the maker's own speech service: one HTTP request per utterance, paid from
// the user's account and authorised by the account's session token.
//
// `Recognize` sends the utterance's raw 16-bit samples and reads the text from the JSON answer,
// under a time budget of half the audio's duration (6 s to 90 s). A 401 answer calls
// `OnUnauthorized` once on the calling thread. The client keeps no state between calls, so
// any number of calls may run at once from any threads; `Token` and `OnUnauthorized` must be
// safe to call from any thread.

#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/core/cloud.h"
#include "internal/i18n/messages.h"
#include "internal/net/http.h"

namespace qv::asr::quenlith {

struct Config {
  std::string BaseURL;                 // the service origin; empty: the default
  std::function<std::string()> Token;  // the account's current session token
  std::string Language;                // "zh" or "en" is sent along; anything else is not
  std::shared_ptr<net::Client> HTTP;   // null: the outbound client
  std::function<void()> OnUnauthorized;
};

// The failure of a call. `Status` is the HTTP status the service answered with (0 when none);
// `Kind` says what went wrong otherwise: "bad-audio", "network", "timeout", "protocol".
class Error final : public core::CloudError {
 public:
  Error(int status, std::string kind) : Status(status), Kind(std::move(kind)) {}
  std::string Text() const override;
  bool Retryable() const override;
  // The catalog's signed-out and no-credit texts for 401 and 402; nothing else is explained.
  std::string Explain(const i18n::Messages& m) const override;

  int Status;
  std::string Kind;
};

class Client final : public core::CloudASR, public core::SpeechIdentity {
 public:
  explicit Client(Config cfg);
  Result<core::Transcript> Recognize(const Context& ctx, const core::PCM& pcm) override;
  qv::Error Close() override { return nullptr; }
  std::string SpeechProvider() const override { return "quenlith"; }
  std::string SpeechModel() const override { return "qwen3-asr-flash"; }

  const std::string& Endpoint() const { return endpoint_; }

 private:
  Config cfg_;
  std::string endpoint_;
};

// Fails with "quenlith asr: a token source is required" when `Token` is absent.
Result<std::unique_ptr<Client>> New(Config cfg);

}  // namespace qv::asr::quenlith
