#pragma once
// The native bridge between PortAudio and the duplex ring.
//
// `vapa_bridge` is the stream callback's user data: the stream format, the ring, the callback's
// counters and the steady clock that turns the driver's jittery capture and playout stamps into
// the stream times the packets carry (stream_clock.h). The callback (vapa_stream_callback, on the
// driver's real-time thread) touches only the bridge and the ring. Every other function runs on the
// caller's thread; the ones that can fail write their message into the caller's buffer
// (vapaMessageSize bytes) and return -1. PortAudio is reached only through a `vapa_pa_ops` table so
// tests can stand in for the library; vapaRealPaOps() is the library itself.

#include <portaudio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "internal/audio/stream/packet_wake.h"
#include "internal/audio/stream/ring.h"
#include "internal/audio/stream/stream_clock.h"

namespace qv::audio {

inline constexpr size_t vapaMessageSize = 256;

// The PortAudio calls the bridge makes.
struct vapa_pa_ops {
  PaError (*initialize)();
  PaError (*terminate)();
  PaDeviceIndex (*default_input_device)();
  PaDeviceIndex (*default_output_device)();
  PaError (*is_format_supported)(const PaStreamParameters* input, const PaStreamParameters* output,
                                 double rate);
  PaError (*open_stream)(PaStream** stream, const PaStreamParameters* input,
                         const PaStreamParameters* output, double rate,
                         unsigned long frames_per_buffer, PaStreamFlags flags,
                         PaStreamCallback* callback, void* user_data);
  PaError (*start_stream)(PaStream* stream);
  PaError (*stop_stream)(PaStream* stream);
  PaError (*abort_stream)(PaStream* stream);
  PaError (*close_stream)(PaStream* stream);
  PaTime (*stream_time)(PaStream* stream);
  const char* (*error_text)(PaError code);
};

const vapa_pa_ops* vapaRealPaOps();

struct vapa_bridge {
  double rate;
  uint32_t input_channels;
  uint32_t output_channels;
  va_duplex* ring;
  // Counted since the last begin. The callback is their only writer while the stream runs;
  // begin resets them before the stream starts. Atomic (relaxed) so a begin that meets a late
  // callback is a stale count, not a torn one.
  std::atomic<uint64_t> callbacks;
  std::atomic<uint64_t> input_frames;
  std::atomic<uint64_t> output_frames;
  // Each begin bumps `clock_resets`; the callback, the clock's only user, resets it when it
  // sees a new value, so a begin never writes state the callback may be using.
  std::atomic<uint64_t> clock_resets;
  uint64_t clock_epoch;  // callback only: the `clock_resets` the clock was last reset for
  duplexClock clock;     // callback only
  // Posted after every buffer the ring took; null when nobody waits for packets.
  std::atomic<packetWake*> wake;
};

int vapa_pa_initialize(const vapa_pa_ops* pa, char* msg, size_t size);
int vapa_pa_terminate(const vapa_pa_ops* pa, char* msg, size_t size);

// Format choice on the default devices (duplex, then output-only).
int vapa_pick_format(const vapa_pa_ops* pa, double* rate, uint32_t* input_channels,
                     uint32_t* output_channels, char* msg, size_t size);
int vapa_pick_output_format(const vapa_pa_ops* pa, double* rate, uint32_t* output_channels,
                            char* msg, size_t size);

// The bridge and its ring; null when either allocation fails.
vapa_bridge* vapa_bridge_new(double rate, uint32_t input_channels, uint32_t output_channels);
va_duplex* vapa_bridge_ring(vapa_bridge* bridge);
int vapa_bridge_begin(vapa_bridge* bridge, uint64_t generation);
int vapa_bridge_fatal(vapa_bridge* bridge);
void vapa_bridge_free(vapa_bridge* bridge);

// Opens the stream on the default devices with the bridge's format and 10 ms buffers.
int vapa_open_stream(const vapa_pa_ops* pa, vapa_bridge* bridge, PaStream** stream, char* msg,
                     size_t size);
int vapa_open_output_stream(const vapa_pa_ops* pa, vapa_bridge* bridge, PaStream** stream,
                            char* msg, size_t size);
int vapa_start_stream(const vapa_pa_ops* pa, PaStream* stream, char* msg, size_t size);
// Stopping lets queued buffers play out; aborting drops them. Both succeed on a stopped stream.
int vapa_stop_stream(const vapa_pa_ops* pa, PaStream* stream, char* msg, size_t size);
int vapa_abort_stream(const vapa_pa_ops* pa, PaStream* stream, char* msg, size_t size);
void vapa_close_stream(const vapa_pa_ops* pa, PaStream* stream);
// The stream clock in seconds; NaN for a null stream.
double vapa_stream_time(const vapa_pa_ops* pa, PaStream* stream);

// One driver buffer through the ring with the times in `info` (adc, dac, current) and its status
// bits in `info->flags`; fills in the counters, frames and channel counts, then posts the
// bridge's wake. The bridge's clock is not used: the caller's times are taken as they are.
void vapa_bridge_io(vapa_bridge* bridge, const void* input, void* output, uint32_t frames,
                    va_packet* info);

// The real-time step: one driver buffer through the ring, its capture and playout stamps made
// steady by the bridge's clock (the current time is passed as the driver gave it). Returns
// paContinue, or paAbort when the bridge is unusable or the ring turned fatal.
int va_pa_callback_io(vapa_bridge* bridge, const void* input, void* output, unsigned long frames,
                      const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags status);
int vapa_stream_callback(const void* input, void* output, unsigned long frames,
                         const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags status,
                         void* user_data);

}  // namespace qv::audio
