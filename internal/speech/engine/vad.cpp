/*
 * Wraps the engine's C voice-activity detector in VoiceDetector. NewVoiceDetector checks the model
 * file, the thread count and the positive sizes, fills the engine's configuration from VADConfig,
 * and creates the detector inside engineCall so that a failure escaping the engine comes back as
 * ErrModelDamaged. The resulting handle is owned by the VoiceDetector, and its destructor destroys
 * it. Every method reaches the engine through raw(). Front copies the oldest segment out and frees
 * the engine's copy at once.
 */
#include "internal/speech/engine/vad.h"

#include <algorithm>
#include <limits>

#include "internal/speech/engine/engine_call.h"
#include "internal/speech/engine/model_files.h"
#include "internal/speech/engine/sherpa_capi.h"

namespace qv::speech {

// The engine's detector, named through our own incomplete type so the header stays clean.
struct VoiceDetector::engine {};

namespace {
// The stored handle is the engine detector cast to the private engine type, and this casts it
// back; it holds only for handles made by NewVoiceDetector.
const SherpaOnnxVoiceActivityDetector* raw(const VoiceDetector::engine* e) {
  return reinterpret_cast<const SherpaOnnxVoiceActivityDetector*>(e);
}
}  // namespace

Result<std::unique_ptr<VoiceDetector>> NewVoiceDetector(const VADConfig& cfg) {
  if (Error err = checkModelFile("voice detector model", cfg.Model)) return err;
  if (Error err = checkThreads("voice detector", cfg.NumThreads)) return err;
  // Checked here so that a zero window or rate comes back as ErrInvalidConfig instead of reaching
  // the engine.
  if (cfg.SampleRate <= 0 || cfg.WindowSize <= 0 || cfg.BufferSeconds <= 0) {
    return WrapText("speech: voice detector sample rate, window and buffer must be positive",
                    ErrInvalidConfig);
  }
  // Value-initialised so any engine field not set below is zero. The c_str pointers borrow from
  // cfg, which outlives the create call.
  SherpaOnnxVadModelConfig c{};
  c.silero_vad.model = cfg.Model.c_str();
  c.silero_vad.threshold = cfg.Threshold;
  c.silero_vad.min_silence_duration = cfg.MinSilenceDuration;
  c.silero_vad.min_speech_duration = cfg.MinSpeechDuration;
  c.silero_vad.window_size = cfg.WindowSize;
  c.silero_vad.max_speech_duration = cfg.MaxSpeechDuration;
  c.sample_rate = cfg.SampleRate;
  c.num_threads = cfg.NumThreads;
  c.provider = cfg.Provider.c_str();
  c.debug = 0;
  const SherpaOnnxVoiceActivityDetector* vad = nullptr;
  Error err = engineCall("voice detector model " + cfg.Model, ErrModelDamaged, [&] {
    vad = SherpaOnnxCreateVoiceActivityDetector(&c, cfg.BufferSeconds);
  });
  if (err) return err;
  // A null handle without an escaped failure means the engine rejected the settings.
  if (vad == nullptr) {
    return WrapText("speech: the speech engine refused the voice detector configuration",
                    ErrEngineRefused);
  }
  return std::unique_ptr<VoiceDetector>(
      new VoiceDetector(reinterpret_cast<const VoiceDetector::engine*>(vad)));
}

VoiceDetector::~VoiceDetector() { SherpaOnnxDestroyVoiceActivityDetector(raw(vad_)); }

Error VoiceDetector::AcceptWaveform(std::span<const float> samples) {
  // The engine takes an int32_t count, so longer spans go in chunks: 3,000,000,000 samples are fed
  // as 2,147,483,647 and then 852,516,353. An empty span feeds nothing and succeeds.
  constexpr size_t maxChunk = static_cast<size_t>(std::numeric_limits<int32_t>::max());
  return engineCall("voice detector", ErrEngineFailed, [&] {
    for (size_t at = 0; at < samples.size(); at += maxChunk) {
      size_t n = std::min(maxChunk, samples.size() - at);
      SherpaOnnxVoiceActivityDetectorAcceptWaveform(raw(vad_), samples.data() + at,
                                                    static_cast<int32_t>(n));
    }
  });
}

bool VoiceDetector::Detected() const {
  return SherpaOnnxVoiceActivityDetectorDetected(raw(vad_)) != 0;
}

bool VoiceDetector::Empty() const { return SherpaOnnxVoiceActivityDetectorEmpty(raw(vad_)) != 0; }

std::optional<SpeechSegment> VoiceDetector::Front() const {
  // Asking Empty first lets an empty queue give nullopt without fetching a front from the engine.
  if (Empty()) return std::nullopt;
  const SherpaOnnxSpeechSegment* seg = SherpaOnnxVoiceActivityDetectorFront(raw(vad_));
  if (seg == nullptr) return std::nullopt;
  SpeechSegment out;
  out.Start = seg->start;
  // The samples are copied so the engine's segment can be destroyed on the next line; a segment
  // with no samples keeps an empty vector.
  if (seg->n > 0) out.Samples.assign(seg->samples, seg->samples + seg->n);
  SherpaOnnxDestroySpeechSegment(seg);
  return out;
}

void VoiceDetector::Pop() {
  // Popping an empty queue does nothing.
  if (!Empty()) SherpaOnnxVoiceActivityDetectorPop(raw(vad_));
}

void VoiceDetector::Clear() { SherpaOnnxVoiceActivityDetectorClear(raw(vad_)); }

void VoiceDetector::Flush() { SherpaOnnxVoiceActivityDetectorFlush(raw(vad_)); }

void VoiceDetector::Reset() { SherpaOnnxVoiceActivityDetectorReset(raw(vad_)); }

}  // namespace qv::speech
