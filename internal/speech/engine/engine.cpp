/*
 * Binds the engine's C interface: its version strings, reading a WAV file into an owned Wave, and
 * two argument checks. ReadWave checks the path, then runs the engine's reader inside engineCall,
 * so an exception becomes ErrModelDamaged.
 */
#include "internal/speech/engine/engine.h"

#include <cstdint>
#include <limits>

#include "internal/speech/engine/engine_call.h"
#include "internal/speech/engine/model_files.h"
#include "internal/speech/engine/sherpa_capi.h"

namespace qv::speech {

EngineInfo EngineVersion() {
  EngineInfo info;
  // A null string from the engine leaves that field empty.
  if (const char* v = SherpaOnnxGetVersionStr()) info.Version = v;
  if (const char* sha = SherpaOnnxGetGitSha1()) info.GitSHA = sha;
  return info;
}

Result<Wave> ReadWave(const std::string& path) {
  if (Error err = checkModelFile("wave file", path)) return err;
  const SherpaOnnxWave* w = nullptr;
  Error err = engineCall("wave file " + path, ErrModelDamaged,
                         [&] { w = SherpaOnnxReadWave(path.c_str()); });
  if (err) return err;
  if (w == nullptr) {
    return WrapText("speech: wave file " + path + " is not mono 16-bit PCM WAV", ErrModelDamaged);
  }
  Wave out;
  out.SampleRate = w->sample_rate;
  if (w->num_samples > 0) out.Samples.assign(w->samples, w->samples + w->num_samples);
  // The samples are copied out before the engine's wave is freed.
  SherpaOnnxFreeWave(w);
  return out;
}

Error checkAudio(int sampleRate, size_t samples) {
  if (sampleRate <= 0 || samples == 0 ||
      samples > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return ErrInvalidAudio;
  }
  return nullptr;
}

Error checkThreads(std::string_view what, int threads) {
  // For example, threads 0 with what "recognizer" gives "speech: recognizer threads must be at
  // least 1, not 0".
  if (threads >= 1) return nullptr;
  std::string text = "speech: ";
  text += what;
  text += " threads must be at least 1, not " + std::to_string(threads);
  return WrapText(std::move(text), ErrInvalidConfig);
}

}  // namespace qv::speech
