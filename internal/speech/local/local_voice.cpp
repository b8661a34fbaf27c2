/*
 * Local speech output and file recognition. nativeSynth splits text with its shaping, rewrites
 * each piece, and passes the pieces one by one to a Probe over the engine's voice. NewLocalSynth
 * verifies the "tts" pack before building that voice. FileRecognizer builds its recogniser on
 * first use under its mutex and keeps it until Close.
 */
#include "internal/speech/local/local_voice.h"

#include <utility>

#include "internal/speech/contract/errors.h"
#include "internal/speech/text/sentences.h"
#include "internal/speech/text/shaping.h"

namespace qv::speech {

speechShaping localShaping() {
  speechShaping s;
  s.split = [](std::string_view text) { return splitSpeech(text); };
  // Terms are rewritten first, then numbers, on the result of that rewrite.
  s.shape = [](std::string_view piece) { return numbersForSpeech(termsForSpeech(piece)); };
  return s;
}

nativeSynth::nativeSynth(std::unique_ptr<Probe> probe, speechShaping shaping)
    : probe(std::move(probe)), shaping(std::move(shaping)) {}

Error nativeSynth::Generate(const Context& ctx, std::string_view text, const EmitFunc& emit) {
  std::vector<std::string> pieces = shaping.split(text);
  // Text that splits into no pieces is an error rather than silence.
  if (pieces.empty()) return errEmptyText;
  for (const std::string& piece : pieces) {
    // Cancellation is checked between pieces, so a cancel takes effect once the current piece
    // ends.
    if (Error err = ctx.Err()) return err;
    if (Error err = probe->Generate(ctx, shaping.shape(piece), 0, emit)) return err;
  }
  return nullptr;
}

Error nativeSynth::Close() { return probe->Close(); }

Result<std::unique_ptr<Synthesizer>> NewLocalSynth(const Config& cfg, speechShaping shaping) {
  if (Error err = validateFor(cfg, {"tts"})) return err;
  Result<std::unique_ptr<OfflineTts>> tts = NewOfflineTts(synthesizerConfig(cfg));
  if (!tts) return initFailed(errTTSInit, tts.error());
  auto probe = std::make_unique<Probe>(nullptr, engineVoice(std::move(*tts)));
  return std::unique_ptr<Synthesizer>(
      std::make_unique<nativeSynth>(std::move(probe), std::move(shaping)));
}

Result<std::string> FileRecognizer::Recognize(const Context& ctx, const core::PCM& pcm) {
  if (Error err = ctx.Err()) return err;
  if (pcm.Rate <= 0 || pcm.Samples.empty()) return Error(ErrInvalidAudio);
  std::lock_guard lock(mu);
  if (closed) return Error(errRecognizerClosed);
  if (!rec) {
    // A failed check or build leaves rec empty, so the next call tries again.
    if (Error err = validateFor(cfg, {"asr"})) return err;
    Result<std::unique_ptr<OfflineRecognizer>> made = NewOfflineRecognizer(recognizerConfig(cfg));
    if (!made) return initFailed(errFileASRInit, made.error());
    rec = std::move(*made);
  }
  Result<Recognition> r = rec->Recognize(pcm.Rate, pcm.Samples);
  if (!r) return r.error();
  // A cancel that arrives during recognition discards the text.
  if (Error err = ctx.Err()) return err;
  return std::move(r->Text);
}

// After Close, Recognize returns errRecognizerClosed and never rebuilds the recogniser.
Error FileRecognizer::Close() {
  std::lock_guard lock(mu);
  closed = true;
  rec.reset();
  return nullptr;
}

}  // namespace qv::speech
