#pragma once
// What the cloud voice packages share: the decoding of the signed 16-bit little-endian mono
// samples every service answers with, the stall watchdog of a request, the failure record of
// the services that report a status and a kind, and the loop that reads a raw PCM body.
//
// A voice's `Generate`/`Stream` runs on the caller's thread and calls `emit` on it; the
// watchdog's timer runs on the clock's timer thread and only cancels the request's context.
// Nothing here keeps state between requests.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/random.h"
#include "internal/core/cloud.h"
#include "internal/core/usage.h"
#include "internal/i18n/messages.h"
#include "internal/net/http.h"
#include "internal/speech/contract/session.h"

namespace qv::tts {

using RedactFunc = std::function<std::string(std::string_view)>;

// The settings of an outside voice service that takes a key and a voice.
struct ServiceConfig {
  std::string APIKey;    // required
  std::string Voice;     // required
  std::string Endpoint;  // the base URL; empty: the service's
  RedactFunc Redact;     // absent: the text as it is
  std::shared_ptr<core::UsageRecorder> Usage;
  std::shared_ptr<net::Client> HTTP;  // null: the outbound client
  // Clock of the stall limits; null means the real clock (tests pass a FakeClock).
  qv::Clock* Clock = nullptr;
};

// Byte pairs (low byte first) into float samples (value / 32,768), carrying an odd last byte
// in front of the next chunk of the same answer.
class PCMDecoder {
 public:
  // The samples of the bytes so far that make whole pairs.
  std::vector<float> Append(std::string_view bytes);
  bool HasCarry() const { return hasCarry_; }

