// The manifest in the source tree is the model source folder of development launches: it must
// load, its "vad" pack must be the Silero model the dependency installer brings, and together
// with the packs still waiting for their digests it must name every file the engine loads.

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "internal/base/json.h"
#include "internal/modelpack/fixture_test.h"
#include "internal/modelpack/manifest.h"
#include "internal/modelpack/state.h"
#include "internal/testing/source_paths.h"
#include "internal/testing/temp_dir.h"

namespace qv::modelpack {
namespace {

TEST(ShippedManifest, LoadsAndItsVadPackIsTheInstalledSileroModel) {
  Result<Manifest> m = LoadManifest(qv::testing::SourceDir() + "/models/manifest.json");
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  std::optional<Package> vad = m->Get("vad");
  ASSERT_TRUE(vad.has_value());
  const std::string silero = qv::testing::NpmDir() + "/test-models/vad/silero_vad.onnx";
  if (!testfix::Exists(silero)) GTEST_SKIP() << "no Silero model; run scripts/install-deps.sh";
  qv::testing::TempDir root;
  testfix::WriteAll(root.Join("vad/silero_vad.onnx"), testfix::ReadAll(silero));
  EXPECT_FALSE(VerifyPackage(root.path(), *vad));
  Result<State> bySize = stateBySize(root.path(), *vad);
  ASSERT_TRUE(bySize.has_value());
  EXPECT_EQ(*bySize, StateInstalled);
}

TEST(ShippedManifest, NamesEveryFileTheEngineLoads) {
  Result<Manifest> m = LoadManifest(qv::testing::SourceDir() + "/models/manifest.json");
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  std::set<std::string> ids, paths;
  for (const Package& p : m->Models) {
    ids.insert(p.ID);
    for (const File& f : p.Files) paths.insert(f.Path);
  }
  Result<json::Value> pending =
      json::Parse(testfix::ReadAll(qv::testing::SourceDir() + "/models/manifest.pending.json"));
  ASSERT_TRUE(pending.has_value()) << pending.error().Text();
  for (const json::Value& p : (*pending)["models"]) {
    const std::string id = p["id"].get<std::string>();
    EXPECT_TRUE(ids.insert(id).second) << id << " is both finished and pending";
    for (const json::Value& f : p["files"]) paths.insert(f.get<std::string>());
  }
  EXPECT_EQ(ids, (std::set<std::string>{"vad", "asr", "guard", "tts", "cleanup"}));
  for (const char* want :
       {"vad/silero_vad.onnx", "asr/model.int8.onnx", "asr/tokens.txt", "guard/model.int8.onnx",
        "guard/class_labels_indices.csv", "tts/model.onnx", "tts/lexicon.txt", "tts/tokens.txt",
        "cleanup/cleanup-1-q4_k_m.gguf"}) {
    EXPECT_EQ(paths.count(want), 1u) << want;
  }
}

}  // namespace
}  // namespace qv::modelpack
