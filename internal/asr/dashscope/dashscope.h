#pragma once
// The dashscope recogniser ("paraformer-realtime-v2"): one WebSocket conversation per
// utterance. It opens a task, streams the audio in 100 ms binary messages, finishes the task
// and joins the finished sentences.
//
// The client keeps no state between calls; each call owns its connection and runs on the
// caller's thread, so any number may run at once.

#include <memory>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/core/cloud.h"
#include "internal/i18n/messages.h"
#include "internal/net/websocket.h"

namespace qv::asr::dashscope {

struct Config {
  std::string APIKey;
  std::string Endpoint;  // empty: the service's WebSocket inference endpoint
  std::string Language;  // "zh" or "en" is the one hint; anything else hints both
  // What an HTTP client gives a WebSocket dial (the dialer, extra authorities); absent: the
  // defaults.
  std::optional<net::DialOptions> HTTP;
};

// The failure of a call: `Status` is the HTTP status of a refused handshake (0 when none);
// `Kind` says what went wrong otherwise: "bad-audio", "network", "timeout", "protocol".
class Error final : public core::CloudError {
 public:
  Error(int status, std::string kind) : Status(status), Kind(std::move(kind)) {}
  std::string Text() const override;
  bool Retryable() const override;
  // The service's fixed Chinese reason, whatever the catalog.
  std::string Explain(const i18n::Messages& m) const override;

  int Status;
  std::string Kind;
};

class Client final : public core::CloudASR, public core::SpeechIdentity {
 public:
  explicit Client(Config cfg);
  Result<core::Transcript> Recognize(const Context& ctx, const core::PCM& pcm) override;
  qv::Error Close() override { return nullptr; }
  std::string SpeechProvider() const override { return "dashscope"; }
  std::string SpeechModel() const override { return "paraformer-realtime-v2"; }

  const std::string& Endpoint() const { return cfg_.Endpoint; }

 private:
  Config cfg_;
};

// Fails with "dashscope asr: api key is required" when the trimmed key is empty.
Result<std::unique_ptr<Client>> New(Config cfg);

}  // namespace qv::asr::dashscope
