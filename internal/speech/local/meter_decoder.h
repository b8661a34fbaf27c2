#pragma once
// The level-meter wrapper around a decoder: every frame the session decodes, and every frame it
// only measures, sets the input level the voice visual shows; everything else goes to the
// wrapped decoder, whose optional roles the wrapper passes on.
//
// Threads: as the wrapped decoder (Accept, Reset, Measure and the window calls from the capture
// thread). The meter is a single atomic word, read by the UI at any time.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/core/meter.h"
#include "internal/speech/contract/session.h"

namespace qv::speech {

// The level scale: -50 dBFS reads as 0, -6 dBFS as 1.
inline constexpr double levelFloorDB = -50;
inline constexpr double levelCeilDB = -6;

// The level of the samples' RMS on that scale, limited to 0..1; 0 for no samples or silence.
float level(std::span<const float> samples);

class meterDecoder final : public Decoder,
                           public FrameMeter,
                           public DecoderDeliveries,
                           public AcousticGuardSwitch,
                           public InputWindowController,
                           public CloudTrialReset,
                           public LostAudioKeeper,
                           public ASRRouter {
 public:
  // `m` may be null (nothing is measured).
  meterDecoder(std::shared_ptr<Decoder> inner, core::Meter* m);

  Result<std::vector<core::SpeechEvent>> Accept(const audio::Frame& frame) override;
  Error Reset() override { return inner->Reset(); }
  Error Close() override { return inner->Close(); }
  void Measure(const audio::Frame& frame) override;
  // The wrapped decoder's queue, or a queue of its own that is closed and stays empty.
  Chan<core::SpeechEvent>& Deliveries() override;
  void SetAcousticGuard(bool on) override;
  // errInputWindowUnsupported when the wrapped decoder cannot drive a window.
  Error BeginInputWindow(const Context& ctx, uint64_t generation, uint64_t inputID) override;
  Error FinishInputWindow(const Context& ctx, uint64_t generation, uint64_t inputID) override;
  Error CancelInputWindow(const Context& ctx, uint64_t generation, uint64_t inputID) override;
  // The cloud decoder's roles, so that a metered cloud decoder still reports its route and keeps
  // lost audio; without them, the answers of a session whose decoder lacks the role.
  void ResetCloudTrial() override;
  void SetLostAudioDir(const std::string& dir) override;
  speech::ASRRoute ASRRoute() override;

 private:
  const std::shared_ptr<Decoder> inner;
  core::Meter* const m;
  DecoderDeliveries* const deliveries;
  InputWindowController* const windows;
  Chan<core::SpeechEvent> none{1};  // closed: for a wrapped decoder without deliveries
};

}  // namespace qv::speech
