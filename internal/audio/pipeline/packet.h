#pragma once
// Records shared by the native stream, the device worker and the duplex pipeline.
//
// A `duplexPacket` is what one driver callback produced: the captured input and a copy of the
// rendered output, each stamped with device frame numbers and stream times, plus the playback
// spans that say which output frames belonged to which `playToken`. The stream backend fills
// packets from the native ring (its sample and span views point into the backend's own buffers
// and stay valid only until its next `Read`); the pipeline aligns and echo-cancels them.
//
// `streamBackend` is the device's view of the native stream. The device serialises Open, Start,
// Stop, Close, Write, Seal and Cancel under its backend lock; Read, Time, RouteChanged and
// StreamInvalidated come from the device's worker thread without that lock.

#include <cstdint>
#include <span>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace qv::audio {

class packetWake;

// Errors of the stream backend, compared by identity.
inline constinit const Sentinel errBackendStopped{"audio: backend is stopped"};
inline constinit const Sentinel errStaleToken{
    "audio: playback token is stale, cancelled or sealed"};
inline constinit const Sentinel errSealFull{"audio: playback seal queue is full"};

// How a stream runs: capture and playback on one clock, or playback alone (cues).
enum class streamMode : int { streamDuplex = 0, streamOutput = 1 };
using enum streamMode;

// Rate and channel counts of an open stream; InputChannels is 0 for an output-only stream.
struct streamFormat {
  double Rate = 0;
  int InputChannels = 0;
  int OutputChannels = 0;

  friend bool operator==(const streamFormat&, const streamFormat&) = default;
};

// One queued playback segment. Audio, seals, cancels and completion spans are matched by it;
// Serial grows strictly per segment within a generation.
struct playToken {
  uint64_t Generation = 0;
  uint64_t ID = 0;
  uint64_t Serial = 0;

  friend bool operator==(const playToken&, const playToken&) = default;
};

// Which output frames [From, To) of one packet belonged to Token. Sealed is set when the token's
// seal was reached in this packet; a seal reached with no audio of the token has From == To.
struct playSpan {
  playToken Token;
  int From = 0;
  int To = 0;
  bool Sealed = false;

  friend bool operator==(const playSpan&, const playSpan&) = default;
};

// One side of a packet: interleaved samples starting at device frame FirstSample (frames counted
// since the ring began its generation), whose first frame is at stream time At (seconds; 0 when
// the driver gave no timing).
struct timedChunk {
  uint64_t FirstSample = 0;
  double At = 0;
  double Rate = 0;
  int Channels = 0;
  std::span<const float> Samples;
};

// One driver callback's worth of capture and render.
//
// Loss flags: LostPacket means at least one earlier packet was dropped (both sides have a gap);
// LostSpans means some playback boundaries are missing; LostRender and LostCapture mean the
// driver reported lost samples on that side (or the packet before was dropped). An output-only
// stream never reports LostCapture.
struct duplexPacket {
  uint64_t Generation = 0;
  uint64_t CallbackSequence = 0;  // the callback's ordinal since the ring began, from 1
  double CurrentTime = 0;         // the driver's stream time when the callback ran
  timedChunk Capture;
  timedChunk Render;
  std::span<const playSpan> Spans;
  bool LostCapture = false;
  bool LostRender = false;
  bool LostSpans = false;
  bool LostPacket = false;
};

// The device's view of the native stream (see the header comment for threading).
class streamBackend {
 public:
  virtual ~streamBackend() = default;

  // Cancels a playback segment: its still-queued audio plays as silence.
  virtual Error Cancel(const playToken& token) = 0;
  // Releases the stream, the ring and the route listener; joined errors of every step.
  virtual Error Close() = 0;
  // Opens the stream on the default devices; the format is zero on failure.
  virtual Result<streamFormat> Open(const Context& ctx, streamMode mode) = 0;
  // Takes the oldest packet into `packet`: true when one was waiting, false when none was.
  // The packet's sample and span views stay valid until the next Read.
  virtual Result<bool> Read(duplexPacket& packet) = 0;
  // Whether the default devices changed since open (checks at most every 50 ms while a change
  // notification is pending).
  virtual Result<bool> RouteChanged() = 0;
  // Marks the end of a playback segment's audio.
  virtual Error Seal(const playToken& token) = 0;
  // Begins the ring for `generation` and starts the stream.
  virtual Error Start(uint64_t generation) = 0;
  // Has the driver post `wake` after every packet it puts in the ring and when the stream is
  // lost, so the reader may sleep until then; false when this backend does not (its reader must
  // poll). Called before Open; `wake` outlives every stream of the backend.
  virtual bool SetPacketWake(packetWake* wake) {
    (void)wake;
    return false;
  }
  // Stops the stream; writes, seals and cancels are refused until the next Open.
  virtual Error Stop() = 0;
  // Whether the same devices changed rate or channel layout under the open stream.
  virtual bool StreamInvalidated() = 0;
  // The stream clock, in seconds.
  virtual Result<double> Time() = 0;
  // Queues interleaved output samples; the number of frames taken, possibly fewer than offered
  // (0 when the ring is full: the caller retries).
  virtual Result<int> Write(const playToken& token, std::span<const float> interleaved) = 0;
};

}  // namespace qv::audio
