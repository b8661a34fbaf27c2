/*
 * Scores how much a finished segment sounds like human speech. It cuts the segment into equal
 * windows, tags each window through the function that cedGuard holds, and keeps the highest
 * probability found among the eight labels in cedSpeechLabels. newCEDGuard verifies the "guard"
 * pack, builds the tagger and wraps it in a closure. score calls scoreWindow once per window, and
 * scoreWindow pads short windows with zeros before calling that closure.
 */
#include "internal/speech/local/guard.h"

#include <algorithm>

#include "internal/speech/contract/errors.h"

namespace qv::speech {

const std::set<std::string, std::less<>> cedSpeechLabels = {
    "Speech",
    "Male speech, man speaking",
    "Female speech, woman speaking",
    "Child speech, kid speaking",
    "Conversation",
    "Narration, monologue",
    "Speech synthesizer",
    "Whispering",
};

namespace {
// Every class of the AudioSet label file the CED models are trained on.
constexpr int guardTopK = 527;
}  // namespace

std::pair<float, bool> cedGuard::score(std::span<const float> samples) {
  const size_t n = samples.size();
  if (n == 0) return {0.0f, false};
  // Equal pieces (the last one shorter) rather than 30 s and a remainder, so that no piece is
  // a sliver the tagger cannot judge.
  const size_t windows = (n + guardMaxSamples - 1) / guardMaxSamples;
  const size_t length = (n + windows - 1) / windows;
  float best = 0.0f;
  for (size_t at = 0; at < n; at += length) {
    auto [s, ok] = scoreWindow(samples.subspan(at, std::min(length, n - at)));
    // If any one window fails, the whole segment is unavailable rather than scored from the other
    // windows.
    if (!ok) return {0.0f, false};
    best = std::max(best, s);
  }
  return {best, true};
}

std::pair<float, bool> cedGuard::scoreWindow(std::span<const float> window) {
  if (!model_) return {0.0f, false};
  std::vector<float> padded;
  if (window.size() < guardMinSamples) {
    padded.assign(guardMinSamples, 0.0f);
    std::copy(window.begin(), window.end(), padded.begin());
    // window now points into padded, which lives until this function returns.
    window = padded;
  }
  Result<std::vector<AudioEvent>> events = model_(window);
  // A tagger that answers with no events counts as unavailable, not as a score of 0.
  if (!events || events->empty()) return {0.0f, false};
  float best = 0.0f;
  for (const AudioEvent& e : *events) {
    // Names must match exactly, and best starts at 0, so negative probabilities never raise the
    // score.
    if (cedSpeechLabels.count(e.Name) != 0) best = std::max(best, e.Prob);
  }
  return {best, true};
}

TaggerConfig cedGuardConfig(std::string_view modelRoot, int threads) {
  std::string root(modelRoot);
  TaggerConfig cfg;
  cfg.Model = root + "/guard/model.int8.onnx";
  cfg.Labels = root + "/guard/class_labels_indices.csv";
  cfg.NumThreads = threads;
  cfg.Provider = "cpu";
  cfg.TopK = guardTopK;
  return cfg;
}

Result<std::unique_ptr<voiceGuard>> newCEDGuard(const Config& cfg) {
  if (Error err = validateFor(cfg, {"guard"})) return err;
  Result<std::unique_ptr<AudioTagger>> tagger =
      NewAudioTagger(cedGuardConfig(cfg.ModelRoot, cfg.ASRThreads));
  if (!tagger) return initFailed(errGuardInit, tagger.error());
  // A shared_ptr makes the capturing lambda copyable, which std::function requires. close drops
  // the closure and with it this reference to the tagger.
  std::shared_ptr<const AudioTagger> model(std::move(*tagger));
  return std::unique_ptr<voiceGuard>(new cedGuard(
      [model](std::span<const float> window) { return model->Tag(16000, window, guardTopK); }));
}

}  // namespace qv::speech
