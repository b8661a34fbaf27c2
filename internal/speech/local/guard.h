#pragma once
// The acoustic speech guard: how much a finished segment sounds like human speech, 0 to 1,
// whatever the recogniser made of it.
//
// It tags the segment audio (with its pre-roll and trailing audio) with the CED tagger in
// pieces of at most 30 s, each padded to at least 0.32 s, and takes the highest probability
// among the speech labels. The local decoder's recognition worker calls score, one segment at a
// time; close is called by the decoder's Close after that worker has ended.

#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "internal/speech/engine/tagger.h"
#include "internal/speech/local/config.h"

namespace qv::speech {

inline constexpr size_t guardMaxSamples = 480000;  // 30 s at 16 kHz
inline constexpr size_t guardMinSamples = 5120;    // 0.32 s

// The tagger labels counted as speech, filled when the program starts.
extern const std::set<std::string, std::less<>> cedSpeechLabels;

class voiceGuard {
 public:
  virtual ~voiceGuard() = default;
  // Releases the tagger; a second call does nothing.
  virtual void close() = 0;
  // Scores 16 kHz mono samples: (score, available). Not available when there is nothing to
  // score or a piece could not be tagged.
  virtual std::pair<float, bool> score(std::span<const float> samples) = 0;
};

class cedGuard final : public voiceGuard {
 public:
  // Tags one 16 kHz window with every class of the model; an error means the window could not
  // be tagged. Holds the tagger it uses.
  using tagFunc = std::function<Result<std::vector<AudioEvent>>(std::span<const float>)>;

  explicit cedGuard(tagFunc model) : model_(std::move(model)) {}
  void close() override { model_ = nullptr; }
  std::pair<float, bool> score(std::span<const float> samples) override;

 private:
  std::pair<float, bool> scoreWindow(std::span<const float> window);
  tagFunc model_;  // none after close
};

// The tagger configuration of the guard: the "guard" pack under the model root, every class
// of the label file.
TaggerConfig cedGuardConfig(std::string_view modelRoot, int threads);

// Verifies the "guard" pack (validateFor; its error unchanged) and builds the guard over it with
// `ASRThreads` threads. A tagger the engine will not make is "CED guard initialization failed".
Result<std::unique_ptr<voiceGuard>> newCEDGuard(const Config& cfg);

}  // namespace qv::speech
