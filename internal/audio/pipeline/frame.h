#pragma once
// The device's 10 ms capture frame: one aligned, echo-cancelled block of 16 kHz mono audio, or
// the failure frame that ends a failed stream run (only Generation and Err set).

#include <cstdint>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/core/speech.h"

namespace qv::audio {

struct Frame {
  uint64_t Sequence = 0;  // the block's slot on the alignment grid of the stream run, from 1
  uint64_t Epoch = 0;     // the alignment epoch the block belongs to
  Error Err;              // failure frames only
  uint64_t Generation = 0;
  uint64_t SegmentID = 0;  // 1 for captured frames
  Time StartedAt{};
  Time EndedAt{};
  core::PCM PCM;
  // False for the first frame after frames were dropped or the alignment restarted.
  bool Complete = false;
};

}  // namespace qv::audio
