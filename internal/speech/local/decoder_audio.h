#pragma once
// The local decoder's two records of recent capture: the capture clock, which maps positions on
// the decoder's sample line to capture times, and the onset ring, which keeps the newest audio
// for a segment's pre-roll and trailing audio.
//
// A position is a count of samples accepted since the decoder's last reset, as a signed 64-bit
// integer. Both records belong to the decoder's capture side (one thread at a time) and hold no
// lock.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "internal/audio/pipeline/frame.h"
#include "internal/base/clock.h"

namespace qv::speech {

// Frames that start further than this from the previous frame's end leave a gap.
inline constexpr Duration frameGapTolerance = std::chrono::milliseconds(2);
// How far back the clock keeps frames (60 s at 16 kHz).
inline constexpr int64_t clockHistorySamples = 960000;

struct captureSpan {
  int64_t lo = 0;  // first position of the frame
  int64_t hi = 0;  // one past its last
  Time start;
  Time end;
};

class captureClock {
 public:
  // Appends one accepted frame; true when it does not follow the previous one (a capture time
  // more than 2 ms off its end, or a sequence number that skips).
  bool add(const audio::Frame& frame);
  // The same for a frame given by its parts.
  bool add(Time startedAt, Time endedAt, int64_t samples, uint64_t sequence);
  // The capture time of a position: the start side looks in the frame that holds the sample at
  // `position`, the end side in the frame that ends at or after it. Nothing when no kept frame
  // covers it.
  std::optional<Time> at(int64_t position, bool endSide) const;
  void reset() { *this = captureClock(); }

  int64_t total = 0;  // the position after the last accepted sample

 private:
  std::deque<captureSpan> spans;
  Time lastEnd;  // zero: no frame yet
  bool any = false;
  uint64_t lastSequence = 0;
};

class audioRing {
 public:
  explicit audioRing(size_t size) : size(size) {}
  // Keeps the newest `size` samples; base moves on by what was dropped.
  void append(std::span<const float> samples);
  // Empties the ring at position p.
  void reset(int64_t p);
  // The position just past the newest sample.
  int64_t end() const { return base + static_cast<int64_t>(buf.size() - head); }
  // A copy of the held positions [from, to), which the caller has checked are held.
  std::vector<float> copy(int64_t from, int64_t to) const;

  int64_t base = 0;  // the position of the oldest held sample

 private:
  const size_t size;
  std::vector<float> buf;  // held samples from index head on
  size_t head = 0;
};

// Where an utterance the detector noticed late really began. The detector fires only after a
// stretch of confident speech, so short first words ("stop, stop, wait ...") are often left
// before its start although they are as loud as what follows and apart from it only by pauses
// shorter than its minimum silence. `before` is the audio right before the detector's start,
// `speech` the segment from it on. Walking back through `before` in 10 ms blocks, a block counts
// as speech when it is within 20 dB of the segment's own level (its 80th percentile over the
// first half second) and 10 dB above the quietest tenth of `before`; the walk ends at a pause of
// more than 0.3 s. Returns how many samples at the end of `before` belong to the utterance.
int64_t speechBefore(std::span<const float> before, std::span<const float> speech);

// The ring's samples in the 4,000 positions after `end` (0.25 s: the tail of the speech the
// guard should hear); nothing without a ring or when it holds none of them.
std::vector<float> trailingAfter(int64_t end, const audioRing* ring);

}  // namespace qv::speech
