/*
 * Wraps the engine's offline voice and recogniser behind two small interfaces and carries out
 * Probe's serialised generation and recognition. Generate passes each engine piece through a
 * per-call silenceGate that holds back leading silence. When no piece came through the callback,
 * it falls back to the whole audio the engine returns. Recognize checks the PCM and forwards it.
 * Close takes asrMu and then ttsMu and drops both engines, so later calls report that the engine
 * is closed.
 */
#include "internal/speech/local/probe.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "internal/speech/contract/errors.h"

namespace qv::speech {

namespace {

class voiceOwner final : public ttsEngine {
 public:
  explicit voiceOwner(std::unique_ptr<OfflineTts> t) : t_(std::move(t)) {}
  int sampleRate() const override { return t_->SampleRate(); }
  Result<GeneratedAudio> generate(std::string_view text, int speaker, float speed,
                                  const PieceFunc& onPiece) override {
    return t_->Generate(text, speaker, speed, onPiece);
  }

 private:
  std::unique_ptr<OfflineTts> t_;
};

class recognizerOwner final : public asrEngine {
 public:
  explicit recognizerOwner(std::unique_ptr<OfflineRecognizer> r) : r_(std::move(r)) {}
  Result<Recognition> recognize(int sampleRate, std::span<const float> samples) override {
    return r_->Recognize(sampleRate, samples);
  }

 private:
  std::unique_ptr<OfflineRecognizer> r_;
};

// The test is strictly above silenceThreshold in either direction: a sample of 0.0005 is held,
// while 0.5 or -0.5 is audible.
bool hasAudible(const std::vector<float>& samples) {
  return std::any_of(samples.begin(), samples.end(),
                     [](float s) { return s > silenceThreshold || s < -silenceThreshold; });
}

}  // namespace

std::unique_ptr<ttsEngine> engineVoice(std::unique_ptr<OfflineTts> tts) {
  return std::make_unique<voiceOwner>(std::move(tts));
}

std::unique_ptr<asrEngine> engineRecognizer(std::unique_ptr<OfflineRecognizer> rec) {
  return std::make_unique<recognizerOwner>(std::move(rec));
}

Error silenceGate::push(core::PCM piece) {
  // Set even when the piece is only held, so that Generate can tell held silence apart from no
  // callback audio at all.
  any_ = true;
  if (!audible_) {
    if (!hasAudible(piece.Samples)) {
      held_.push_back(std::move(piece));
      return nullptr;
    }
    // Set before the flush: if an emit fails partway through, later pushes emit directly, and the
    // pieces already taken out of held_ are not kept.
    audible_ = true;
    // held_ is emptied before emitting, so a failed flush leaves nothing behind for dropHeld.
    std::vector<core::PCM> held = std::exchange(held_, {});
    for (const core::PCM& p : held) {
      if (Error err = emit_(p)) return err;
    }
  }
  return emit_(piece);
}

Probe::Probe(std::unique_ptr<asrEngine> recognizer, std::unique_ptr<ttsEngine> tts)
    : recognizer(std::move(recognizer)), tts(std::move(tts)) {}

Error Probe::Generate(const Context& ctx, std::string_view text, int speaker,
                      const EmitFunc& emit) {
  std::lock_guard lock(ttsMu);
  if (Error err = ctx.Err()) return err;
  if (!tts) return errTTSClosed;

  // The piece sink of this call: the first emit failure stops the engine.
  const int rate = tts->sampleRate();
  silenceGate gate(emit);
  Error sinkErr;
  auto onPiece = [&](std::span<const float> samples) {
    // Returning false asks the engine to stop. After the first emit failure or a cancellation, no
    // further piece is taken.
    if (sinkErr || ctx.Done()) return false;
    // Empty pieces are skipped before the gate, so they do not mark gate.any().
    if (samples.empty()) return true;
    core::PCM piece;
    piece.Rate = rate;
    piece.Samples.assign(samples.begin(), samples.end());
    if (Error err = gate.push(std::move(piece))) {
      sinkErr = err;
      return false;
    }
    return true;
  };
  Result<GeneratedAudio> whole = tts->generate(text, speaker, 1.0f, onPiece);
  // When the engine fails after the sink stopped it, the sink's error is reported rather than the
  // engine's.
  if (!whole) return sinkErr ? sinkErr : whole.error();
  // errNoTTSAudio applies only when nothing arrived and neither a sink failure nor a cancellation
  // explains the silence.
  if (whole->Samples.empty() && !gate.any() && !sinkErr && !ctx.Done()) return errNoTTSAudio;

  if (sinkErr) return sinkErr;
  if (Error err = ctx.Err()) return err;
  // The whole audio is pushed only when no piece came through the callback; otherwise the same
  // audio would be emitted twice.
  if (!gate.any() && !whole->Samples.empty()) {
    // The engine spoke without calling back: the whole audio passes the same gate.
    core::PCM all;
    all.Rate = whole->SampleRate > 0 ? whole->SampleRate : rate;
    all.Samples = std::move(whole->Samples);
    if (Error err = gate.push(std::move(all))) return err;
  }
  // Trailing silence that was never followed by audible audio is discarded rather than emitted.
  gate.dropHeld();
  return gate.audible() ? nullptr : Error(errSilentSynthesis);
}

Result<std::string> Probe::Recognize(const core::PCM& pcm) {
  std::lock_guard lock(asrMu);
  if (pcm.Rate <= 0 || pcm.Samples.empty()) return Error(errProbeAudio);
  if (!recognizer) return Error(errASRClosed);
  Result<Recognition> r = recognizer->recognize(pcm.Rate, pcm.Samples);
  if (!r) return r.error();
  return std::move(r->Text);
}

Error Probe::Close() {
  std::lock_guard asrLock(asrMu);
  // The fixed order (asrMu, then ttsMu) makes Close wait for a running recognition and a running
  // generation.
  std::lock_guard ttsLock(ttsMu);
  recognizer.reset();
  tts.reset();
  return nullptr;
}

}  // namespace qv::speech
