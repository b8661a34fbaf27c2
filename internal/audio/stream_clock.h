#pragma once
// Steady stream times for the driver callback.
//
// Some drivers stamp each callback with capture and playout times that jitter by several
// milliseconds from one buffer to the next (PortAudio's ALSA route through the sound server
// derives them from latency estimates), while the alignment downstream expects the steady,
// strictly increasing times of a real stream clock. `duplexClock` turns the stamps of one duplex
// stream into such times. Capture and playback of a duplex stream move the same frames per
// buffer on one clock, so each side's time is a line: the time of a buffer's first frame is the
// previous one plus its frames at the stream's estimated rate. One delay-locked loop, fed by the
// stamps of both sides, pulls both lines slowly toward them (bounded per buffer, so times stay
// strictly increasing and each buffer keeps within a few percent of its nominal length) and
// learns a clock that runs fast or slow. The distance between the two lines, the stream's
// capture-to-playout latency, is the running mean of the stamps' for the first buffers after an
// anchor and then follows them only very slowly: the echo path the canceller learns does not
// wander with the stamps.
//
// A real discontinuity re-anchors one side's line on its stamp: a buffer the driver flagged on
// that side, or stamps that have moved far from the line and stay together there (a gap of tens
// of milliseconds). Stamps that keep running away without settling (a driver still finding its
// latency) do not move the line; it re-anchors once they settle. A re-anchor shows downstream as
// the time gap it is.
//
// Threads: not safe for concurrent use; the bridge keeps one and steps it only on the driver's
// callback thread. step never allocates, locks or calls the system.

#include <array>
#include <cstdint>
#include <utility>

namespace qv::audio {

// How far stamps may stray from their line before they count as a discontinuity, seconds.
inline constexpr double clockJumpLimit = 0.025;
// Consecutive stray buffers whose stamps must agree before the line re-anchors on them.
inline constexpr int clockSettleBuffers = 5;
// How closely those stray stamps must agree (their spread around the line), seconds.
inline constexpr double clockSettleSpread = 0.010;
// The loop's bandwidth, Hz: low enough to average out the jitter, high enough to follow a clock
// 0.5 % off within a couple of milliseconds.
inline constexpr double clockLoopBandwidth = 0.3;
// Largest change of a buffer's length against nominal, as a fraction: bounds every correction.
inline constexpr double clockMaxSlew = 0.05;
// Largest rate error the loop will learn, as a fraction of nominal.
inline constexpr double clockMaxRateError = 0.03;
// The latency between the lines is averaged over this many buffers after an anchor, then
// follows the stamps with this as its time constant (in buffers).
inline constexpr int clockLatencyBuffers = 1000;

// What the driver said about one side of a buffer.
struct sideStamp {
  double raw = 0;        // the stamp of the buffer's first frame, stream seconds
  bool present = false;  // the side has audio in this buffer
  bool lost = false;     // the driver flagged a discontinuity on this side
};

class duplexClock {
 public:
  // Forgets everything; the next stamps anchor. `rate` is the nominal frame rate.
  void reset(double rate);
  // The steady times (capture, render) of the first frame of a buffer of `frames` frames. A side
  // that is not present, or whose stamp is not finite, is passed through as stamped and anchors
  // again when it returns.
  std::pair<double, double> step(uint32_t frames, sideStamp capture, sideStamp render);

  // Anchors of a side since reset after its first one (0 capture, 1 render).
  uint64_t reanchors(int side) const;

 private:
  struct line {
    bool have = false;
    double last = 0;                                 // time of the previous buffer's first frame
    std::array<double, clockSettleBuffers> stray{};  // errors of the current run of stray stamps
    int strays = 0;
    uint64_t anchors = 0;
  };
  // Where one side stands after this buffer's stamp; true when its error feeds the loop.
  bool advance(line& l, const sideStamp& s, double& out, double& err) const;

  double nominal_ = 0;  // seconds per frame at the nominal rate
  double period_ = 0;   // estimated seconds per frame
  uint32_t lastFrames_ = 0;
  uint64_t together_ = 0;  // buffers both lines were in the loop since either last anchored
  std::array<line, 2> lines_{};
};

}  // namespace qv::audio
