/*
 * Measures each frame's loudness onto an optional meter and otherwise forwards every call to a
 * wrapped decoder. The constructor looks up two optional roles of the wrapped decoder once
 * (deliveries and input windows); the other roles are looked up with dynamic_cast on each call.
 * When a role is missing, the call is dropped, refused with errInputWindowUnsupported, or answered
 * with a default: the closed `none` queue for deliveries, the local route for routing.
 */
#include "internal/speech/local/meter_decoder.h"

#include <cmath>
#include <utility>

#include "internal/speech/contract/errors.h"

namespace qv::speech {

float level(std::span<const float> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * static_cast<double>(s);
  // The squares are summed in double so that long frames of small samples keep their precision.
  const double rms = std::sqrt(sum / static_cast<double>(samples.size()));
  // Written as !(rms > 0) so that a NaN is also read as 0; log10 of 0 would give minus infinity.
  if (!(rms > 0)) return 0;
  // Example: rms 0.1 is -20 dBFS, so (-20 + 50) / 44 ≈ 0.68; rms 1.0 is 0 dBFS, so 50 / 44 > 1,
  // and the next lines limit it to 1.
  double v = (20 * std::log10(rms) - levelFloorDB) / (levelCeilDB - levelFloorDB);
  if (!(v > 0)) return 0;
  if (v > 1) return 1;
  return static_cast<float>(v);
}

meterDecoder::meterDecoder(std::shared_ptr<Decoder> in, core::Meter* meter)
    : inner(std::move(in)),
      m(meter),
      deliveries(dynamic_cast<DecoderDeliveries*>(inner.get())),
      windows(dynamic_cast<InputWindowController*>(inner.get())) {
  // The fallback queue is closed here, so a reader of Deliveries sees a closed queue that never
  // yields an event.
  none.Close();
}

Result<std::vector<core::SpeechEvent>> meterDecoder::Accept(const audio::Frame& frame) {
  Measure(frame);
  return inner->Accept(frame);
}

void meterDecoder::Measure(const audio::Frame& frame) {
  // The level is set before the wrapped decoder sees the frame, so it is set even when Accept then
  // fails.
  if (m != nullptr) m->Set(level(frame.PCM.Samples));
}

Chan<core::SpeechEvent>& meterDecoder::Deliveries() {
  return deliveries != nullptr ? deliveries->Deliveries() : none;
}

void meterDecoder::SetAcousticGuard(bool on) {
  if (auto* g = dynamic_cast<AcousticGuardSwitch*>(inner.get())) g->SetAcousticGuard(on);
}

Error meterDecoder::BeginInputWindow(const Context& ctx, uint64_t generation, uint64_t inputID) {
  if (windows == nullptr) return errInputWindowUnsupported;
  return windows->BeginInputWindow(ctx, generation, inputID);
}

Error meterDecoder::FinishInputWindow(const Context& ctx, uint64_t generation, uint64_t inputID) {
  if (windows == nullptr) return errInputWindowUnsupported;
  return windows->FinishInputWindow(ctx, generation, inputID);
}

Error meterDecoder::CancelInputWindow(const Context& ctx, uint64_t generation, uint64_t inputID) {
  if (windows == nullptr) return errInputWindowUnsupported;
  return windows->CancelInputWindow(ctx, generation, inputID);
}

void meterDecoder::ResetCloudTrial() {
  if (auto* r = dynamic_cast<CloudTrialReset*>(inner.get())) r->ResetCloudTrial();
}

void meterDecoder::SetLostAudioDir(const std::string& dir) {
  if (auto* k = dynamic_cast<LostAudioKeeper*>(inner.get())) k->SetLostAudioDir(dir);
}

speech::ASRRoute meterDecoder::ASRRoute() {
  if (auto* r = dynamic_cast<ASRRouter*>(inner.get())) return r->ASRRoute();
  // A decoder without the routing role is reported as the local route.
  return ASRRoute::ASRRouteLocal;
}

}  // namespace qv::speech
