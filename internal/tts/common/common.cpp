/*
 * Shared pieces for the speech providers: decoding 16-bit little-endian PCM from byte chunks, an
 * idle watchdog that cancels a request, retry classification, streaming raw PCM under limits,
 * service error texts, running one HTTP request, percent-escaping, line reading and usage
 * recording. SpeakOverHTTP arms the watchdog for the first byte and checks the status. It then
 * hands the body and the watchdog to a reader such as ReadServicePCM, which re-arms the watchdog
 * around each body read and emits the decoded samples.
 */
#include "internal/tts/common/common.h"

#include <cerrno>
#include <cstdint>
#include <utility>

#include "internal/base/random.h"

namespace qv::tts {

// A byte left over from an odd-length chunk is kept in carry_ and becomes the low byte of the next
// call's first sample. For example, {0x01} then {0x80} give no samples, then 0x8001 = -32767,
// which becomes about -0.99997.
std::vector<float> PCMDecoder::Append(std::string_view bytes) {
  std::vector<float> out;
  size_t total = bytes.size() + (hasCarry_ ? 1 : 0);
  out.reserve(total / 2);
  auto byteAt = [&](size_t i) -> uint8_t {
    // With a carry, index 0 is the carried byte and index i maps to bytes[i - 1].
    if (hasCarry_) return static_cast<uint8_t>(i == 0 ? carry_ : bytes[i - 1]);
    return static_cast<uint8_t>(bytes[i]);
  };
  size_t even = total - total % 2;
  for (size_t i = 0; i < even; i += 2) {
    auto v = static_cast<int16_t>(static_cast<uint16_t>(byteAt(i) | (byteAt(i + 1) << 8)));
    // Dividing by 32768 maps -32768 to -1.0 and 32767 to just under 1.0.
    out.push_back(static_cast<float>(v) / 32768.0f);
  }
  if (total % 2 == 1) {
    carry_ = static_cast<char>(byteAt(total - 1));
    hasCarry_ = true;
  } else {
    hasCarry_ = false;
  }
  return out;
}

Watchdog::Watchdog(Clock& clock, CancelFunc cancel)
    : clock_(clock), st_(std::make_shared<State>()) {
  st_->cancel = std::move(cancel);
}

void Watchdog::Arm(Duration d) {
  std::lock_guard lock(st_->mu);
  // Each Arm or Disarm raises the epoch, so a callback from an earlier timer that runs despite
  // Stop finds a newer epoch and does nothing.
  uint64_t epoch = ++st_->epoch;
  if (timer_) timer_->Stop();
  timer_ = clock_.AfterFunc(d, [st = st_, epoch] {
    CancelFunc cancel;
    {
      std::lock_guard lock(st->mu);
      if (st->epoch != epoch) return;  // replaced or disarmed meanwhile
      st->fired = true;
      cancel = st->cancel;
    }
    // cancel runs outside the lock. fired stays true, because neither Arm nor Disarm clears it.
    cancel();
  });
}

void Watchdog::Disarm() {
  std::lock_guard lock(st_->mu);
  ++st_->epoch;
  if (timer_) timer_->Stop();
}

bool Watchdog::Fired() const {
  std::lock_guard lock(st_->mu);
  return st_->fired;
}

bool StatusRetryable(int status, std::string_view kind) {
  // Retried cases are 429, any status of 500 or above, and the network, timeout and empty-audio
  // kinds. For example, 404, too-large and protocol are not retried.
  return status == 429 || status >= 500 || kind == "network" || kind == "timeout" ||
         kind == "empty-audio";
}

Error ReadRawPCM(const Context& caller, const Context& req, net::BodyReader& body,
                 Watchdog& watchdog, const RawPCMOptions& opts, const speech::EmitFunc& emit,
                 const FailFunc& fail) {
  auto lost = [&]() -> Error {
    if (opts.callerErrorWins && caller.Err()) return caller.Err();
    // A failed read counts as a timeout when the request context has ended or the watchdog fired,
    // and as a network failure otherwise.
    return fail(0, req.Err() || watchdog.Fired() ? "timeout" : "network");
  };
  std::string buf(opts.bufferBytes, '\0');
  PCMDecoder decoder;
  size_t total = 0;
  bool audio = false;
  for (bool first = true;; first = false) {
    if (opts.callerErrorWins && caller.Err()) return caller.Err();
    // The first read can skip arming so that the first-byte budget armed by SpeakOverHTTP still
    // applies. Every other read gets idleTimeout.
    if (!(first && opts.firstReadUnderStartBudget)) watchdog.Arm(opts.idleTimeout);
    auto got = body.Read(buf.data(), opts.bufferBytes);
    // Disarming right after the read keeps the time spent in emit from counting as idle.
    watchdog.Disarm();
    if (opts.callerErrorWins && caller.Err()) return caller.Err();
    if (!got) return lost();
    if (*got == 0) break;
    total += *got;
    // The size check comes before decoding, so nothing from the chunk that crosses maxBytes is
    // emitted.
    if (total > opts.maxBytes) return fail(0, "too-large");
    std::vector<float> samples = decoder.Append(std::string_view(buf.data(), *got));
    // A one-byte chunk only fills the carry and yields no samples.
    if (samples.empty()) continue;
    audio = true;
    if (Error err = emit(core::PCM{opts.rate, std::move(samples)})) return err;
  }
  if (opts.oddTailIsProtocol && decoder.HasCarry()) return fail(0, "protocol");
  if (!audio) return fail(0, "empty-audio");
  return nullptr;
}

std::string ServiceError::Text() const {
  // Checks run in order: credential statuses, then 404 and 429 where the provider's texts enable
  // them, then a provider code, then any other status, then the kind. For example, status 500 with
  // code 0 gives "<service>: HTTP 500".
  const std::string s(texts_->service);
  if (Status == 401 || Status == 403) return s + ": the provider refused the credential";
  if (Status == 404 && texts_->voice404) return s + ": no such voice on this account";
  if (Status == 429 && texts_->rateLimitText) return s + ": the provider is rate limiting";
  if (Code != 0) return s + ": the provider refused the request (" + std::to_string(Code) + ")";
  if (Status != 0) return s + ": HTTP " + std::to_string(Status);
  if (Kind == "empty-audio") return s + ": the provider sent no audio";
  if (Kind == "timeout") return s + ": the provider stalled";
  if (Kind == "too-large") return s + ": the answer was too large";
  if (Kind == "protocol") return s + ": " + std::string(texts_->protocolText);
  return s + ": request failed";
}

std::string ServiceError::Explain(const i18n::Messages&) const {
  if (Status == 401 || Status == 403) return std::string(texts_->credentialWhy);
  if (Status == 404 && texts_->voice404) return "这个音色不在该账户里。";
  if (Status == 429 && texts_->explainRateLimit) return std::string(core::WhyRateLimited);
  if (Status == 0 && Code == 0 && Kind == "timeout") return std::string(core::WhyNoAnswer);
  return "";
}

Error SpeakOverHTTP(const Context& ctx, net::Client& http, const net::Request& r, Clock& clock,
                    Duration firstByte, size_t errorBytes, const BodyFunc& read,
                    const FailFunc& fail) {
  // Every return runs the Cancel destructor, which ends req.
  auto [req, cancel] = WithCancel(ctx);
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } done{cancel};
  // The watchdog cancels req, not ctx, so a stall ends only this request.
  Watchdog watchdog(clock, cancel);
  watchdog.Arm(firstByte);
  auto res = http.Do(req, r);
  if (!res) return fail(0, req.Err() || watchdog.Fired() ? "timeout" : "network");
  net::BodyReader& body = *(*res)->Body;
  struct CloseBody {
    net::BodyReader& b;
    ~CloseBody() { b.Close(); }
  } closeBody{body};
  if ((*res)->Status != 200) {
    // At most errorBytes of an error body are read and then discarded.
    if (errorBytes > 0) (void)net::ReadAtMost(body, errorBytes);
    return fail((*res)->Status, "");
  }
  // The first-byte timer stays armed until the reader re-arms or disarms it.
  return read(req, body, watchdog);
}

