#pragma once
// Offline speech recognition with a SenseVoice-type model of the speech engine.
//
// `OfflineRecognizer` owns one engine recogniser; `OfflineStream` owns one utterance's input
// and result. A stream takes the whole utterance in one AcceptWaveform call, is decoded once by
// the recogniser that made it and must not outlive it. The recogniser is used by one thread at
// a time (its callers serialise it: the decoder's recognition worker, the file recogniser's
// lock); different streams of one recogniser may live on different threads.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace qv::speech {

// The recogniser settings; the defaults are those the program uses.
struct RecognizerConfig {
  int SampleRate = 16000;  // feature extraction rate; other input rates are resampled
  int FeatureDim = 80;
  std::string Model;              // SenseVoice model.int8.onnx
  std::string Language = "auto";  // "", "auto", "zh", "en", "ja", "ko" or "yue"
  bool UseITN = true;             // inverse text normalisation
  std::string Tokens;             // tokens.txt
  int NumThreads = 1;
  std::string Provider = "cpu";
};

// One utterance's result. Lang, Emotion and Event are the model's raw tags ("<|en|>",
// "<|HAPPY|>", "<|Speech|>"); empty when the model gave none.
struct Recognition {
  std::string Text;
  std::string Lang;
  std::string Emotion;
  std::string Event;
  std::vector<std::string> Tokens;
  std::vector<float> Timestamps;  // seconds, one per token when the model gives them
};

class OfflineRecognizer;

class OfflineStream {
 public:
  // The engine object behind it; defined only inside the binding.
  struct engine;

  ~OfflineStream();
  OfflineStream(const OfflineStream&) = delete;
  OfflineStream& operator=(const OfflineStream&) = delete;

  // The whole utterance, mono samples in [-1, 1] at `sampleRate`.
  Error AcceptWaveform(int sampleRate, std::span<const float> samples);
  // The result after the recogniser decoded the stream.
  Result<Recognition> GetResult() const;

 private:
  friend class OfflineRecognizer;
  OfflineStream(const engine* s, const OfflineRecognizer* owner) : s_(s), owner_(owner) {}
  const engine* s_;
  const OfflineRecognizer* owner_;
};

class OfflineRecognizer {
 public:
  // The engine object behind it; defined only inside the binding.
  struct engine;

  ~OfflineRecognizer();
  OfflineRecognizer(const OfflineRecognizer&) = delete;
  OfflineRecognizer& operator=(const OfflineRecognizer&) = delete;

  Result<std::unique_ptr<OfflineStream>> NewStream() const;
  // Decodes a stream of this recogniser that has its audio.
  Error Decode(OfflineStream& stream) const;
  // One utterance start to end: open a stream, feed, decode, read the result, release.
  Result<Recognition> Recognize(int sampleRate, std::span<const float> samples) const;

 private:
  friend Result<std::unique_ptr<OfflineRecognizer>> NewOfflineRecognizer(
      const RecognizerConfig& cfg);
  explicit OfflineRecognizer(const engine* r) : r_(r) {}
  const engine* r_;
};

// Checks the model and tokens files and builds the recogniser.
Result<std::unique_ptr<OfflineRecognizer>> NewOfflineRecognizer(const RecognizerConfig& cfg);

}  // namespace qv::speech
