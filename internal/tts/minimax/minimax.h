#pragma once
// The minimax voice: the whole text in one HTTP request that asks for a streamed answer, read
// as server-sent "data:" lines whose JSON carries hex PCM at 32 kHz, handed on line by line.
// The first line must come within 3 s of the request and no more than 5 s may pass between
// lines (the time `emit` takes does not count). The service may refuse a request with a code
// inside a successful answer. Keeps no state between requests: any number of calls may run at
// once from any threads; `emit` runs on the caller's thread.

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/core/speech.h"
#include "internal/speech/contract/session.h"
#include "internal/tts/common/common.h"

namespace qv::tts::minimax {

struct Config {
  std::string APIKey;    // required
  std::string GroupID;   // required
  std::string Voice;     // required
  std::string Endpoint;  // the base URL; empty: the service's
  RedactFunc Redact;     // absent: the text as it is
  std::shared_ptr<core::UsageRecorder> Usage;
  std::shared_ptr<net::Client> HTTP;  // null: the outbound client
  // Clock of the stall limits; null means the real clock (tests pass a FakeClock).
  qv::Clock* Clock = nullptr;
};

// `Status`, `Code` (the service's refusal) and `Kind`, with this service's texts.
using Error = ServiceError;

class Client final : public core::SpeechIdentity {
 public:
  explicit Client(Config cfg);
  qv::Error Stream(const Context& ctx, std::string_view text, const speech::EmitFunc& emit);
  qv::Error Close() { return nullptr; }
  std::string SpeechProvider() const override { return "minimax"; }
  std::string SpeechModel() const override { return "speech-02-hd"; }

  Duration firstByteTimeout = seconds(3);
  Duration idleTimeout = seconds(5);

 private:
  Config cfg_;
  qv::Clock& clock_;
};

// Fails with "minimax tts: api key and group id are required", then "minimax tts: a voice is
// required".
Result<std::unique_ptr<Client>> New(Config cfg);

using Synth = StreamSynth<Client>;

std::unique_ptr<Synth> NewSynth(std::shared_ptr<Client> client);

}  // namespace qv::tts::minimax