Error ReadServicePCM(const Context& caller, const Context& req, net::BodyReader& body, Watchdog& w,
                     const speech::EmitFunc& emit, const FailFunc& fail) {
  RawPCMOptions opts;
  // Only this option differs from RawPCMOptions' defaults.
  opts.firstReadUnderStartBudget = true;
  return ReadRawPCM(caller, req, body, w, opts, emit, fail);
}

// Percent-encodes every byte outside the unreserved letters, digits and "-._~", with uppercase
// hex. For example, "a b/é" becomes "a%20b%2F%C3%A9".
std::string EscapeComponent(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

LineReader::Line LineReader::Next() {
  Line out;
  for (;;) {
    // scanned_ records how far pending_ has been searched, so bytes already searched are not
    // searched again after each read.
    size_t nl = pending_.find('\n', scanned_);
    if (nl != std::string::npos) {
      out.text = pending_.substr(0, nl + 1);
      pending_.erase(0, nl + 1);
      scanned_ = 0;
      // A whole line that arrived in one read can still exceed maxLine_, in which case it is
      // returned with its text and marked oversized.
      out.oversized = out.text.size() > maxLine_;
      return out;
    }
    scanned_ = pending_.size();
    if (pending_.size() > maxLine_) {
      // A line without a newline that is already too long comes back with empty text, and its
      // bytes stay in pending_.
      out.oversized = true;
      return out;
    }
    auto got = body_.Read(buf_.data(), buf_.size());
    if (!got || *got == 0) {
      // At the end of the body or on a read error, the unfinished tail comes back without a
      // newline and with end set. err is set only on failure.
      out.text = std::move(pending_);
      pending_.clear();
      scanned_ = 0;
      if (!got) out.err = got.error();
      out.end = true;
      return out;
    }
    pending_.append(buf_.data(), *got);
  }
}

void RecordChars(core::UsageRecorder* rec, std::string_view provider, std::string_view model,
                 double chars) {
  // A missing recorder makes recording a no-op.
  if (rec == nullptr) return;
  rec->RecordSpeech(core::SpeechUsage{std::string(core::SpeechUsageTTS), std::string(provider),
                                      std::string(model), chars});
}

}  // namespace qv::tts
