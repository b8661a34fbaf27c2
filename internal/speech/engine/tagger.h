#pragma once
// Audio tagging with a CED model of the speech engine: which of the model's sound classes
// (speech, music, a dog, ...) a stretch of audio holds, with a probability each.
//
// `AudioTagger` owns one engine tagger; `TaggingStream` owns one clip's input. One thread at a
// time (the decoder's recognition worker, through the acoustic speech guard).

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace qv::speech {

struct TaggerConfig {
  std::string Model;   // CED model.int8.onnx
  std::string Labels;  // class_labels_indices.csv: a header line, then index,mid,"name" rows
  int NumThreads = 1;
  std::string Provider = "cpu";
  int TopK = 5;  // events Compute returns when asked for the default number
};

// One class of the model with its probability, as the model gives it (no squashing).
struct AudioEvent {
  std::string Name;
  int Index = 0;
  float Prob = 0;
};

class AudioTagger;

class TaggingStream {
 public:
  // The engine object behind it; defined only inside the binding.
  struct engine;

  ~TaggingStream();
  TaggingStream(const TaggingStream&) = delete;
  TaggingStream& operator=(const TaggingStream&) = delete;

  // The whole clip, mono samples in [-1, 1] at `sampleRate`.
  Error AcceptWaveform(int sampleRate, std::span<const float> samples);

 private:
  friend class AudioTagger;
  TaggingStream(const engine* s, const AudioTagger* owner) : s_(s), owner_(owner) {}
  const engine* s_;
  const AudioTagger* owner_;
};

class AudioTagger {
 public:
  // The engine object behind it; defined only inside the binding.
  struct engine;

  // Ask Compute for the configured TopK.
  static constexpr int defaultTopK = -1;

  ~AudioTagger();
  AudioTagger(const AudioTagger&) = delete;
  AudioTagger& operator=(const AudioTagger&) = delete;

  // The number of classes the model scores.
  int NumClasses() const { return classes_; }

  Result<std::unique_ptr<TaggingStream>> NewStream() const;
  // The topK most probable classes of a stream of this tagger, most probable first; topK
  // above the number of classes gives them all.
  Result<std::vector<AudioEvent>> Compute(TaggingStream& stream, int topK) const;
  // One clip start to end: open a stream, feed, compute, release.
  Result<std::vector<AudioEvent>> Tag(int sampleRate, std::span<const float> samples,
                                      int topK) const;

 private:
  friend Result<std::unique_ptr<AudioTagger>> NewAudioTagger(const TaggerConfig& cfg);
  AudioTagger(const engine* t, int classes) : t_(t), classes_(classes) {}
  const engine* t_;
  int classes_;
};

// Checks the model and label files (and that they agree on the classes) and builds the tagger.
Result<std::unique_ptr<AudioTagger>> NewAudioTagger(const TaggerConfig& cfg);

}  // namespace qv::speech
