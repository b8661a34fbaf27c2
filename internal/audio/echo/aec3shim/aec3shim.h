#pragma once
// The native echo-canceller shim: a small C interface over the WebRTC audio-processing library,
// so that the processor above it never sees the library's C++ types.
//
// A handle holds one audio-processing instance configured for echo cancellation only. Every
// function takes 10 ms frames of 16 kHz mono float samples in [-1, 1]: render frames (what the
// loudspeaker played) go to `va_aec_render`, capture frames (the microphone) to
// `va_aec_capture`, render first for each block. Statuses are the library's: 0 is success, a
// negative value a failure; -1 also stands for a null handle.
//
// Threads: a handle is not safe for concurrent use; its owner serialises every call. Different
// handles are independent.
//
// On Linux the shim runs the library's classic echo canceller (extended filter, delay-agnostic
// mode, low suppression) with the high-pass filter, noise suppression and gain control off; the
// stream configuration is fixed at 16000 Hz, one channel, 160 samples whatever the creation
// arguments say.

#include <cstdint>

extern "C" {

typedef struct va_aec va_aec;

// Creates a canceller; null when no instance can be made. `delay_ms` above 0 is reported to the
// library as the known render-to-capture delay; 0 lets the canceller estimate it.
va_aec* va_aec_create(int rate_hz, int channels, int delay_ms);
// Feeds one render frame of 160 samples (processed in place).
int va_aec_render(va_aec* handle, float* frame);
// Cancels the echo in one capture frame of 160 samples, writing 160 samples to `out`.
int va_aec_capture(va_aec* handle, const float* in, float* out);
// Releases the canceller; null is ignored.
void va_aec_destroy(va_aec* handle);

}  // extern "C"

namespace qv::audio::echo::aec3shim {

// The shim's fixed frame: 10 ms at 16 kHz, mono.
inline constexpr int kRate = 16000;
inline constexpr int kFrameSamples = 160;

// Whether `va_aec_render` succeeded (status 0).
bool Render(va_aec* handle, float* frame);
// Whether `va_aec_capture` succeeded (status 0).
bool Capture(va_aec* handle, const float* in, float* out);
// Destroys the handle.
void Destroy(va_aec* handle);

}  // namespace qv::audio::echo::aec3shim
