#pragma once
// The xfyun dictation recogniser ("iat"): one WebSocket conversation per utterance on a URL
// signed with HMAC-SHA-256; the audio goes as base64 inside JSON frames of 40 ms, and the
// words of the replies are joined until the service marks the end.
//
// The client keeps no state between calls; each call owns its connection and runs on the
// caller's thread. `Now` is called once per call, from that thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/core/cloud.h"
#include "internal/i18n/messages.h"
#include "internal/net/websocket.h"

namespace qv::asr::xfyun {

struct Config {
  std::string AppID, APIKey, APISecret;
  std::string Endpoint;  // empty: the service's WebSocket endpoint
  std::string Language;  // "en" selects English; anything else Mandarin
  // What an HTTP client gives a WebSocket dial (the dialer, extra authorities); absent: the
  // defaults.
  std::optional<net::DialOptions> HTTP;
  std::function<Time()> Now;  // null: the system clock
};

// The failure of a call: `Code` is the service's error code (0 when none); `Kind` says what
// went wrong otherwise: "bad-audio", "network", "timeout", "protocol", "credential" (the
// handshake was refused with 401 or 403).
class Error final : public core::CloudError {
 public:
  Error(int code, std::string kind) : Code(code), Kind(std::move(kind)) {}
  std::string Text() const override;
  bool Retryable() const override { return Kind == "network" || Kind == "timeout"; }
  // The service's fixed Chinese reason, whatever the catalog.
  std::string Explain(const i18n::Messages& m) const override;

  int Code;
  std::string Kind;
};

class Client final : public core::CloudASR, public core::SpeechIdentity {
 public:
  explicit Client(Config cfg);
  Result<core::Transcript> Recognize(const Context& ctx, const core::PCM& pcm) override;
  qv::Error Close() override { return nullptr; }
  std::string SpeechProvider() const override { return "xfyun"; }
  std::string SpeechModel() const override { return "iat"; }

 private:
  Config cfg_;
};

// Fails with "xfyun asr: app id, api key and api secret are required" when any of the three
// is empty after trimming.
Result<std::unique_ptr<Client>> New(Config cfg);

// The URL the service takes: the request line, host and date signed with the API secret, and
// the authorization, date and host in its query. A scheme other than "ws" becomes "wss".
std::string signedURL(std::string_view scheme, std::string_view host, std::string_view path,
                      std::string_view apiKey, std::string_view apiSecret, Time now);

}  // namespace qv::asr::xfyun
