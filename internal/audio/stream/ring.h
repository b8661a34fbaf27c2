#pragma once
// The native duplex ring: the only memory shared with the audio driver's real-time callback.
//
// Three parties use it, each from one thread:
//   - the writer (playback through the stream backend, serialised by the backend's writer lock)
//     calls va_duplex_begin, va_write, va_seal and va_cancel;
//   - the real-time callback calls va_io once per driver buffer: it fills the output from the
//     queued playback, records which playback occupied which output frames and publishes one
//     packet holding the captured input, a copy of the output and that playback map;
//   - the reader (the device worker) takes packets out with va_read.
// Every exchange is a single-producer single-consumer queue over growing 64-bit indices (release
// store by the one writer of an index, acquire load by the other side). va_io never locks,
// allocates, waits or calls the system; all storage is allocated by va_duplex_create.
//
// Functions return VA_OK (or a count) on success and a negative VA_ERR_* code on failure.

#include <cstdint>

namespace qv::audio {

// One playback segment: the stream generation, the playback id and a serial that grows strictly
// per segment within a generation.
struct va_token {
  uint64_t generation;
  uint64_t id;
  uint64_t serial;
};

// Output frames [from, to) of one packet that belonged to `token`; sealed is 1 when the token's
// seal was reached in this packet (a seal with no audio of the token there has from == to).
struct va_span {
  va_token token;
  uint32_t from;
  uint32_t to;
  uint32_t sealed;
};

// Header of one callback's packet. Times are stream-clock seconds (0 when the driver gave none);
// input_first and output_first count the frames of earlier callbacks since the last begin.
struct va_packet {
  double adc;
  double dac;
  double current;
  uint64_t input_first;
  uint64_t output_first;
  uint64_t sequence;
  uint32_t frames;
  uint32_t input_channels;
  uint32_t output_channels;
  uint32_t flags;
};

// Packet flags. The low five bits are the driver's callback status passed through.
inline constexpr uint32_t VA_FLAG_INPUT_UNDERFLOW = 1;
inline constexpr uint32_t VA_FLAG_INPUT_OVERFLOW = 2;
inline constexpr uint32_t VA_FLAG_OUTPUT_UNDERFLOW = 4;
inline constexpr uint32_t VA_FLAG_OUTPUT_OVERFLOW = 8;
inline constexpr uint32_t VA_FLAG_PRIMING_OUTPUT = 16;  // passed through, not interpreted
inline constexpr uint32_t VA_FLAG_INPUT_MISSING = 0x10000;
inline constexpr uint32_t VA_FLAG_SPANS_LOST = 0x20000;
inline constexpr uint32_t VA_FLAG_PACKET_LOST = 0x40000;
inline constexpr uint32_t VA_FLAG_FATAL = 0x80000;

inline constexpr int VA_OK = 0;
inline constexpr int VA_ERR_ARGS = -1;      // null ring or bad arguments
inline constexpr int VA_ERR_STATE = -2;     // stale token, or begin while the callback runs
inline constexpr int VA_ERR_FATAL = -3;     // the ring is in the fatal state
inline constexpr int VA_ERR_FULL = -4;      // command queue full on seal
inline constexpr int VA_ERR_CAPACITY = -5;  // reader's buffer too small

inline constexpr uint32_t VA_MAX_CALLBACK_FRAMES = 8192;
inline constexpr uint32_t VA_MAX_IO_SLOTS = 256;
inline constexpr uint32_t VA_MAX_SPANS = 32;

struct va_duplex;

// Allocates a zeroed ring; null for a rate not above 0 (or absurdly large), a channel count
// other than 1 or 2, or a failed allocation (nothing stays allocated then).
va_duplex* va_duplex_create(double rate, uint32_t input_channels, uint32_t output_channels);
// Frees the ring; null is ignored.
void va_duplex_destroy(va_duplex* ring);

// Starts generation `generation`: empties every queue and forgets every token and cancel.
// VA_ERR_STATE while the callback is inside va_io. The fatal state is kept.
int va_duplex_begin(va_duplex* ring, uint64_t generation);
// Queues up to `frames` interleaved output frames of `token`; the number taken (0 when the
// playback ring or the command queue is full) or a negative code.
int va_write(va_duplex* ring, va_token token, const float* samples, uint32_t frames);
// Marks the end of the token's audio (opening the token when it was never written).
int va_seal(va_duplex* ring, va_token token);
// Cancels the current token: its still-queued audio plays as silence without spans.
int va_cancel(va_duplex* ring, va_token token);

// The real-time step for one driver buffer. `info` carries what the driver knows: times,
// sequence, frames, channel counts and the status bits in `flags`. `input` may be null.
void va_io(va_duplex* ring, const float* input, float* output, const va_packet* info);

// Takes the oldest packet: 0 when none waits, VA_ERR_ARGS for a null ring, VA_ERR_CAPACITY when
// it has more than `max_frames` frames (it stays queued), else its frame count. Any output
// pointer may be null.
int va_read(va_duplex* ring, va_packet* header, float* capture, float* render, uint32_t max_frames,
            va_span* spans, uint32_t max_spans, uint32_t* span_count);

// 1 once the ring turned fatal (for its whole life), else 0 (0 for null).
int va_fatal(const va_duplex* ring);

}  // namespace qv::audio
