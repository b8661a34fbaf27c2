#include "internal/tts/common/common.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace qv::tts {

std::vector<float> PCMDecoder::Append(std::string_view bytes) {
  std::vector<float> out;
  size_t total = bytes.size() + (hasCarry_ ? 1 : 0);
  out.reserve(total / 2);
  auto byteAt = [&](size_t i) -> uint8_t {
    if (hasCarry_) return static_cast<uint8_t>(i == 0 ? carry_ : bytes[i - 1]);
    return static_cast<uint8_t>(bytes[i]);
  };
  size_t even = total - total % 2;
  for (size_t i = 0; i < even; i += 2) {
    auto v = static_cast<int16_t>(static_cast<uint16_t>(byteAt(i) | (byteAt(i + 1) << 8)));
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
  return status == 429 || status >= 500 || kind == "network" || kind == "timeout" ||
         kind == "empty-audio";
}

Error ReadRawPCM(const Context& caller, const Context& req, net::BodyReader& body,
                 Watchdog& watchdog, const RawPCMOptions& opts, const speech::EmitFunc& emit,
                 const FailFunc& fail) {
  auto lost = [&]() -> Error {
    if (opts.callerErrorWins && caller.Err()) return caller.Err();
    return fail(0, req.Err() || watchdog.Fired() ? "timeout" : "network");
  };
  std::string buf(opts.bufferBytes, '\0');
  PCMDecoder decoder;
  size_t total = 0;
  bool audio = false;
  for (bool first = true;; first = false) {
    if (opts.callerErrorWins && caller.Err()) return caller.Err();
    if (!(first && opts.firstReadUnderStartBudget)) watchdog.Arm(opts.idleTimeout);
    auto got = body.Read(buf.data(), opts.bufferBytes);
    watchdog.Disarm();
    if (opts.callerErrorWins && caller.Err()) return caller.Err();
    if (!got) return lost();
    if (*got == 0) break;
    total += *got;
    if (total > opts.maxBytes) return fail(0, "too-large");
    std::vector<float> samples = decoder.Append(std::string_view(buf.data(), *got));
    if (samples.empty()) continue;
    audio = true;
    if (Error err = emit(core::PCM{opts.rate, std::move(samples)})) return err;
  }
  if (opts.oddTailIsProtocol && decoder.HasCarry()) return fail(0, "protocol");
  if (!audio) return fail(0, "empty-audio");
  return nullptr;
}

std::string RandomHex(size_t n) {
  std::string raw(n, '\0');
  for (size_t got = 0; got < n;) {
    ssize_t r = ::getrandom(raw.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return "";
    got += static_cast<size_t>(r);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : raw) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

void RecordChars(core::UsageRecorder* rec, std::string_view provider, std::string_view model,
                 double chars) {
  if (rec == nullptr) return;
  rec->RecordSpeech(core::SpeechUsage{std::string(core::SpeechUsageTTS), std::string(provider),
                                      std::string(model), chars});
}

}  // namespace qv::tts
