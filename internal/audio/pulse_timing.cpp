/*
 * Converts stream byte positions to server time from the latest usable timing reply. Replies are
 * ignored until a fresh one arrives, and the result is NaN before then.
 */
#include "internal/audio/pulse_timing.h"

#include <cmath>

namespace qv::audio {

void serverTiming::reset(double bytesPerSecond) {
  *this = serverTiming{};
  bytesPerSecond_ = bytesPerSecond;
}

void serverTiming::update(const timingReply& reply, bool fresh) {
  if (fresh) freshSeen_ = true;
  if (!freshSeen_ || !reply.usable || !std::isfinite(reply.at) || !std::isfinite(reply.offset)) {
    return;
  }
  last_ = reply;
  have_ = bytesPerSecond_ > 0;
}

double serverTiming::timeOf(int64_t index) const {
  if (!have_) return std::nan("");
  // At 5.0, offset 0.1, 48000 bytes past last_.index, 192000 bytes/s: 5.35.
  return last_.at + last_.offset + static_cast<double>(index - last_.index) / bytesPerSecond_;
}

}  // namespace qv::audio
