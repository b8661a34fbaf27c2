#pragma once
// The thin layer through which the speech package drives the offline engine: `Probe` holds one
// offline voice and one offline recogniser and serialises the use of each, and its voice hands
// the caller audio piece by piece as the engine makes it, holding back leading silence.
//
// The local voice speaks through a probe; the local decoder and the file recogniser use the
// recogniser owners directly. The engine objects are reached through two small interfaces
// (`ttsEngine`, `asrEngine`) so that the probe's own rules can be tried against scripted
// engines; `engineVoice` and `engineRecognizer` wrap the real owners.
//
// Threads: one generation at a time (ttsMu) and one recognition at a time (asrMu); a generation
// and a recognition may run together. Close takes asrMu, then ttsMu, so it waits for both. The
// piece callback runs on the thread that called Generate, inside the engine's call; `emit` may
// block (it hands pieces to the device) and so paces the engine.

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/core/speech.h"
#include "internal/speech/contract/session.h"
#include "internal/speech/engine/recognizer.h"
#include "internal/speech/engine/tts.h"

namespace qv::speech {

// The engine's offline voice as the probe uses it.
class ttsEngine {
 public:
  virtual ~ttsEngine() = default;
  virtual int sampleRate() const = 0;
  // As OfflineTts::Generate: pieces to `onPiece` while it goes on, the whole audio at the end.
  virtual Result<GeneratedAudio> generate(std::string_view text, int speaker, float speed,
                                          const PieceFunc& onPiece) = 0;
};

// The engine's offline recogniser as its users see it: one whole utterance in, its result out.
class asrEngine {
 public:
  virtual ~asrEngine() = default;
  virtual Result<Recognition> recognize(int sampleRate, std::span<const float> samples) = 0;
};

std::unique_ptr<ttsEngine> engineVoice(std::unique_ptr<OfflineTts> tts);
std::unique_ptr<asrEngine> engineRecognizer(std::unique_ptr<OfflineRecognizer> rec);

// A sample is audible above this magnitude.
inline constexpr float silenceThreshold = 0.001f;

// Holds pieces back until one holds an audible sample, then lets them and every later piece
// through in order. Used by one Generate call on its thread.
class silenceGate {
 public:
  explicit silenceGate(const EmitFunc& emit) : emit_(emit) {}
  // Emits the piece (and the held ones before it) once audio is audible; else keeps it. The
  // first emit error is returned.
  Error push(core::PCM piece);
  bool audible() const { return audible_; }
  bool any() const { return any_; }
  // Forgets what is still held (silence after which nothing audible came).
  void dropHeld() { held_.clear(); }

 private:
  const EmitFunc& emit_;
  std::vector<core::PCM> held_;
  bool audible_ = false;
  bool any_ = false;
};

class Probe {
 public:
  // Either may be null.
  Probe(std::unique_ptr<asrEngine> recognizer, std::unique_ptr<ttsEngine> tts);
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // Synthesises `text` with `speaker` at the voice's own pace, handing the pieces to `emit` in
  // order with leading silence held back until the first audible sample. Errors: the context's,
  // "TTS is closed", "TTS generated no audio", errSilentSynthesis (emit never called), or the
  // first emit error unchanged.
  Error Generate(const Context& ctx, std::string_view text, int speaker, const EmitFunc& emit);
  // One whole utterance at its own rate: "empty or invalid audio", "ASR is closed", or the text.
  Result<std::string> Recognize(const core::PCM& pcm);
  // Releases the recogniser and the voice once both are idle; never fails.
  Error Close();

 private:
  std::mutex asrMu;
  std::mutex ttsMu;
  std::unique_ptr<asrEngine> recognizer;  // guarded by asrMu
  std::unique_ptr<ttsEngine> tts;         // guarded by ttsMu
};

}  // namespace qv::speech
