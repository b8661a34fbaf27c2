#pragma once
// The doubao recogniser: one finished utterance over one WebSocket connection to the service's
// non-streaming endpoint (the configuration, then the audio in packets of 200 ms, then the
// final reply, which also carries the emotion the service heard); and the streaming sessions
// of live dictation (stream.h).
//
// The client holds no mutable state: every attempt owns its connection and runs on the
// caller's thread, so several utterances may be recognised at once. `Hotwords` is called from
// the recognising thread and must be safe to call from any thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/asr/doubao/errors.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/core/cloud.h"
#include "internal/net/websocket.h"

namespace qv::asr::doubao {

struct Config {
  std::string APIKey;
  std::function<std::vector<std::string>()> Hotwords;  // the vocabulary; may be absent
  std::string Endpoint;    // serves one-shot and streaming alike when set
  std::string ResourceID;  // empty: "volc.bigasr.sauc.duration"
  // What an HTTP client gives a WebSocket dial (the dialer, extra authorities); absent: the
  // WebSocket client's defaults.
  std::optional<net::DialOptions> HTTP;
  // Clock of the time limits; null means the real clock (tests pass a FakeClock).
  qv::Clock* Clock = nullptr;
};

// One recognition: the text and the emotion the service heard (a normalised label or empty,
// and its score in 0..1).
struct Answer {
  std::string Text;
  std::string Emotion;
  double Score = 0;
};

class Stream;

class Client {
 public:
  explicit Client(Config cfg);

  // One utterance, with at most one silent retry when the first attempt failed, retryably,
  // before any audio went out.
  Result<Answer> Recognize(const Context& ctx, const core::PCM& pcm);
  qv::Error Close() { return nullptr; }

  // A streaming session for one dictation (stream.h); never fails.
  std::unique_ptr<Stream> OpenStream(const Context& ctx);

  const std::string& OneShotEndpoint() const { return oneShot_; }
  const std::string& StreamEndpoint() const { return streaming_; }
  const std::string& ResourceID() const { return resourceID_; }

 private:
  struct Attempt {
    Result<Answer> answer;
    bool audioAttempted = false;
  };
  Attempt once(const Context& ctx, const core::PCM& pcm);

  Config cfg_;
  std::string apiKey_, oneShot_, streaming_, resourceID_;
  net::DialOptions dialBase_;
  qv::Clock* clock_;
};

// Fails with "doubao: api key is required" when the trimmed key is empty.
Result<std::unique_ptr<Client>> New(Config cfg);

// The client as the speech engine's cloud recogniser, with the names usage is recorded under.
class Recognizer final : public core::CloudASR, public core::SpeechIdentity {
 public:
  Recognizer(std::unique_ptr<Client> client, std::string label)
      : client_(std::move(client)), label_(std::move(label)) {}
  Result<core::Transcript> Recognize(const Context& ctx, const core::PCM& pcm) override;
  qv::Error Close() override { return nullptr; }
  std::string SpeechProvider() const override { return "doubao"; }
  // The resource as configured, or "doubao-asr-2.0-hourly" (the price list's name of the
  // default resource).
  std::string SpeechModel() const override { return label_; }
  std::unique_ptr<Stream> OpenStream(const Context& ctx);
  Client& client() { return *client_; }

 private:
  std::unique_ptr<Client> client_;
  std::string label_;
};

Result<std::unique_ptr<Recognizer>> NewRecognizer(Config cfg);

}  // namespace qv::asr::doubao
