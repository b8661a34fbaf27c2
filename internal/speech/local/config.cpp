/*
 * Turns one Config into the engine settings for the recogniser, the voice and the voice-activity
 * detector, each made from fixed values, paths joined under ModelRoot and the configured thread
 * counts. validateFor is meant to run before any of them: it refuses bad settings in a fixed order
 * before touching a file, then loads the manifest and, for each requested pack, requires an entry
 * and hashes the pack unless Verified names it. initFailed and speechCopy shape the errors and
 * message texts that the engine parts report.
 */
#include "internal/speech/local/config.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "internal/base/gofmt.h"
#include "internal/modelpack/manifest.h"
#include "internal/modelpack/state.h"
#include "internal/speech/contract/errors.h"

namespace qv::speech {

namespace {

// Joins rel onto ModelRoot using filesystem path rules; for example, root "/m" and
// "asr/tokens.txt" give "/m/asr/tokens.txt".
std::string under(const Config& cfg, std::string_view rel) {
  return (std::filesystem::path(cfg.ModelRoot) / rel).string();
}

// Every tts/*.fst path under the model root, in name order, joined by ",".
std::string ruleFiles(const Config& cfg) {
  std::vector<std::string> names;
  // The error_code overloads keep a missing or unreadable tts folder from throwing: the loop
  // stops, and whatever was collected before the error is used, which is an empty string when the
  // folder is missing.
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::path(cfg.ModelRoot) / "tts";
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Suffix test on the file name: "numbers.fst" is kept, while "lexicon.txt" and a file named
    // just "fst" (shorter than four characters) are skipped.
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".fst") == 0) {
      names.push_back(std::move(name));
    }
  }
  // Sorting by name makes the result independent of directory order, so dates.fst always comes
  // before numbers.fst.
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ',';
    out += (dir / name).string();
  }
  return out;
}

}  // namespace

Error validateFor(const Config& cfg, const std::vector<std::string_view>& ids) {
  // The order of checks matters: the provider comes first, so "gpu" together with zero threads
  // reports the provider error. Thread counts must lie in 1 to 4, and the root and manifest paths
  // must not be empty, all before any file is read.
  if (cfg.Provider != "cpu") return errProviderNotCPU;
  if (cfg.TTSThreads < 1 || cfg.TTSThreads > 4) return errTTSThreads;
  if (cfg.ASRThreads < 1 || cfg.ASRThreads > 4) return errASRThreads;
  if (cfg.ModelRoot.empty()) return errNoModelRoot;
  if (cfg.ManifestPath.empty()) return errNoManifest;
  Result<modelpack::Manifest> manifest = modelpack::LoadSourceManifest(cfg.ManifestPath);
  if (!manifest) return manifest.error();
  // The first failure returns. The manifest lookup comes before the Verified skip, so a pack
  // listed in Verified but missing from the manifest still fails.
  for (std::string_view id : ids) {
    std::optional<modelpack::Package> pkg = manifest->Get(id);
    if (!pkg) return New(Sprintf("manifest has no %s package", id));
    if (cfg.Verified.count(std::string(id)) != 0) continue;
    if (Error err = modelpack::VerifyPackage(cfg.ModelRoot, *pkg)) return err;
  }
  return nullptr;
}

RecognizerConfig recognizerConfig(const Config& cfg) {
  RecognizerConfig c;
  c.SampleRate = 16000;
  c.FeatureDim = 80;
  c.Model = under(cfg, "asr/model.int8.onnx");
  c.Language = "auto";
  c.UseITN = true;
  c.Tokens = under(cfg, "asr/tokens.txt");
  c.NumThreads = cfg.ASRThreads;
  c.Provider = "cpu";
  return c;
}

TTSConfig synthesizerConfig(const Config& cfg) {
  TTSConfig c;
  c.Model = under(cfg, "tts/model.onnx");
  c.Lexicon = under(cfg, "tts/lexicon.txt");
  c.Tokens = under(cfg, "tts/tokens.txt");
  c.NoiseScale = 0.667f;
  c.NoiseScaleW = 0.8f;
  c.LengthScale = 1.0f;
  c.NumThreads = cfg.TTSThreads;
  c.Provider = "cpu";
  c.RuleFsts = ruleFiles(cfg);
  c.MaxNumSentences = 1;
  return c;
}

VADConfig detectorConfig(const Config& cfg) {
  VADConfig c;
  c.Model = under(cfg, "vad/silero_vad.onnx");
  c.Threshold = 0.5f;
  c.MinSilenceDuration = 0.4f;
  c.MinSpeechDuration = 0.25f;
  c.WindowSize = 512;
  c.MaxSpeechDuration = 30.0f;
  c.SampleRate = 16000;
  c.NumThreads = cfg.ASRThreads;
  c.Provider = "cpu";
  c.BufferSeconds = 60.0f;
  return c;
}

Error initFailed(const Sentinel& what, const Error& cause) {
  // With no cause, or when the cause is ErrEngineRefused, the text is what's own text alone;
  // otherwise the cause's text follows after ": ". Both errors stay attached either way, so Is
  // matches what as well as the cause.
  if (!cause || Is(cause, ErrEngineRefused)) return WrapText(what.text(), {Error(what), cause});
  return WrapText(Cat(what.text(), ": ", cause.Text()), {Error(what), cause});
}

// An absent catalog yields a function that always returns the Chinese table. Otherwise the catalog
// is captured and read on each call, so a later Set on it changes what the same function returns.
std::function<i18n::Messages()> speechCopy(const i18n::Current& catalog) {
  if (!catalog) return [] { return i18n::Zh(); };
  return [catalog] { return catalog.Get(); };
}

}  // namespace qv::speech