 private:
  char carry_ = 0;
  bool hasCarry_ = false;
};

// One request's stall limit: a timer that cancels the request when it fires. Every Arm and
// Disarm advances an epoch under the lock, and a timer fires only while its own epoch is the
// current one, so a budget that was replaced a moment too late never cuts off fresh progress.
class Watchdog {
 public:
  Watchdog(Clock& clock, CancelFunc cancel);
  ~Watchdog() { Disarm(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Replaces any running budget with `d` from now.
  void Arm(Duration d);
  void Disarm();
  // The watchdog cancelled the request.
  bool Fired() const;

 private:
  // Shared with the timer callbacks, which may run after the watchdog is gone.
  struct State {
    std::mutex mu;
    uint64_t epoch = 0;  // guarded by mu
    bool fired = false;  // guarded by mu
    CancelFunc cancel;
  };
  Clock& clock_;
  std::shared_ptr<State> st_;
  std::unique_ptr<Timer> timer_;  // guarded by st_->mu
};

// Whether a voice service's failure with an HTTP `status` (0 when none) or a `kind`
// ("network", "timeout", "too-large", "empty-audio", "protocol") may pass if made again:
// statuses 429 and 500 and above, and the kinds "network", "timeout" and "empty-audio".
bool StatusRetryable(int status, std::string_view kind);

// How a service's failures read: the texts and explanations of the outside voice services
// differ only in these points.
struct ServiceTexts {
  std::string_view service;        // "openai tts"
  bool rateLimitText = true;       // 429 has its own text (else the plain HTTP text)
  bool voice404 = false;           // 404 means the voice is not on the account
  std::string_view protocolText;   // the text of "protocol"
  std::string_view credentialWhy;  // the explanation of 401 and 403
  bool explainRateLimit = true;    // 429 is explained
};

// The failure of an outside voice service: `Status` is the HTTP status (0 when none), `Code`
// the service's own refusal code (0 when none), `Kind` what went wrong otherwise.
class ServiceError : public core::CloudError {
 public:
  ServiceError(const ServiceTexts* texts, int status, int64_t code, std::string kind)
      : Status(status), Code(code), Kind(std::move(kind)), texts_(texts) {}
  std::string Text() const override;
  // As StatusRetryable; a refusal by service code is not retryable.
  bool Retryable() const override { return Code == 0 && StatusRetryable(Status, Kind); }
  // The service's fixed Chinese reason, whatever the catalog.
  std::string Explain(const i18n::Messages& m) const override;

  int Status;
  int64_t Code;
  std::string Kind;

 private:
  const ServiceTexts* texts_;  // static
};

// Makes the package's error from a status (0: none) and a kind.
using FailFunc = std::function<Error(int status, std::string kind)>;

// How ReadRawPCM reads one answer body.
struct RawPCMOptions {
  int rate = 24000;
  size_t bufferBytes = 8192;
  size_t maxBytes = 4 << 20;  // a total above this fails with "too-large"
  Duration idleTimeout = seconds(5);
  // The first read still runs under the budget armed before the request was sent.
  bool firstReadUnderStartBudget = false;
  // An odd byte left at the end fails with "protocol" (else it is dropped).
  bool oddTailIsProtocol = false;
  // The caller's cancellation comes back as the context's own error (else as "timeout").
  bool callerErrorWins = false;
};

// Reads a body of raw PCM and hands each even-sized piece to `emit` at once, while the body
// arrives. The watchdog is armed with the idle budget before each read and disarmed after it,
// so the time `emit` takes (playback back-pressure) never counts as a stall. An `emit` error is
// returned unchanged. The end of the body without audio is "empty-audio"; a failed read is
// "timeout" once `req` is done (the watchdog fired or the caller ended), "network" before.
Error ReadRawPCM(const Context& caller, const Context& req, net::BodyReader& body,
                 Watchdog& watchdog, const RawPCMOptions& opts, const speech::EmitFunc& emit,
                 const FailFunc& fail);

// Reads a 200 answer's body under the request's context and watchdog.
using BodyFunc = std::function<Error(const Context& req, net::BodyReader& body, Watchdog& w)>;

// One request of a service that answers over HTTP:
//  1. a context derived from `ctx`, cancelled by the watchdog after `firstByte` (the budget runs
//     on until `read` replaces it, so it covers the first body bytes too);
//  2. a failed send is fail(0, "timeout") once the derived context is done (the watchdog fired
//     or the caller ended), fail(0, "network") before;
//  3. a status other than 200 has at most `errorBytes` of its body read and dropped and gives
//     fail(status, "");
//  4. a 200 body goes to `read`, whose result is returned.
Error SpeakOverHTTP(const Context& ctx, net::Client& http, const net::Request& r, Clock& clock,
                    Duration firstByte, size_t errorBytes, const BodyFunc& read,
                    const FailFunc& fail);

// A 200 body of raw 24 kHz PCM, read as the outside services send it: the first read still
// under the first-byte budget, 5 s for each later read, 8 KiB steps, at most 4 MiB, an odd
// byte at the end dropped; the caller's cancellation reads as "timeout".
Error ReadServicePCM(const Context& caller, const Context& req, net::BodyReader& body, Watchdog& w,
                     const speech::EmitFunc& emit, const FailFunc& fail);

// `s` with every byte but the unreserved ones (letters, digits, "-", ".", "_", "~") written as
// %XX, fit for one path segment or one query value.
std::string EscapeComponent(std::string_view s);

// Reads an answer body line by line through a buffer of `bufferBytes`; a line may end at the
// end of the body without "\n". A line longer than `maxLine` is refused as soon as more than
// that is held, so a runaway line never fills memory.
class LineReader {
 public:
  LineReader(net::BodyReader& body, size_t bufferBytes, size_t maxLine)
      : body_(body), buf_(bufferBytes, '\0'), maxLine_(maxLine) {}

  struct Line {
    std::string text;        // with its "\n", if it had one
    bool oversized = false;  // longer than maxLine; nothing more can be read
    Error err;               // the read failed after `text`
    bool end = false;        // the body ended (or failed) after `text`
  };
  Line Next();

 private:
  net::BodyReader& body_;
  std::string buf_;
  size_t maxLine_;
  std::string pending_;
  size_t scanned_ = 0;  // no "\n" before this offset of pending_
};

// The Synthesizer over a client whose `Stream` speaks a whole text: `Generate` without `emit`
// fails with `emitRequired` ("doubao: emit is required"), anything else goes to `Stream`.
template <class Client>
class StreamSynth final : public speech::Synthesizer {
 public:
  StreamSynth(std::shared_ptr<Client> client, std::string_view emitRequired)
      : client_(std::move(client)), emitRequired_(emitRequired) {}
  Error Generate(const Context& ctx, std::string_view text, const speech::EmitFunc& emit) override {
    if (!emit) return New(std::string(emitRequired_));
    return client_->Stream(ctx, text, emit);
  }
  Error Close() override { return client_->Close(); }

 private:
  std::shared_ptr<Client> client_;
  std::string_view emitRequired_;  // static text
};

// Records one use of `chars` characters with `rec`, when there is a recorder.
void RecordChars(core::UsageRecorder* rec, std::string_view provider, std::string_view model,
                 double chars);

}  // namespace qv::tts
