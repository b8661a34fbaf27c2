/*
 * Dates any byte of this run from the latest usable reply past the start index: the reply's time
 * plus its offset, then bytes counted at the nominal rate.
 */
#include "internal/audio/stream/pulse_timing.h"

#include <cmath>

namespace qv::audio {

void serverTiming::reset(double bytesPerSecond, int64_t startIndex) {
  *this = serverTiming{};
  bytesPerSecond_ = bytesPerSecond;
  startIndex_ = startIndex;
}

void serverTiming::update(const timingReply& reply) {
  if (!reply.usable || reply.index <= startIndex_ || !std::isfinite(reply.at) ||
      !std::isfinite(reply.offset)) {
    return;
  }
  last_ = reply;
  // Without a positive byte rate, ready() stays false and timeOf gives NaN.
  have_ = bytesPerSecond_ > 0;
}

double serverTiming::timeOf(int64_t index) const {
  if (!have_) return std::nan("");
  return last_.at + last_.offset + static_cast<double>(index - last_.index) / bytesPerSecond_;
}

}  // namespace qv::audio
