#pragma once
// The on-device speech engine (sherpa-onnx with ONNX Runtime) as the rest of the program sees
// it: its version, and its reader of PCM WAV files. The engine's own owners are in vad.h,
// recognizer.h, tagger.h and tts.h; none of the engine's types appears in any header of this
// package.
//
// Every function here may be called from any thread.

#include <string>
#include <vector>

#include "internal/base/result.h"

namespace qv::speech {

struct EngineInfo {
  std::string Version;  // "1.13.4"
  std::string GitSHA;   // short commit of the engine build
};

// The version of the engine library that was loaded.
EngineInfo EngineVersion();

// Mono audio as floating-point samples in [-1, 1].
struct Wave {
  int SampleRate = 0;
  std::vector<float> Samples;
};

// Reads a mono 16-bit PCM WAV file (the only form the engine reads).
Result<Wave> ReadWave(const std::string& path);

}  // namespace qv::speech
