#pragma once
// What the cloud recogniser packages share: the conversion of float samples to the signed
// 16-bit little-endian bytes every service takes, the time budget of one call, the WAV
// container and the bounded reading of a reply. Pure functions, any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/core/cloud.h"
#include "internal/i18n/messages.h"
#include "internal/net/http.h"

namespace qv::asr {

// Samples as signed 16-bit little-endian bytes, truncating: x >= 1 gives 32767, x <= -1 gives
// -32767, any other x gives x * 32767 in single precision, truncated toward zero.
std::string PCM16Truncated(const std::vector<float>& samples);

// Samples as signed 16-bit little-endian bytes, rounding: v = x * 32768 in double precision,
// rounded to the nearest integer with halves away from zero, then clamped to -32768..32767.
std::string PCM16Rounded(const std::vector<float>& samples);

// A configured endpoint trimmed of white space and of trailing "/"; `fallback` when empty.
std::string ResolveEndpoint(std::string_view configured, std::string_view fallback);

// Half the audio's duration (samples / 32,000 seconds at 16 kHz), clamped to [least, most].
Duration CallBudget(size_t samples, Duration least, Duration most);

// A WAV file of 16-bit mono samples (`pcm16`, little-endian) at `rate` Hz: the 44-byte header
// and the samples.
std::string WAVFile(const std::string& pcm16, int rate);

// What reading a reply body to a limit found.
struct Bounded {
  std::string body;   // at most `limit` bytes
  bool over = false;  // the body went on past `limit`
};

// Reads at most `limit` bytes of `body` and whether more followed (it reads limit + 1).
Result<Bounded> ReadBounded(net::BodyReader& body, size_t limit);

// The failure of a call to an outside recognition service answering over HTTP or WebSocket
// ("openai asr", "deepgram asr", "dashscope asr"): `Status` is the HTTP status the service
// answered with (0 when none); `Kind` says what went wrong otherwise: "bad-audio", "network",
// "timeout", "protocol", "too-large".
class ServiceError : public core::CloudError {
 public:
  ServiceError(std::string service, int status, std::string kind)
      : Status(status), Kind(std::move(kind)), service_(std::move(service)) {}
  std::string Text() const override;
  // A status of 429 or 500 and above, a network failure or a time-out.
  bool Retryable() const override;
  // The service's fixed Chinese reason, whatever the catalog.
  std::string Explain(const i18n::Messages& m) const override;

  int Status;
  std::string Kind;

 private:
  std::string service_;  // "openai asr"
};

// Makes the package's error from a status (0: none) and a kind.
using FailFunc = std::function<qv::Error(int status, std::string kind)>;

// One call of an outside recogniser that takes one HTTP request per utterance:
//  1. audio other than 16 kHz, or without samples, gives fail(0, "bad-audio"), nothing sent;
//  2. the call runs under a budget of half the audio's duration, 3 s to 90 s;
//  3. `build` makes the request from the samples (truncated to 16 bits); an error there is
//     fail(0, "protocol");
//  4. no answer, or a body that cannot be read, gives fail(0, "timeout") once the budget has
//     ended and fail(0, "network") before; a status other than 200 has at most 4,096 bytes of
//     its body read and dropped and gives fail(status, ""); a 200 body over 4 MiB gives
//     fail(0, "too-large");
//  5. `text` reads the text from the body; an error there is fail(0, "protocol").
// The text comes back trimmed.
Result<core::Transcript> RecognizeOverHTTP(
    const Context& ctx, const core::PCM& pcm, net::Client& client, const FailFunc& fail,
    const std::function<Result<net::Request>(std::string pcm16)>& build,
    const std::function<Result<std::string>(std::string_view body)>& text);

}  // namespace qv::asr
