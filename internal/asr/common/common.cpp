/*
 * Byte-level helpers for the cloud recognisers. put16 and put32 write little-endian bytes for both
 * PCM conversions and the WAV header. The two conversions differ in scale and in rounding.
 * ReadBounded caps reply bodies, and ServiceError turns a status and kind into text, retry advice
 * and a fixed reason. RecognizeOverHTTP chains them: check the audio, set a budget, build and send
 * the request, check the status, read the body bounded, then parse it, with every failure going
 * through fail.
 */
#include "internal/asr/common/common.h"

#include <algorithm>
#include <cmath>

#include "internal/base/strings.h"

namespace qv::asr {
namespace {

void put16(std::string* out, int v) {
  // Going through int16_t turns negatives into their two's-complement bits: -1 becomes 0xFFFF,
  // written FF FF.
  auto u = static_cast<uint16_t>(static_cast<int16_t>(v));
  out->push_back(static_cast<char>(u & 0xFF));
  out->push_back(static_cast<char>(u >> 8));
}

void put32(std::string* out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8)
    out->push_back(static_cast<char>((v >> shift) & 0xFF));
}

}  // namespace

std::string PCM16Truncated(const std::vector<float>& samples) {
  std::string out;
  out.reserve(samples.size() * 2);
  for (float x : samples) {
    int v;
    // These ordered comparisons are false for NaN, so NaN reaches its own branch. Example: 0.5
    // gives 16383.5, truncated to 16383; -1 maps to -32767, never -32768.
    if (x >= 1.0f) {
      v = 32767;
    } else if (x <= -1.0f) {
      v = -32767;
    } else if (std::isnan(x)) {
      v = 0;  // a broken sample is silence, not undefined behaviour
    } else {
      v = static_cast<int>(x * 32767.0f);
    }
    put16(&out, v);
  }
  return out;
}

std::string PCM16Rounded(const std::vector<float>& samples) {
  std::string out;
  out.reserve(samples.size() * 2);
  for (float x : samples) {
    // Example: 0.5 gives 16384; 1.0 gives 32768, clamped to 32767; -1.0 gives -32768.
    double v = std::isnan(x) ? 0.0 : std::round(static_cast<double>(x) * 32768.0);
    v = std::clamp(v, -32768.0, 32767.0);
    put16(&out, static_cast<int>(v));
  }
  return out;
}

std::string ResolveEndpoint(std::string_view configured, std::string_view fallback) {
  std::string_view ep = TrimSpace(configured);
  while (!ep.empty() && ep.back() == '/') ep.remove_suffix(1);
  return std::string(ep.empty() ? fallback : ep);
}

Duration CallBudget(size_t samples, Duration least, Duration most) {
  // samples / 32,000 s, in nanoseconds without overflow for any realistic count.
  auto half = Duration(static_cast<int64_t>(samples) * 31'250);
  return std::clamp(half, least, most);
}

std::string WAVFile(const std::string& pcm16, int rate) {
  std::string out;
  auto n = static_cast<uint32_t>(pcm16.size());
  out.reserve(44 + pcm16.size());
  out += "RIFF";
  // The RIFF size counts everything after the first 8 bytes: the other 36 header bytes plus the
  // data. The size is cut to 32 bits.
  put32(&out, n + 36);
  out += "WAVE";
  out += "fmt ";
  put32(&out, 16);
  put16(&out, 1);  // PCM
  put16(&out, 1);  // one channel
  put32(&out, static_cast<uint32_t>(rate));
  put32(&out, static_cast<uint32_t>(rate) * 2);
  put16(&out, 2);   // bytes per frame
  put16(&out, 16);  // bits per sample
  out += "data";
  put32(&out, n);
  out += pcm16;
  return out;
}

Result<Bounded> ReadBounded(net::BodyReader& body, size_t limit) {
  // Asking for one byte beyond the limit tells a body of exactly `limit` bytes from a longer one.
  auto got = net::ReadAtMost(body, limit + 1);
  if (!got) return got.error();
  Bounded b;
  b.over = got->size() > limit;
  if (b.over) got->resize(limit);
  b.body = std::move(*got);
  return b;
}

std::string ServiceError::Text() const {
  const std::string& s = service_;
  // A nonzero status decides the text before Kind is looked at. Status 0 with Kind "network" falls
  // through to "request failed".
  switch (Status) {
    case 0:
      break;
    case 401:
    case 403:
      return s + ": the provider refused the credential";
    case 429:
      return s + ": the provider is rate limiting";
    default:
      return s + ": HTTP " + std::to_string(Status);
  }
  if (Kind == "bad-audio") return s + ": audio must be 16 kHz mono and not empty";
  if (Kind == "timeout") return s + ": the provider did not answer in time";
  if (Kind == "too-large") return s + ": the answer was too large";
  if (Kind == "protocol") return s + ": unexpected reply";
  return s + ": request failed";
}

bool ServiceError::Retryable() const {
  // "network" and "timeout" are retryable whatever the status.
  return Status == 429 || Status >= 500 || Kind == "network" || Kind == "timeout";
}

std::string ServiceError::Explain(const i18n::Messages&) const {
  if (Status == 401 || Status == 403) return std::string(core::WhyKeyRefused);
  if (Status == 429) return std::string(core::WhyRateLimited);
  // The time-out reason needs status 0; every case not listed gives an empty string.
  if (Status == 0 && Kind == "timeout") return std::string(core::WhyNoAnswer);
  return "";
}

Result<core::Transcript> RecognizeOverHTTP(
    const Context& ctx, const core::PCM& pcm, net::Client& client, const FailFunc& fail,
    const std::function<Result<net::Request>(std::string pcm16)>& build,
    const std::function<Result<std::string>(std::string_view body)>& text) {
  // Checked before any budget or request exists, so bad audio sends nothing.
  if (pcm.Rate != 16000 || pcm.Samples.empty()) return fail(0, "bad-audio");
  auto [budget, cancel] = WithTimeout(ctx, CallBudget(pcm.Samples.size(), seconds(3), seconds(90)));
  // The destructor runs cancel on every return path, releasing the budget's timer.
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } done{cancel};
  auto req = build(PCM16Truncated(pcm.Samples));
  if (!req) return fail(0, "protocol");

  // budget.Err() being set means the budget ended, which is what separates "timeout" from
  // "network".
  auto lost = [&] { return fail(0, budget.Err() ? "timeout" : "network"); };
  auto res = client.Do(budget, *req);
  if (!res) return lost();
  net::BodyReader& body = *(*res)->Body;
  if ((*res)->Status != 200) {
    (void)net::ReadAtMost(body, 4096);
    body.Close();
    return fail((*res)->Status, "");
  }
  // 4 << 20 is 4,194,304 bytes.
  constexpr size_t maxResponseBytes = 4 << 20;
  auto got = ReadBounded(body, maxResponseBytes);
  body.Close();
  if (!got) return lost();
  if (got->over) return fail(0, "too-large");
  auto t = text(got->body);
  if (!t) return fail(0, "protocol");
  // Only the text is filled in; the second field is left empty.
  return core::Transcript{std::string(TrimSpace(*t)), {}};
}

}  // namespace qv::asr
