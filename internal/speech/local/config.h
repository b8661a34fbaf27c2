#pragma once
// The on-device speech engine's one configuration record, its check against the installed model
// packs, and the engine settings every on-device part is built from.
//
// The runtime assembly fills a `Config` and hands it to the local decoder, the acoustic speech
// guard, the local voice and the file recogniser. Each of them first checks the packs it reads
// with `validateFor`, which refuses a setting the engine cannot take before any file is read and
// then verifies every file of the packs against the model-pack manifest (reading and hashing them
// again on every call, so a pack damaged since the last start is caught).
//
// Model files under the model root, by pack:
//   "vad"    vad/silero_vad.onnx                                  voice-activity detector
//   "asr"    asr/model.int8.onnx, asr/tokens.txt                  recogniser
//   "guard"  guard/model.int8.onnx, guard/class_labels_indices.csv acoustic speech guard
//   "tts"    tts/model.onnx, tts/lexicon.txt, tts/tokens.txt, tts/*.fst   local voice
//
// Everything here is a pure function of its arguments and the files; safe on any thread.

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/i18n/messages.h"
#include "internal/speech/engine/recognizer.h"
#include "internal/speech/engine/tts.h"
#include "internal/speech/engine/vad.h"

namespace qv::speech {

// What the runtime assembly passes for the two thread counts.
inline constexpr int DefaultTTSThreads = 4;
inline constexpr int DefaultASRThreads = 1;

struct Config {
  std::string Provider = "cpu";        // only "cpu" is accepted
  int TTSThreads = DefaultTTSThreads;  // 1 to 4
  int ASRThreads = DefaultASRThreads;  // 1 to 4
  std::string ModelRoot;               // one sub-folder per model pack
  std::string ManifestPath;            // the model-pack manifest
  i18n::Current Messages;              // the message catalog; absent: the Chinese table
  // Packs whose files this start has just hashed and found installed: they are not hashed again.
  std::set<std::string> Verified;
};

// Checks the settings, then verifies each pack of `ids` under the model root against the
// manifest (those in `Verified` only by their manifest entry). The first failure wins: the
// setting's own text, the manifest's or the pack's error unchanged, or "manifest has no <id>
// package".
Error validateFor(const Config& cfg, const std::vector<std::string_view>& ids);

// The recogniser settings: the "asr" pack, language "auto", inverse text normalisation on,
// `ASRThreads` threads on the CPU.
RecognizerConfig recognizerConfig(const Config& cfg);

// The voice settings: the "tts" pack with every tts/*.fst rule file in name order, one sentence
// per batch, `TTSThreads` threads on the CPU.
TTSConfig synthesizerConfig(const Config& cfg);

// The detector settings of the local decoder: the "vad" pack, 0.4 s of silence closes a segment,
// 30 s of speech is cut, `ASRThreads` threads on the CPU.
VADConfig detectorConfig(const Config& cfg);

// The failure of building an engine object: `what` with the binding's error attached, and its
// text added after a colon unless the engine merely refused the configuration.
Error initFailed(const Sentinel& what, const Error& cause);

// The texts of the speech components: the catalog's current table, or the Chinese table when the
// catalog is absent.
std::function<i18n::Messages()> speechCopy(const i18n::Current& catalog);

}  // namespace qv::speech
