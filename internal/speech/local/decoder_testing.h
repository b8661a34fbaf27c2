#pragma once
// Test and benchmark helpers of the engine's on-device parts: model roots for the configuration
// check (chosen packs copied into a fresh folder: the stand-in recogniser, tagger and voice of
// test_assets.h and the real Silero detector as the "vad" pack, with a manifest.json that lists
// every file with its real digest), and captured frames cut from a recording.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "internal/audio/pipeline/frame.h"
#include "internal/base/clock.h"
#include "internal/base/gofmt.h"
#include "internal/base/result.h"
#include "internal/modelpack/state.h"
#include "internal/speech/engine/test_assets.h"
#include "internal/speech/local/config.h"

namespace qv::speech::testing {

// One pack: its id and the folder whose files (all, or the ones named) become <root>/<id>/.
struct PackSource {
  PackSource(std::string id, std::string from, std::vector<std::string> only = {})
      : id(std::move(id)), from(std::move(from)), only(std::move(only)) {}
  std::string id;
  std::string from;
  std::vector<std::string> only;
};

// Copies each pack into `root` and writes `root`/manifest.json listing them, in order.
inline Result<Config> MakeModelRoot(const std::string& root, const std::vector<PackSource>& packs) {
  namespace fs = std::filesystem;
  std::string manifest = "{\"models\": [";
  for (size_t i = 0; i < packs.size(); ++i) {
    const PackSource& p = packs[i];
    std::error_code ec;
    fs::create_directories(fs::path(root) / p.id, ec);
    if (ec) return New("test model root: " + ec.message());
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(p.from, ec)) {
      std::string name = e.path().filename().string();
      if (!e.is_regular_file()) continue;
      if (p.only.empty() || std::find(p.only.begin(), p.only.end(), name) != p.only.end()) {
        names.push_back(std::move(name));
      }
    }
    if (ec) return New("test model root: " + p.from + ": " + ec.message());
    std::sort(names.begin(), names.end());
    std::string files;
    int64_t bytes = 0;
    for (const std::string& name : names) {
      const std::string rel = p.id + "/" + name;
      const std::string dst = root + "/" + rel;
      fs::copy_file(fs::path(p.from) / name, dst, fs::copy_options::overwrite_existing, ec);
      if (ec) return New("test model root: copy " + name + ": " + ec.message());
      int fd = ::open(dst.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return New("test model root: open " + dst);
      Result<std::string> sum = modelpack::hashFile(fd, dst);
      ::close(fd);
      if (!sum) return sum.error();
      bytes += static_cast<int64_t>(fs::file_size(dst, ec));
      if (!files.empty()) files += ", ";
      files += Sprintf(R"({"path": %q, "sha256": %q})", rel, *sum);
    }
    if (i > 0) manifest += ", ";
    manifest +=
        Sprintf(R"({"id": %q, "source": "https://models.example/%s.tar.bz2", "license": "test", )"
                R"("bytes": %d, "sample_rate": 16000, "files": [%s]})",
                p.id, p.id, bytes, files);
  }
  manifest += "]}";
  Config cfg;
  cfg.ModelRoot = root;
  cfg.ManifestPath = root + "/manifest.json";
  FILE* f = std::fopen(cfg.ManifestPath.c_str(), "w");
  if (f == nullptr) return New("test model root: cannot write the manifest");
  std::fputs(manifest.c_str(), f);
  std::fclose(f);
  return cfg;
}

// The folder holding the real Silero detector model.
inline std::string SileroFolder() {
  return std::filesystem::path(SileroModel()).parent_path().string();
}

// A model root with every pack ("vad" real, "asr", "guard" and "tts" stand-ins), made once per
// process; one thread each for the recogniser and the voice.
inline Result<Config> StandInConfig() {
  static Result<Config> made = []() -> Result<Config> {
    Result<std::string> models = StandInModels();
    if (!models) return models.error();
    Result<Config> cfg = MakeModelRoot(processScratch().path() + "/root",
                                       {{"vad", SileroFolder(), {"silero_vad.onnx"}},
                                        {"asr", *models + "/asr"},
                                        {"guard", *models + "/guard"},
                                        {"tts", *models + "/tts"}});
    if (!cfg) return cfg;
    cfg->TTSThreads = 1;
    cfg->ASRThreads = 1;
    return cfg;
  }();
  return made;
}

// Samples [at, at + n) of a 16 kHz recording as a complete captured frame of `generation`, timed
// by its position from `t0`.
inline audio::Frame CapturedFrame(const std::vector<float>& audio, size_t at, size_t n,
                                  uint64_t sequence, Time t0, uint64_t generation = 1) {
  audio::Frame f;
  f.Generation = generation;
  f.Sequence = sequence;
  f.SegmentID = 1;
  f.Complete = true;
  f.StartedAt = t0 + Duration(static_cast<int64_t>(at) * 62500);
  f.EndedAt = t0 + Duration(static_cast<int64_t>(at + n) * 62500);
  f.PCM.Rate = 16000;
  f.PCM.Samples.assign(audio.begin() + static_cast<std::ptrdiff_t>(at),
                       audio.begin() + static_cast<std::ptrdiff_t>(at + n));
  return f;
}

}  // namespace qv::speech::testing
