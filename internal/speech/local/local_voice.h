#pragma once
// The on-device voice and the recogniser for saved recordings, both built from the speech
// `Config` (config.h).
//
// `nativeSynth` speaks a text with the "tts" pack: it cuts the text into spoken pieces, shapes
// each for speech (technical terms, then numbers) and synthesises it with speaker 0 through a
// `Probe`, which hands the audio on piece by piece. One Generate at a time (the probe's lock);
// Close from any thread waits for a running one.
//
// `FileRecognizer` recognises whole recordings (the dictation history's "recognise again") with
// the "asr" pack, building the engine's recogniser on first use. Its lock is held for a whole
// recognition, so calls are serialised and Close waits for a running one.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/core/speech.h"
#include "internal/speech/contract/session.h"
#include "internal/speech/local/config.h"
#include "internal/speech/local/probe.h"

namespace qv::speech {

// How the local voice turns a text into what it says: the spoken pieces of a text (none when
// there is nothing to say) and the rewrite of one piece for the voice.
struct speechShaping {
  std::function<std::vector<std::string>(std::string_view)> split;
  std::function<std::string(std::string_view)> shape;
};

// What the local voice uses: the pieces of splitSpeech, each with its technical terms and then
// its numbers rewritten for speech.
speechShaping localShaping();

class nativeSynth final : public Synthesizer {
 public:
  nativeSynth(std::unique_ptr<Probe> probe, speechShaping shaping);
  // "speech text is empty" when nothing is left to say; otherwise the first failure of a piece
  // (the context's error, the probe's, or emit's unchanged).
  Error Generate(const Context& ctx, std::string_view text, const EmitFunc& emit) override;
  Error Close() override;

 private:
  const std::unique_ptr<Probe> probe;
  const speechShaping shaping;
};

// Verifies the "tts" pack and builds the voice: "CPU TTS initialization failed" when the engine
// will not make it.
Result<std::unique_ptr<Synthesizer>> NewLocalSynth(const Config& cfg,
                                                   speechShaping shaping = localShaping());

class FileRecognizer {
 public:
  explicit FileRecognizer(Config cfg) : cfg(std::move(cfg)) {}
  FileRecognizer(const FileRecognizer&) = delete;
  FileRecognizer& operator=(const FileRecognizer&) = delete;

  // The text of a whole recording at its own rate, exactly as the model gave it. Errors: the
  // context's, "speech: empty or invalid audio", "speech: recogniser is closed", the pack
  // check's, "speech: CPU offline ASR initialization failed".
  Result<std::string> Recognize(const Context& ctx, const core::PCM& pcm);
  // Releases the recogniser once no recognition runs; later calls are refused. Never fails.
  Error Close();

 private:
  std::mutex mu;  // held for a whole recognition
  const Config cfg;
  std::unique_ptr<OfflineRecognizer> rec;  // guarded by mu: made on first use
  bool closed = false;                     // guarded by mu
};

}  // namespace qv::speech
