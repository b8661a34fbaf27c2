#pragma once
// The qwen realtime voice: for every text a WebSocket session that configures the voice, sends
// and commits the text, then reads JSON events carrying base64 24 kHz PCM until the response
// is done, handing each chunk on as it arrives.
//
// One session of a client runs at a time (a gate of one slot; waiting gives way to the
// caller's cancellation), so calls from several threads take turns. Connecting and setting the
// session up have 3 s together; after that each message has 5 s (the time `emit` takes does not
// count). `emit` runs on the caller's thread; the budgets' timers run on the clock's timer
// thread and only cancel the blocked read or write.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/chan.h"
#include "internal/base/result.h"
#include "internal/core/speech.h"
#include "internal/net/websocket.h"
#include "internal/speech/contract/session.h"
#include "internal/tts/common/common.h"

namespace qv::tts::qwen {

struct Config {
  std::string APIKey;    // required
  std::string Voice;     // required
  std::string Endpoint;  // the realtime WebSocket URL; empty: the service's
  RedactFunc Redact;     // absent: the text as it is
  std::shared_ptr<core::UsageRecorder> Usage;
  // What an HTTP client gives the WebSocket dial (the dialer, extra authorities); absent: the
  // defaults.
  std::optional<net::DialOptions> HTTP;
  // Clock of the budgets; null means the real clock (tests pass a FakeClock).
  qv::Clock* Clock = nullptr;
};

// `Status` of a refused upgrade and `Kind`, with this service's texts.
using Error = ServiceError;

class Client final : public core::SpeechIdentity {
 public:
  Client(Config cfg, std::string endpoint);
  qv::Error Stream(const Context& ctx, std::string_view text, const speech::EmitFunc& emit);
  qv::Error Close() { return nullptr; }
  std::string SpeechProvider() const override { return "dashscope"; }
  std::string SpeechModel() const override { return "qwen3-tts-flash-realtime"; }
  const std::string& Endpoint() const { return endpoint_; }

  Duration startupTimeout = seconds(3);
  Duration idleTimeout = seconds(5);

 private:
  void record(const std::string& said, double characters);

  Config cfg_;
  std::string endpoint_;  // with the model query
  Chan<bool> gate_{1};    // holds a token while a session runs
  qv::Clock& clock_;
};

// Fails with "qwen tts: api key is required", "qwen tts: a voice is required", or the
// endpoint's failure from realtimeURL.
Result<std::unique_ptr<Client>> New(Config cfg);

using Synth = StreamSynth<Client>;

std::unique_ptr<Synth> NewSynth(std::shared_ptr<Client> client);

// The endpoint with the query key "model" set to `model` (other keys kept, keys sorted); the
// scheme must be ws or wss and the host present.
Result<std::string> realtimeURL(std::string_view endpoint, std::string_view model);

}  // namespace qv::tts::qwen
