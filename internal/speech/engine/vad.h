#pragma once
// Voice-activity detection with the Silero model of the speech engine.
//
// `VoiceDetector` owns one engine detector. It is fed 16 kHz mono samples (normally one window
// of `WindowSize` samples at a time), reports whether it is inside speech and queues finished
// speech segments, numbered by their start on the detector's own sample line (samples accepted
// since creation or the last Reset). One thread at a time: the local decoder's capture thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace qv::speech {

// The detector settings; the defaults are those of the local decoder.
struct VADConfig {
  std::string Model;  // silero_vad.onnx
  float Threshold = 0.5f;
  float MinSilenceDuration = 0.4f;  // seconds of silence that close a segment
  float MinSpeechDuration = 0.25f;  // shorter speech is dropped
  int WindowSize = 512;             // samples per model step
  float MaxSpeechDuration = 30.0f;  // seconds before the detector forces a cut
  int SampleRate = 16000;
  int NumThreads = 1;
  std::string Provider = "cpu";
  float BufferSeconds = 60.0f;  // audio the detector keeps for unfinished segments
};

struct SpeechSegment {
  int64_t Start = 0;  // position of the first sample on the detector's sample line
  std::vector<float> Samples;
};

class VoiceDetector {
 public:
  // The engine object behind it; defined only inside the binding.
  struct engine;

  ~VoiceDetector();
  VoiceDetector(const VoiceDetector&) = delete;
  VoiceDetector& operator=(const VoiceDetector&) = delete;

  // Feeds samples; an engine failure is reported and the samples count as not fed.
  Error AcceptWaveform(std::span<const float> samples);
  // The detector is inside speech now.
  bool Detected() const;
  // No finished segment is waiting.
  bool Empty() const;
  // The oldest finished segment, if any (a copy; Pop removes it).
  std::optional<SpeechSegment> Front() const;
  void Pop();
  // Drops every waiting segment.
  void Clear();
  // Ends the input: speech still open becomes a finished segment.
  void Flush();
  // Back to the state after creation; the sample line restarts at 0.
  void Reset();

 private:
  friend Result<std::unique_ptr<VoiceDetector>> NewVoiceDetector(const VADConfig& cfg);
  explicit VoiceDetector(const engine* vad) : vad_(vad) {}
  const engine* vad_;
};

// Checks the model file and builds the detector.
Result<std::unique_ptr<VoiceDetector>> NewVoiceDetector(const VADConfig& cfg);

}  // namespace qv::speech
