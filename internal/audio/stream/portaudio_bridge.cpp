/*
 * Puts PortAudio behind a table of function pointers, so a fake table can replace the library, and
 * connects a PortAudio stream to a duplex ring. Formats come from fixed preference lists, and the
 * stream is opened with a vapa_bridge as its callback data. Each callback stamps its buffer
 * through the bridge's clock, numbers it, hands it to the ring and wakes the reader.
 * vapa_bridge_begin, run from the control side, zeroes the counters and bumps clock_resets; the
 * callback thread then notices the new epoch and resets its clock itself. Failures return -1 with
 * their text in the caller's buffer.
 */
#include "internal/audio/stream/portaudio_bridge.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <tuple>

namespace qv::audio {
namespace {

// Suggested latencies in seconds for the input and output side of every parameter set built here.
constexpr double inputLatency = 0.03;
constexpr double outputLatency = 0.02;

// snprintf truncates to the buffer and terminates it; a null or empty buffer only skips the text,
// and the result is always -1.
int fail(char* msg, size_t size, const char* text) {
  if (msg != nullptr && size > 0) std::snprintf(msg, size, "%s", text);
  return -1;
}

// error_text may be absent or may return an empty string, and either case writes a generic
// message.
int failPa(const vapa_pa_ops* pa, PaError code, char* msg, size_t size) {
  const char* text = pa->error_text != nullptr ? pa->error_text(code) : nullptr;
  return fail(msg, size, text != nullptr && text[0] != 0 ? text : "portaudio bridge error");
}

PaStreamParameters params(PaDeviceIndex device, uint32_t channels, double latency) {
  PaStreamParameters p{};
  p.device = device;
  p.channelCount = static_cast<int>(channels);
  // Every stream and every format check uses 32-bit float samples.
  p.sampleFormat = paFloat32;
  p.suggestedLatency = latency;
  p.hostApiSpecificStreamInfo = nullptr;
  return p;
}

struct formatTry {
  double rate;
  uint32_t in, out;
};

// Tried in order, and the first supported entry wins: all 48k tries come before 44.1k, mono
// capture before stereo, and stereo playback before mono.
constexpr formatTry duplexTries[] = {
    {48000, 1, 2}, {48000, 1, 1}, {48000, 2, 2}, {48000, 2, 1},
    {44100, 1, 2}, {44100, 1, 1}, {44100, 2, 2}, {44100, 2, 1},
};
constexpr formatTry outputTries[] = {{48000, 0, 2}, {48000, 0, 1}, {44100, 0, 2}, {44100, 0, 1}};

PaError realInitialize() { return Pa_Initialize(); }
PaError realTerminate() { return Pa_Terminate(); }
PaDeviceIndex realDefaultInput() { return Pa_GetDefaultInputDevice(); }
PaDeviceIndex realDefaultOutput() { return Pa_GetDefaultOutputDevice(); }
PaError realIsFormatSupported(const PaStreamParameters* in, const PaStreamParameters* out,
                              double rate) {
  return Pa_IsFormatSupported(in, out, rate);
}
PaError realOpen(PaStream** s, const PaStreamParameters* in, const PaStreamParameters* out,
                 double rate, unsigned long fpb, PaStreamFlags flags, PaStreamCallback* cb,
                 void* user) {
  return Pa_OpenStream(s, in, out, rate, fpb, flags, cb, user);
}
PaError realStart(PaStream* s) { return Pa_StartStream(s); }
PaError realStop(PaStream* s) { return Pa_StopStream(s); }
PaError realAbort(PaStream* s) { return Pa_AbortStream(s); }
PaError realClose(PaStream* s) { return Pa_CloseStream(s); }
PaTime realTime(PaStream* s) { return Pa_GetStreamTime(s); }
const char* realErrorText(PaError e) { return Pa_GetErrorText(e); }

// Positional initialization: the order must match the fields of vapa_pa_ops.
constexpr vapa_pa_ops realOps = {
    realInitialize, realTerminate, realDefaultInput, realDefaultOutput, realIsFormatSupported,
    realOpen,       realStart,     realStop,         realAbort,         realClose,
    realTime,       realErrorText,
};

// The default devices and the format are checked again here, since the defaults may have changed
// after the format was picked.
int openWith(const vapa_pa_ops* pa, vapa_bridge* bridge, PaStream** stream, bool outputOnly,
             char* msg, size_t size) {
  if (bridge == nullptr || stream == nullptr || bridge->ring == nullptr) {
    return fail(msg, size, "audio: invalid stream bridge");
  }
  PaDeviceIndex out = pa->default_output_device();
  PaDeviceIndex in = outputOnly ? paNoDevice : pa->default_input_device();
  if (out == paNoDevice || (!outputOnly && in == paNoDevice)) {
    return fail(msg, size,
                outputOnly ? "audio: default output device disappeared while opening the stream"
                           : "audio: default devices disappeared while opening the duplex stream");
  }
  PaStreamParameters inP = params(in, bridge->input_channels, inputLatency);
  PaStreamParameters outP = params(out, bridge->output_channels, outputLatency);
  const PaStreamParameters* inPtr = outputOnly ? nullptr : &inP;
  if (pa->is_format_supported(inPtr, &outP, bridge->rate) != paFormatIsSupported) {
    return fail(msg, size,
                outputOnly ? "audio: output-only format lost support while opening the stream"
                           : "audio: duplex format lost support while opening the stream");
  }
  // One buffer per 10 ms: 48000 gives 480 frames, and 44100 gives 441.
  auto framesPerBuffer = static_cast<unsigned long>(std::floor(bridge->rate / 100));
  PaError err = pa->open_stream(stream, inPtr, &outP, bridge->rate, framesPerBuffer, paNoFlag,
                                vapa_stream_callback, bridge);
  // On failure the stream pointer is cleared, so a caller cleaning up finds no stream to close.
  if (err != paNoError) {
    *stream = nullptr;
    return failPa(pa, err, msg, size);
  }
  return 0;
}

}  // namespace

const vapa_pa_ops* vapaRealPaOps() { return &realOps; }

int vapa_pa_initialize(const vapa_pa_ops* pa, char* msg, size_t size) {
  PaError err = pa->initialize();
  return err == paNoError ? 0 : failPa(pa, err, msg, size);
}

int vapa_pa_terminate(const vapa_pa_ops* pa, char* msg, size_t size) {
  PaError err = pa->terminate();
  return err == paNoError ? 0 : failPa(pa, err, msg, size);
}

int vapa_pick_format(const vapa_pa_ops* pa, double* rate, uint32_t* input_channels,
                     uint32_t* output_channels, char* msg, size_t size) {
  // A duplex stream needs both default devices; the first list entry they accept together at its
  // rate is returned.
  PaDeviceIndex in = pa->default_input_device();
  PaDeviceIndex out = pa->default_output_device();
  if (in == paNoDevice || out == paNoDevice) {
    return fail(msg, size, "audio: no default input and output device for a duplex stream");
  }
  for (const formatTry& t : duplexTries) {
    PaStreamParameters inP = params(in, t.in, inputLatency);
    PaStreamParameters outP = params(out, t.out, outputLatency);
    if (pa->is_format_supported(&inP, &outP, t.rate) == paFormatIsSupported) {
      *rate = t.rate;
      *input_channels = t.in;
      *output_channels = t.out;
      return 0;
    }
  }
  return fail(msg, size,
              "audio: no supported duplex 48k/44.1k float format on the default devices");
}

int vapa_pick_output_format(const vapa_pa_ops* pa, double* rate, uint32_t* output_channels,
                            char* msg, size_t size) {
  PaDeviceIndex out = pa->default_output_device();
  if (out == paNoDevice) {
    return fail(msg, size, "audio: no default output device for an output-only stream");
  }
  for (const formatTry& t : outputTries) {
    PaStreamParameters outP = params(out, t.out, outputLatency);
    // The input parameters are null, so only the output side is checked.
    if (pa->is_format_supported(nullptr, &outP, t.rate) == paFormatIsSupported) {
      *rate = t.rate;
      *output_channels = t.out;
      return 0;
    }
  }
  return fail(msg, size,
              "audio: no supported output-only 48k/44.1k float format on the default output "
              "device");
}

vapa_bridge* vapa_bridge_new(double rate, uint32_t input_channels, uint32_t output_channels) {
  va_duplex* ring = va_duplex_create(rate, input_channels, output_channels);
  if (ring == nullptr) return nullptr;
  auto* b = new (std::nothrow) vapa_bridge{};
  // If the bridge cannot be allocated, the ring is destroyed, so nothing is left over and the
  // caller only sees null.
  if (b == nullptr) {
    va_duplex_destroy(ring);
    return nullptr;
  }
  b->rate = rate;
  b->input_channels = input_channels;
  b->output_channels = output_channels;
  b->ring = ring;
  // The clock starts on the stream's rate; the callback resets it again at each new epoch.
  b->clock.reset(rate);
  return b;
}

va_duplex* vapa_bridge_ring(vapa_bridge* bridge) {
  return bridge == nullptr ? nullptr : bridge->ring;
}

int vapa_bridge_begin(vapa_bridge* bridge, uint64_t generation) {
  if (bridge == nullptr || bridge->ring == nullptr) return -1;
  // The counters are reset only when the ring accepted the generation.
  int rc = va_duplex_begin(bridge->ring, generation);
  if (rc == 0) {
    bridge->callbacks.store(0, std::memory_order_relaxed);
    bridge->input_frames.store(0, std::memory_order_relaxed);
    bridge->output_frames.store(0, std::memory_order_relaxed);
    // The release increment comes after the relaxed zeroing, so a callback that acquires the new
    // count also sees the zeroed counters.
    bridge->clock_resets.fetch_add(1, std::memory_order_release);
  }
  return rc;
}

int vapa_bridge_fatal(vapa_bridge* bridge) {
  // A null bridge reads as not fatal.
  return bridge == nullptr ? 0 : va_fatal(bridge->ring);
}

void vapa_bridge_free(vapa_bridge* bridge) {
  if (bridge == nullptr) return;
  // The ring goes with the bridge, so the stream using the bridge must already be closed.
  va_duplex_destroy(bridge->ring);
  delete bridge;
}

int vapa_open_stream(const vapa_pa_ops* pa, vapa_bridge* bridge, PaStream** stream, char* msg,
                     size_t size) {
  return openWith(pa, bridge, stream, false, msg, size);
}

int vapa_open_output_stream(const vapa_pa_ops* pa, vapa_bridge* bridge, PaStream** stream,
                            char* msg, size_t size) {
  return openWith(pa, bridge, stream, true, msg, size);
}

int vapa_start_stream(const vapa_pa_ops* pa, PaStream* stream, char* msg, size_t size) {
  if (stream == nullptr) return fail(msg, size, "audio: no stream to start");
  PaError err = pa->start_stream(stream);
  return err == paNoError ? 0 : failPa(pa, err, msg, size);
}

int vapa_stop_stream(const vapa_pa_ops* pa, PaStream* stream, char* msg, size_t size) {
  if (stream == nullptr) return 0;
  PaError err = pa->stop_stream(stream);
  // A stream that is already stopped counts as success, for both stop and abort.
  return err == paNoError || err == paStreamIsStopped ? 0 : failPa(pa, err, msg, size);
}

int vapa_abort_stream(const vapa_pa_ops* pa, PaStream* stream, char* msg, size_t size) {
  if (stream == nullptr) return 0;
  PaError err = pa->abort_stream(stream);
  return err == paNoError || err == paStreamIsStopped ? 0 : failPa(pa, err, msg, size);
}

void vapa_close_stream(const vapa_pa_ops* pa, PaStream* stream) {
  // Errors from closing are not reported.
  if (stream != nullptr) pa->close_stream(stream);
}

double vapa_stream_time(const vapa_pa_ops* pa, PaStream* stream) {
  // NaN marks a missing clock, which the backend reports as a stopped backend.
  if (stream == nullptr) return std::numeric_limits<double>::quiet_NaN();
  return pa->stream_time(stream);
}

void vapa_bridge_io(vapa_bridge* bridge, const void* input, void* output, uint32_t frames,
                    va_packet* info) {
  // Sequences start at 1 after each begin, and first-frame positions are taken before this buffer
  // is added: after one 480-frame buffer, the next reports input_first 480.
  const uint64_t sequence = bridge->callbacks.load(std::memory_order_relaxed) + 1;
  const uint64_t inFirst = bridge->input_frames.load(std::memory_order_relaxed);
  const uint64_t outFirst = bridge->output_frames.load(std::memory_order_relaxed);
  bridge->callbacks.store(sequence, std::memory_order_relaxed);
  bridge->input_frames.store(inFirst + frames, std::memory_order_relaxed);
  bridge->output_frames.store(outFirst + frames, std::memory_order_relaxed);
  info->sequence = sequence;
  info->input_first = inFirst;
  info->output_first = outFirst;
  info->frames = frames;
  info->input_channels = bridge->input_channels;
  info->output_channels = bridge->output_channels;
  va_io(bridge->ring, static_cast<const float*>(input), static_cast<float*>(output), info);
  // The reader is woken only after va_io has handled the buffer, and only when a wake is
  // installed.
  if (packetWake* w = bridge->wake.load(std::memory_order_acquire)) w->Post();
}

int va_pa_callback_io(vapa_bridge* bridge, const void* input, void* output, unsigned long frames,
                      const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags status) {
  // Without an output buffer there is nothing to render into, so the stream is stopped at once.
  if (bridge == nullptr || output == nullptr || bridge->ring == nullptr) return paAbort;
  const uint64_t resets = bridge->clock_resets.load(std::memory_order_acquire);
  // The clock is reset here on the callback thread rather than in begin, so the control side never
  // resets it while a callback is stepping it.
  if (resets != bridge->clock_epoch) {
    bridge->clock_epoch = resets;
    bridge->clock.reset(bridge->rate);
  }
  // More than 32 bits of frames is malformed; the ring refuses anything above its limit.
  const auto clockFrames = frames > 0xffffffffUL ? 0xffffffffU : static_cast<uint32_t>(frames);
  va_packet info{};
  if (time != nullptr) {
    // A buffer without input has no capture stamp; a side the driver flagged breaks its line.
    const sideStamp capture{time->inputBufferAdcTime, input != nullptr,
                            (status & (paInputUnderflow | paInputOverflow)) != 0};
    const sideStamp render{time->outputBufferDacTime, true,
                           (status & (paOutputUnderflow | paOutputOverflow)) != 0};
    // Taking the anchor counts before the step lets the code below see whether the step
    // re-anchored either side.
    const uint64_t captureAnchors = bridge->clock.reanchors(0);
    const uint64_t renderAnchors = bridge->clock.reanchors(1);
    // step advances both lines by the buffer's frames and returns steady capture and render times.
    std::tie(info.adc, info.dac) = bridge->clock.step(clockFrames, capture, render);
    // The current time is passed on as the driver stamped it.
    info.current = time->currentTime;
    // A line that re-anchored on its stamps is a discontinuity the driver did not flag: the
    // buffer reports it as that side's loss, so the alignment starts afresh rather than taking
    // the jump (backwards, it would be fatal) as a time gap.
    if (bridge->clock.reanchors(0) != captureAnchors) status |= paInputOverflow;
    if (bridge->clock.reanchors(1) != renderAnchors) status |= paOutputUnderflow;
  }
  info.flags = static_cast<uint32_t>(status & 0x1f);
  vapa_bridge_io(bridge, input, output, clockFrames, &info);
  // Once the ring is fatal the callback returns paAbort, so PortAudio stops calling it.
  return va_fatal(bridge->ring) != 0 ? paAbort : paContinue;
}

// The C-callable entry that PortAudio invokes; user_data is the bridge given at open.
int vapa_stream_callback(const void* input, void* output, unsigned long frames,
                         const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags status,
                         void* user_data) {
  return va_pa_callback_io(static_cast<vapa_bridge*>(user_data), input, output, frames, time,
                           status);
}

}  // namespace qv::audio
