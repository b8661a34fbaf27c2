#pragma once
// The cloud decoder's audio window: the most recent captured audio as a list of timed frames, so
// that a segment the local decoder has cut can be taken out again by its start and end times and
// sent to a cloud recogniser.
//
// Frames that follow each other within half a sample are joined exactly; a frame that goes back
// in time is refused; audio older than the keep span is forgotten; a segment is handed out only
// when the frames cover it without a gap, to within one sample.
//
// Threads: the capture thread appends (through the cloud decoder's Accept) while the decoder's
// pump thread or the capture thread cuts; one lock makes each operation atomic, and `cut` returns
// a copy, never a view into the window.

#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/audio/pipeline/frame.h"
#include "internal/base/clock.h"
#include "internal/core/speech.h"

namespace qv::speech {

// How far back the cloud decoder's window reaches.
inline constexpr Duration cloudWindowKeep = std::chrono::seconds(35);

// One kept frame with a private copy of its samples.
struct windowFrame {
  Time at;   // start (possibly snapped to the previous frame's end)
  Time end;  // at + samples / rate, in whole nanoseconds
  int rate = 0;
  std::vector<float> samples;
};

class cloudBuffer {
 public:
  // `keep` of 0 or less keeps everything.
  explicit cloudBuffer(Duration keep) : keep(keep) {}

  void append(const audio::Frame& frame);
  void reset();
  // The samples from `start` to `end`; nothing when the frames do not cover that stretch without
  // a gap or an overlap, to within one sample.
  std::optional<core::PCM> cut(Time start, Time end);

 private:
  std::mutex mu;
  const Duration keep;
  std::deque<windowFrame> frames;  // guarded by mu: in time order
};

// Whether [start, end) is covered by audio from `firstAt` to `lastEnd` at `rate` with less than one
// sample left uncovered at the two ends together.
bool coversToWithinOneSample(Time start, Time end, Time firstAt, Time lastEnd, int rate);

}  // namespace qv::speech
