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

// How far a side's stamps, averaged, may move from its line before it re-anchors, seconds.
inline constexpr double lineStepLimit = 0.008;
// The averaging of a side's stamp errors, in buffers.
inline constexpr int lineErrorBuffers = 32;
// Largest correction of a buffer's time, as a fraction of its length: how fast a line follows
// a device clock that runs off the stream clock.
inline constexpr double lineMaxDrift = 0.002;

// A steady line for one side whose stamps are measured independently of the other side's (the
// sound server's capture and playback streams). The line advances by the buffers' frames at the
// nominal rate and follows the averaged error of the stamps slowly; a step in the averaged
// error beyond lineStepLimit (the server's buffer fill changed, audio was dropped or doubled)
// re-anchors it on the stamp and is reported, so the alignment can start afresh instead of
// seeing a sudden change of rate or time.
//
// Threads: not safe for concurrent use; one driver thread steps it.
class sideLine {
 public:
  // Forgets everything; the next stamp anchors. `rate` is the nominal frame rate.
  void reset(double rate);
  // The steady time of the first frame of a buffer of `frames` frames stamped `raw`; `jumped`
  // is set when the line re-anchored on this stamp after its first anchor.
  double step(uint32_t frames, double raw, bool& jumped);

 private:
  double period_ = 0;
  bool have_ = false;
  double next_ = 0;  // where the next buffer's first frame falls on the line
  double err_ = 0;   // averaged stamp error against the line
  uint64_t count_ = 0;
};

// The buffers over which the latency between a paired line and its leader is averaged after an
// anchor; it is then held.
inline constexpr int pairLatencyBuffers = 100;
// How far the mean of the measured latency may move from the held one before the held one steps
// to it (reported), seconds: inside the alignment's timestamp tolerance.
inline constexpr double pairDriftLimit = 0.0015;
// The averaging of a paired line's stamp errors, in buffers: short, so a step shows within
// about 80 ms, while a single late stamp moves the average by an eighth.
inline constexpr int pairErrorBuffers = 8;
// Buffers after a discontinuity that follow the stamps (each reported) before the mean starts.
inline constexpr int pairSettleBuffers = 8;
// How far the averaged stamps of a paired line may move from it before it re-anchors, seconds.
inline constexpr double pairStepLimit = 0.010;

// The playout line of a stream whose playback is paced by its capture: both sides move the same
// frames per buffer, so the frames' relation is fixed and the playout time is the capture time
// plus a latency that is held, not followed. It is the median of the settle buffers' measured
// latencies after an anchor and stays put while the buffers that follow extend the mean; should
// that mean move more than pairDriftLimit away (the figures were still settling), the held
// latency steps to it in a reported buffer, so the delay the alignment sees never wanders
// unreported. A lasting move of the measured latency beyond pairStepLimit (the server dropped or
// repeated audio on the way) or a loss the driver flagged re-anchors it, and is reported, as are
// the settle buffers after it that follow the stamps.
//
// Threads: not safe for concurrent use; one driver thread steps it.
class pairedLine {
 public:
  void reset() { *this = pairedLine{}; }
  // The playout time of the buffer whose capture time on the leader's line is `leaderAt` (stamped
  // `leaderRaw`), given its measured playout stamp `raw`; `jumped` is set when it re-anchored
  // after its first anchor or its held latency stepped.
  double step(double leaderAt, double leaderRaw, double raw, bool lost, bool& jumped);

 private:
  bool have_ = false;
  double latency_ = 0;  // the held latency
  double mean_ = 0;     // the mean of the measured latency since the anchor
  double err_ = 0;
  int count_ = 0;
  int settle_ = 0;                                   // settle buffers still to come after an anchor
  std::array<double, pairSettleBuffers> settled_{};  // their measured latencies
  bool reported_ = false;  // the settle buffers are reported (a discontinuity, not the start)
};

}  // namespace qv::audio
