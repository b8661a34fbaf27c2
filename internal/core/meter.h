#pragma once
// Meter: the microphone input level, shared between the speech input (the one writer) and the
// voice visual and desktop (any number of readers) without a lock.
//
// The level is a 32-bit float kept in one atomic 32-bit word; each operation is a single atomic
// store or load, so it is safe from any thread, including the audio path. Levels are independent
// readings, so no ordering with other memory is needed.

#include <atomic>
#include <bit>
#include <cstdint>

namespace qv::core {

class Meter {
 public:
  Meter() = default;
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;

  // Stores `v` clamped to 0..1; NaN and anything below 0 (negative zero included) store 0.
  void Set(float v) {
    if (!(v > 0)) {
      v = 0;
    } else if (v > 1) {
      v = 1;
    }
    bits_.store(std::bit_cast<uint32_t>(v), std::memory_order_relaxed);
  }
  // The stored level; 0 for a new meter.
  float Get() const { return std::bit_cast<float>(bits_.load(std::memory_order_relaxed)); }
  void Zero() { bits_.store(std::bit_cast<uint32_t>(0.0f), std::memory_order_relaxed); }

 private:
  static_assert(sizeof(float) == sizeof(uint32_t));
  std::atomic<uint32_t> bits_{0};  // the bits of the float level
};

}  // namespace qv::core
