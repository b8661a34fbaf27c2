// The diagnostics ring of the duplex pipeline.

#include <algorithm>
#include <utility>

#include "internal/audio/pipeline/pipeline.h"

namespace qv::audio {

Diagnostic& diagnosticRing::push() {
  if (count_ == slots_.size()) {
    // Overwrite the oldest: the tail slot is the head slot.
    Diagnostic& slot = slots_[head_];
    head_ = (head_ + 1) % slots_.size();
    ++lost_;
    return slot;
  }
  Diagnostic& slot = slots_[(head_ + count_) % slots_.size()];
  ++count_;
  return slot;
}

std::pair<int, uint64_t> diagnosticRing::read(std::span<Diagnostic> dst) {
  const std::size_t n = std::min(dst.size(), count_);
  for (std::size_t i = 0; i < n; ++i) {
    dst[i] = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
  }
  count_ -= n;
  const uint64_t lost = lost_;
  lost_ = 0;
  return {static_cast<int>(n), lost};
}

}  // namespace qv::audio
