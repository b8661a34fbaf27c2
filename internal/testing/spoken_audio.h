#pragma once
// Spoken test audio: a sentence said by espeak-ng and converted by sox to the 16 kHz mono 16-bit
// PCM WAV the speech engines take and produce, and a reader for such files. The tools run as
// child processes on the calling thread.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace qv::testing {

// True when espeak-ng and sox can both be found on the PATH.
bool SpeechToolsAvailable();

struct SpeakOptions {
  std::string voice{};   // espeak-ng's -v voice; empty for its default
  double padBefore = 0;  // seconds of silence before the speech
  double padAfter = 0;   // ... and after it
  bool dither = true;    // false: sox converts undithered, so added silence is exact zeros
};

// The two files SpeakToWav leaves in its folder.
struct SpokenFiles {
  std::string raw;  // <name>.raw.wav: espeak-ng's own output at the synthesiser's rate
  std::string wav;  // <name>.wav: 16 kHz mono 16-bit PCM
};

// Speaks `text` into `<dir>/<name>.wav` (made afresh; `dir` must exist).
Result<SpokenFiles> SpeakToWav(const std::string& dir, std::string_view text, std::string_view name,
                               const SpeakOptions& options = {});

// SpeakToWav, then the samples of `<name>.wav` (the files stay for callers that want them).
Result<std::vector<float>> SpeakToSamples(const std::string& dir, std::string_view text,
                                          std::string_view name, const SpeakOptions& options = {});

// The samples of a 16-bit mono PCM WAV file at its own rate, scaled to [-1, 1).
struct WavSamples {
  int rate = 0;
  std::vector<float> samples;
};
Result<WavSamples> ReadWavMono16(const std::string& path);

// ReadWavMono16, refusing any rate but 16 kHz.
Result<std::vector<float>> ReadWav16kMono(const std::string& path);

}  // namespace qv::testing
