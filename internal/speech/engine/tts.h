#pragma once
// Offline text to speech with a VITS-type voice of the speech engine.
//
// `OfflineTts` owns one engine voice. Generate synthesises a text sentence by sentence
// (`MaxNumSentences` per batch) and hands each batch's audio to a per-piece callback while
// the engine goes on, on the calling thread; the callback decides whether it goes on. One
// generation at a time per voice (the caller serialises: the probe's lock).

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace qv::speech {

// The voice settings; the defaults are those the program uses.
struct TTSConfig {
  std::string Model;    // model.onnx
  std::string Lexicon;  // lexicon.txt: "word token token ..." lines
  std::string Tokens;   // tokens.txt
  float NoiseScale = 0.667f;
  float NoiseScaleW = 0.8f;
  float LengthScale = 1.0f;
  int NumThreads = 1;
  std::string Provider = "cpu";
  std::string RuleFsts;  // text rewriting rules: FST file paths joined by ","; may be empty
  int MaxNumSentences = 1;
};

struct GeneratedAudio {
  int SampleRate = 0;
  std::vector<float> Samples;  // empty when the engine produced nothing
};

// Receives one piece of audio (valid only during the call); returns whether to go on.
using PieceFunc = std::function<bool(std::span<const float> samples)>;

class OfflineTts {
 public:
  // The engine object behind it; defined only inside the binding.
  struct engine;

  ~OfflineTts();
  OfflineTts(const OfflineTts&) = delete;
  OfflineTts& operator=(const OfflineTts&) = delete;

  int SampleRate() const;
  int NumSpeakers() const;

  // Synthesises `text` with speaker `speakerID` at `speed` (1 = the voice's own pace, 2 =
  // twice as fast). Pieces go to `onPiece` (may be empty) as they are made; the whole audio is
  // returned at the end, also when the callback stopped the engine (then it holds what was
  // made). Words the lexicon lacks are skipped; a text with nothing left to say gives empty
  // audio, not an error.
  Result<GeneratedAudio> Generate(std::string_view text, int speakerID, float speed,
                                  const PieceFunc& onPiece) const;

 private:
  friend Result<std::unique_ptr<OfflineTts>> NewOfflineTts(const TTSConfig& cfg);
  explicit OfflineTts(const engine* t) : t_(t) {}
  const engine* t_;
};

// Checks the model, lexicon, tokens and rule files and builds the voice.
Result<std::unique_ptr<OfflineTts>> NewOfflineTts(const TTSConfig& cfg);

}  // namespace qv::speech
