#pragma once
// The doubao voice: text in, 44.1 kHz PCM pieces out while the answer streams in.
//
// `Stream` cuts the text into pieces of at most 1,000 bytes at sentence ends and speaks each in
// one HTTP request whose answer is a stream of JSON lines carrying base64 PCM, until the
// completion code. The first piece holds its audio back until 200 ms are there (or the piece is
// complete), so playback does not start with a fragment; everything after is handed on at once.
// A watchdog allows 3 s until the first line and 5 s between lines; the time `emit` takes does
// not count. Usage is recorded per piece before its request, whatever the outcome.
//
// Several `Stream` calls may run at once from any threads; only the voice is shared (read
// under `voiceMu` for each request, replaced under it by `SetVoice`). `emit` runs on the
// caller's thread; the watchdog's timers run on the clock's timer thread and only cancel the
// request.

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/core/cloud.h"
#include "internal/core/usage.h"
#include "internal/i18n/messages.h"
#include "internal/net/http.h"
#include "internal/speech/contract/session.h"
#include "internal/tts/common/common.h"

namespace qv::tts::doubao {

struct Config {
  std::string APIKey;    // required
  std::string Voice;     // empty: "zh_female_vv_uranus_bigtts"
  std::string Endpoint;  // the full synthesis URL; empty: the service's
  RedactFunc Redact;     // absent: the text as it is
  std::shared_ptr<core::UsageRecorder> Usage;
  // Null: a client of the package's own that hands redirects back instead of following them.
  std::shared_ptr<net::Client> HTTP;
  // Clock of the watchdog; null means the real clock (tests pass a FakeClock).
  qv::Clock* Clock = nullptr;
};

// The failure of a request: the HTTP status (0 when none), the service's code (0 when none),
// its message (sanitised), whether the watchdog ended it, whether a piece brought no audio.
struct ErrorFields {
  int HTTP = 0;
  int64_t Code = 0;
  std::string Message;
  bool Timeout = false;
  bool NoAudio = false;
  bool retryable = false;
};

class Error final : public core::CloudError, public ErrorFields {
 public:
  explicit Error(ErrorFields f) : ErrorFields(std::move(f)) {}
  std::string Text() const override;
  bool Retryable() const override { return retryable; }
  // The service's fixed Chinese reason, whatever the catalog.
  std::string Explain(const i18n::Messages& m) const override;
};

class Client final : public core::SpeechIdentity {
 public:
  explicit Client(Config cfg);
  // Fails with "doubao: voice is required" for a blank voice.
  qv::Error SetVoice(std::string_view voice);
  std::string Voice() const;
  qv::Error Stream(const Context& ctx, std::string_view text, const speech::EmitFunc& emit);
  // Nothing to release: idle connections close on their own; the client stays usable.
  qv::Error Close() { return nullptr; }
  std::string SpeechProvider() const override { return "doubao"; }
  std::string SpeechModel() const override { return "seed-tts-2.0"; }

  Duration firstByteTimeout = seconds(3);
  Duration idleTimeout = seconds(5);
  Duration startBuffer = milliseconds(200);

 private:
  qv::Error streamOnce(const Context& ctx, const std::string& piece, bool first,
                       const speech::EmitFunc& emit);

  std::string apiKey_;
  mutable std::shared_mutex voiceMu_;
  std::string voice_;  // guarded by voiceMu_
  std::string endpoint_;
  RedactFunc redact_;
  std::shared_ptr<core::UsageRecorder> usage_;
  std::shared_ptr<net::Client> http_;
  qv::Clock& clock_;
};

// Fails with "doubao: api key is required" for a blank key.
Result<std::unique_ptr<Client>> New(Config cfg);

using Synth = StreamSynth<Client>;

std::unique_ptr<Synth> NewSynth(std::shared_ptr<Client> client);

// The pieces of `text` of at most `limit` bytes: cut after the last sentence end within the
// limit, else at the last character start within it; a blank rest is dropped.
std::vector<std::string> splitText(std::string_view text, size_t limit);
// The offset just after the last sentence end ("。！？；.!?;" or a newline) that begins
// within `limit` bytes, when it also ends within them; else 0.
size_t boundaryCut(std::string_view text, size_t limit);
// Control characters removed, spaces trimmed, at most 200 bytes cut at a character start.
std::string sanitize(std::string_view text);

}  // namespace qv::tts::doubao
