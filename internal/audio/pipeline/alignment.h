#pragma once
// Capture and playback alignment: turns the duplex packets of one stream generation into
// aligned 10 ms blocks on one 16 kHz grid, so that the echo canceller sees, for every block of
// microphone audio, the loudspeaker audio that sounded at the same instants.
//
// Each side (capture, render) has a `sideClock` that estimates the device's true rate from the
// packets' frame numbers and stream times, keeps the mono samples the grid still needs and maps
// stream times to fractional device frames. The `timeline` walks the grid block by block,
// resamples both sides by linear interpolation, waits for the slower side (render that runs
// ahead of the capture, the playout's lead, waits up to maxRenderLead) and reports faults as
// `timelineFault` values: recoverable ones call for `Restart` (and a fresh echo processor),
// fatal ones end capture. A fault leaves the timeline as it was; the caller decides.
//
// Threads: not safe for concurrent use. The duplex pipeline owns one timeline per stream
// generation and calls it under its own lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/audio/pipeline/packet.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace qv::audio {

struct timelineConfig {
  double RateWindow = 0;             // seconds of anchors the rate fit looks at
  double TimestampTolerance = 0;     // seconds a chunk may be early or late
  double WaitLimit = 0;              // seconds a side may be missing before a fault
  double MaxRateDeviation = 0;       // fraction of the nominal rate the true rate may differ by
  double MaxRatioSlewPerSecond = 0;  // fraction of the nominal rate the estimate moves per second
  // Seconds by which each block's render runs ahead of its capture: block [from, to) carries the
  // render that sounded over [from + RenderLead, to + RenderLead). The canceller only learns an
  // echo that arrives a little after its render; lined up to the sample, it removes a fraction.
  double RenderLead = 0;
};

// The longest the render may run ahead of the newest capture (the playout's lead) before it
// counts against the grid limit, seconds.
inline constexpr double maxRenderLead = 2.0;
inline constexpr int timelineRate = 16000;  // grid samples per second
inline constexpr int timelineBlock = 160;   // grid samples per block (10 ms)
inline constexpr int maxCallbackFrames = 8192;

// A fault of the timeline; its text is the reason. Recoverable faults ask for a restart.
class timelineFault final : public ErrorValue {
 public:
  timelineFault(bool fatal, std::string reason) : Fatal(fatal), Reason(std::move(reason)) {}
  std::string Text() const override { return Reason; }

  bool Fatal;
  std::string Reason;
};

struct clockAnchor {
  uint64_t sample = 0;  // device frame number of a chunk's first frame
  double at = 0;        // its stream time, seconds
};

// One side's clock and the mono samples the grid still needs.
class sideClock {
 public:
  explicit sideClock(std::string name) : name(std::move(name)) {}

  // Forgets everything but the name.
  void reset();
  // Takes a validated, non-empty chunk. The only failure is the fatal rate-deviation fault.
  Error accept(const timedChunk& chunk, const timelineConfig& cfg);
  // The fractional device frame sounding at stream time t.
  double positionAt(double t) const;
  // The stream time at which device frame n sounded.
  double timeAt(int64_t n) const;
  // Whether the samples around stream time t are here.
  bool canFill(double t) const;
  // The interpolated sample at stream time t (edge samples outside what is held).
  float sampleAt(double t) const;
  // Drops the samples before device frame keep.
  void trimTo(int64_t keep);

  std::string name;
  bool hasData = false;
  double nominal = 0;  // Hz: the chunk rate when data first arrived
  double est = 0;      // Hz: the estimated true rate
  double prevAt = 0;
  uint64_t anchorSample = 0;  // first frame number of the latest chunk
  double anchorTime = 0;      // stream time of the latest chunk
  uint64_t lastFrames = 0;    // frames in the latest chunk
  double firstAt = 0;         // time of the first chunk since the last reset
  std::vector<float> mono;    // mono samples still needed
  uint64_t monoStart = 0;     // device frame number of mono[0]

 private:
  bool fitRate(double& fitted, double& span) const;

  std::vector<clockAnchor> anchors_;  // live anchors are [anchorHead_, end)
  std::size_t anchorHead_ = 0;
};

struct pendingWait {
  bool active = false;
  const sideClock* side = nullptr;
  double since = 0;  // stream time the wait began
  bool reported = false;
};

// One aligned 10 ms block. Spans carry the playback boundaries inside the block as grid
// offsets 0..160.
struct alignedBlock {
  uint64_t Epoch = 0;
  uint64_t Sequence = 0;
  double From = 0;  // stream seconds of the first sample
  double To = 0;    // stream seconds of the end
  std::array<float, timelineBlock> Render{};
  std::array<float, timelineBlock> Capture{};
  std::span<const playSpan> Spans;
  bool Boundary = false;  // first block of an epoch
};

class timeline {
 public:
  explicit timeline(const timelineConfig& cfg);
  timeline(const timeline&) = delete;
  timeline& operator=(const timeline&) = delete;

  // Feeds one packet. The blocks (and their span lists) are the timeline's own storage, valid
  // until the next call. A failure is a timelineFault.
  Result<std::span<const alignedBlock>> Accept(const duplexPacket& packet);
  // Reports a wait for one side that has lasted longer than WaitLimit, once. `now` is the
  // stream clock.
  Error CheckDeadline(double now);
  // Starts a new epoch after a recoverable fault; the sequence keeps counting 10 ms slots.
  void Restart();

  uint64_t Epoch() const { return epoch_; }

 private:
  // A pending playback span in absolute render frame numbers.
  struct frameSpan {
    playToken Token;
    int64_t From = 0;
    int64_t To = 0;
    bool Sealed = false;
  };

  Error validate(const timedChunk& chunk, bool lost, const sideClock& clock) const;
  Error checkBacklog(const timedChunk& chunk, const sideClock& clock) const;
  void consume(double now);
  void emit(double from, double to);
  void waitFor(const sideClock& side, double now);
  void trim();

  timelineConfig cfg_;
  uint64_t epoch_ = 0;     // restarts so far
  uint64_t sequence_ = 0;  // 10 ms slots so far
  bool gridActive_ = false;
  double epochStart_ = 0;  // stream time of grid sample 0
  uint64_t gridNext_ = 0;  // grid index of the next block's first sample
  bool pendingBoundary_ = true;
  bool hadFrontier_ = false;
  double frontierAtRestart_ = 0;
  sideClock capture_{"capture"};
  sideClock render_{"render"};
  pendingWait wait_;
  bool sessionRenderSeen_ = false;
  double sessionRenderAt_ = 0;  // time of the first render chunk since the timeline was made
  std::vector<alignedBlock> blocks_;
  std::vector<frameSpan> spans_;
  std::vector<frameSpan> keptSpans_;  // scratch for the spans that stay pending
  std::vector<playSpan> spanScratch_;
  std::vector<std::pair<std::size_t, std::size_t>> blockSpans_;  // (offset, count) per block
};

}  // namespace qv::audio
