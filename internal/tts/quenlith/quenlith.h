#pragma once
// The voice of the maker's own speech service: text in, 24 kHz PCM pieces out while the answer
// streams in, billed to the user's account and authorised by the account's session token.
//
// `Synth::Generate` cuts the text into segments (one per non-empty line, lines of more than
// 600 characters in pieces of 600) and speaks each in one request, in order; `Client::Stream`
// speaks a whole text in one request. A client lets one request run at a time (a gate of one
// slot; waiting gives way to the caller's cancellation), so concurrent calls from any threads
// take turns. `emit` runs on the caller's thread; the stall timers run on the clock's timer
// thread and only cancel the request. `Token`, `Redact` and `OnUnauthorized` must be safe to
// call from any thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/core/cloud.h"
#include "internal/core/usage.h"
#include "internal/i18n/messages.h"
#include "internal/net/http.h"
#include "internal/speech/contract/session.h"

namespace qv::tts::quenlith {

using RedactFunc = std::function<std::string(std::string_view)>;

struct Config {
  std::string BaseURL;                 // empty: the maker's cloud API
  std::function<std::string()> Token;  // the current session token; required
  std::string Voice;                   // required
  RedactFunc Redact;                   // absent: the text as it is
  std::shared_ptr<core::UsageRecorder> Usage;
  std::shared_ptr<net::Client> HTTP;  // null: the outbound client
  std::function<void()> OnUnauthorized;
  // Clock of the stall limits; null means the real clock (tests pass a FakeClock).
  qv::Clock* Clock = nullptr;
};

// The failure of a request. `Status` is the HTTP status the service answered with (0 when
// none); `Kind` says what went wrong otherwise: "network", "timeout", "too-large",
// "empty-audio", "protocol".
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

class Client final : public core::SpeechIdentity {
 public:
  explicit Client(Config cfg);
  // Redacts the whole text and speaks it in one request.
  qv::Error Stream(const Context& ctx, std::string_view text, const speech::EmitFunc& emit);
  qv::Error Close() { return nullptr; }
  std::string SpeechProvider() const override { return "quenlith"; }
  std::string SpeechModel() const override { return "qwen3-tts-flash"; }

  // One request for an already redacted segment.
  qv::Error stream(const Context& ctx, const std::string& segment, const speech::EmitFunc& emit);
  const RedactFunc& redact() const { return cfg_.Redact; }

  Duration startupTimeout = seconds(5);  // until the response headers
  Duration idleTimeout = seconds(5);     // for each body read

 private:
  Config cfg_;
  std::string endpoint_;
  Chan<bool> gate_{1};  // holds a token while a request runs
  qv::Clock& clock_;
};

// Fails with "quenlith tts: a token source is required", then "quenlith tts: a voice is
// required".
Result<std::unique_ptr<Client>> New(Config cfg);

class Synth final : public speech::Synthesizer {
 public:
  explicit Synth(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  // Fails with "quenlith tts: emit is required" without `emit`.
  qv::Error Generate(const Context& ctx, std::string_view text,
                     const speech::EmitFunc& emit) override;
  qv::Error Close() override { return client_->Close(); }

 private:
  std::shared_ptr<Client> client_;
};

std::unique_ptr<Synth> NewSynth(std::shared_ptr<Client> client);

// Code points, where each one of the Han script counts two.
size_t billedChars(std::string_view text);

// The segments of one text: each non-empty line, trimmed, redacted and trimmed again; a line
// of more than 600 code points cut into pieces of 600, the last taking the rest.
std::vector<std::string> segments(std::string_view text, const RedactFunc& redact);

}  // namespace qv::tts::quenlith
