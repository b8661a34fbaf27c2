#pragma once
// What the duplex pipeline reports about echo cancellation: the status the user interface shows
// and one diagnostic record per processed block.

#include <array>
#include <cstdint>
#include <string>

#include "internal/audio/pipeline/packet.h"

namespace qv::audio {

struct EchoStatus {
  uint64_t Generation = 0;
  uint64_t Version = 0;     // grows on every change
  uint64_t Epoch = 0;       // the alignment's restarts so far
  bool Enabled = false;     // echo cancellation active
  bool Recovering = false;  // rebuilt, and no block processed since
  std::string Notice;       // why cancellation is off or recovering; empty when nothing to say

  friend bool operator==(const EchoStatus&, const EchoStatus&) = default;
};

inline constexpr int maxDiagnosticSpans = 32;
inline constexpr int diagnosticRingCapacity = 4096;

struct Diagnostic {
  uint64_t Generation = 0;
  uint64_t Epoch = 0;
  uint64_t Sequence = 0;
  double From = 0;  // stream seconds
  double To = 0;
  int Count = 0;            // samples in the block (160)
  double RenderEnergy = 0;  // sums of squared samples
  double CaptureEnergy = 0;
  double ResidualEnergy = 0;                         // of the processor's output
  std::array<playSpan, maxDiagnosticSpans> Spans{};  // offsets 0..160 inside the block
  int SpanCount = 0;
  bool Valid = false;  // false when the block had more spans than the record holds
  std::string Reason;
  EchoStatus Status;
};

}  // namespace qv::audio
