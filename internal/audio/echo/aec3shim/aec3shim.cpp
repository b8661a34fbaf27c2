#include "internal/audio/echo/aec3shim/aec3shim.h"

#include <memory>
#include <new>

#include "webrtc/common.h"
#include "webrtc/modules/audio_processing/include/audio_processing.h"

struct va_aec {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  int framesPerChannel = 0;  // rate / 100 as asked at creation; processing uses the fixed frame
  int delayMs = 0;
};

namespace {

using qv::audio::echo::aec3shim::kFrameSamples;
using qv::audio::echo::aec3shim::kRate;

const webrtc::StreamConfig& frameConfig() {
  static const webrtc::StreamConfig config(kRate, 1, false);
  return config;
}

// Applies the canceller-only configuration. Returns the first failing status, or 0.
int configure(webrtc::AudioProcessing* apm) {
  webrtc::EchoCancellation* aec = apm->echo_cancellation();
  int status = aec->enable_drift_compensation(false);
  // Low suppression: the echo is removed as well as at the higher levels (the linear filter does
  // the work), but the user's own voice survives double talk far better, which barge-in needs.
  if (status == 0) status = aec->set_suppression_level(webrtc::EchoCancellation::kLowSuppression);
  if (status == 0) status = aec->Enable(true);
  if (status == 0) status = apm->echo_control_mobile()->Enable(false);
  if (status == 0) status = apm->high_pass_filter()->Enable(false);
  if (status == 0) status = apm->noise_suppression()->Enable(false);
  if (status == 0) status = apm->gain_control()->Enable(false);
  if (status == 0) status = apm->voice_detection()->Enable(false);
  if (status == 0) status = apm->level_estimator()->Enable(false);
  if (status != 0) return status;
  webrtc::ProcessingConfig processing = {
      {frameConfig(), frameConfig(), frameConfig(), frameConfig()}};
  return apm->Initialize(processing);
}

}  // namespace

extern "C" {

va_aec* va_aec_create(int rate_hz, int channels, int delay_ms) {
  (void)channels;  // the frame is always mono
  try {
    webrtc::Config config;
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    config.Set<webrtc::ExperimentalNs>(new webrtc::ExperimentalNs(false));
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    if (!apm || configure(apm.get()) != 0) return nullptr;
    auto* handle = new va_aec;
    handle->apm = std::move(apm);
    handle->framesPerChannel = rate_hz / 100;
    handle->delayMs = delay_ms > 0 ? delay_ms : 0;
    return handle;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

int va_aec_render(va_aec* handle, float* frame) {
  if (handle == nullptr || frame == nullptr) return -1;
  float* channels[1] = {frame};
  return handle->apm->ProcessReverseStream(channels, frameConfig(), frameConfig(), channels);
}

int va_aec_capture(va_aec* handle, const float* in, float* out) {
  if (handle == nullptr || in == nullptr || out == nullptr) return -1;
  // The classic canceller refuses a capture frame unless a delay was set for it. In
  // delay-agnostic mode the value only seeds the estimate, so 0 stands for "unknown".
  int status = handle->apm->set_stream_delay_ms(handle->delayMs);
  if (status != 0 && status != webrtc::AudioProcessing::kBadStreamParameterWarning) return status;
  const float* src[1] = {in};
  float* dest[1] = {out};
  return handle->apm->ProcessStream(src, frameConfig(), frameConfig(), dest);
}

void va_aec_destroy(va_aec* handle) { delete handle; }

}  // extern "C"

namespace qv::audio::echo::aec3shim {

static_assert(kFrameSamples == kRate / 100);

bool Render(va_aec* handle, float* frame) { return va_aec_render(handle, frame) == 0; }

bool Capture(va_aec* handle, const float* in, float* out) {
  return va_aec_capture(handle, in, out) == 0;
}

void Destroy(va_aec* handle) { va_aec_destroy(handle); }

}  // namespace qv::audio::echo::aec3shim
