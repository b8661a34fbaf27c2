/*
 * Tests LoadManifest and LoadSourceManifest by writing manifest text into a temporary folder and
 * comparing decoded values or the exact error text. The helpers `pack` and `files` build a valid
 * pack and file list, so each case changes one thing.
 */
#include "internal/modelpack/manifest.h"

#include <gtest/gtest.h>

#include "internal/base/atomic_file.h"
#include "internal/modelpack/fixture_test.h"
#include "internal/testing/temp_dir.h"

namespace qv::modelpack {
namespace {

// A valid 64-digit digest for cases that need a well-formed file entry.
const std::string digest(64, 'a');

// Builds a pack that passes every rule unless `files` or `extra` changes it. `extra` is spliced in
// right after the files array, so it must begin with a comma.
std::string pack(const std::string& id, const std::string& extra = "",
                 const std::string& files = "[{\"path\": \"asr/model.onnx\", \"sha256\": \"" +
                                            std::string(64, 'a') + "\"}]") {
  return "{\"id\": \"" + id +
         "\", \"source\": \"https://example.org/a.tar.bz2\", \"license\": \"MIT\", "
         "\"bytes\": 10, \"sample_rate\": 16000, \"files\": " +
         files + extra + "}";
}

// A one-file list, valid unless the path or digest given breaks a rule.
std::string files(const std::string& path, const std::string& sha = std::string(64, 'a')) {
  return "[{\"path\": \"" + path + "\", \"sha256\": \"" + sha + "\"}]";
}

class ManifestTest : public ::testing::Test {
 protected:
  // Each call overwrites the same manifest.json, so cases within one test do not pile up files.
  Result<Manifest> load(const std::string& text) {
    std::string path = dir.Join("manifest.json");
    EXPECT_FALSE(WriteFileAtomic(path, text));
    return LoadManifest(path);
  }
  qv::testing::TempDir dir;
};

TEST_F(ManifestTest, LoadsPacksInOrder) {
  Result<Manifest> m = load(R"({"models": [
    {"id": "vad", "source": "https://a/v.tar.bz2", "license": "MIT", "bytes": 2327524,
     "sample_rate": 16000,
     "files": [{"path": "vad/silero_vad.onnx", "sha256": ")" +
                            std::string(64, 'b') + R"("}]},
    {"id": "asr", "source": "https://a/s.tar.bz2", "license": "Apache-2.0", "bytes": 0,
     "files": [{"path": "asr/model.int8.onnx", "sha256": ")" +
                            std::string(64, 'C') + R"("},
               {"path": "asr/tokens.txt", "sha256": ")" +
                            std::string(64, 'd') + R"("}]},
    {"id": "vad", "source": null, "license": "x", "bytes": 1, "files": []}
  ]})");
  // The third pack repeats an id and is refused; load the first two alone for the values.
  EXPECT_EQ(m.error().Text(), "model id is missing or duplicated");

  m = load(R"({"models": [
    {"id": "vad", "source": "https://a/v.tar.bz2", "license": "MIT", "bytes": 2327524,
     "sample_rate": 16000,
     "files": [{"path": "vad/silero_vad.onnx", "sha256": ")" +
           std::string(64, 'b') + R"("}]},
    {"id": "asr", "source": "https://a/s.tar.bz2", "license": "Apache-2.0", "bytes": 0,
     "files": [{"path": "asr/model.int8.onnx", "sha256": ")" +
           std::string(64, 'C') + R"("},
               {"path": "asr/tokens.txt", "sha256": ")" +
           std::string(64, 'd') + R"("}]}
  ]})");
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  ASSERT_EQ(m->Models.size(), 2u);
  const Package& vad = m->Models[0];
  EXPECT_EQ(vad.ID, "vad");
  EXPECT_EQ(vad.Source, "https://a/v.tar.bz2");
  EXPECT_EQ(vad.License, "MIT");
  EXPECT_EQ(vad.Bytes, 2327524);
  EXPECT_EQ(vad.SampleRate, 16000);
  ASSERT_EQ(vad.Files.size(), 1u);
  EXPECT_EQ(vad.Files[0].Path, "vad/silero_vad.onnx");
  // sample_rate is optional; the asr pack leaves it out and gets 0.
  EXPECT_EQ(m->Models[1].SampleRate, 0);
  // Digests are compared with lower-case text, so capitals are read as lower case.
  EXPECT_EQ(m->Models[1].Files[0].SHA256, std::string(64, 'c'));

  std::optional<Package> asr = m->Get("asr");
  ASSERT_TRUE(asr.has_value());
  EXPECT_EQ(asr->Files.size(), 2u);
  EXPECT_FALSE(m->Get("tts").has_value());
}

TEST_F(ManifestTest, RefusesWithTheExactMessage) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const std::string ok = pack("asr");
  // Decoding and reading errors carry the "model manifest: " prefix, while rule errors from
  // `check` and trailing data do not.
  const Case cases[] = {
      {"unknown top-level key", R"({"models": [)" + ok + R"(], "extra": 1})",
       "model manifest: json: unknown field \"extra\""},
      {"unknown pack key", "{\"models\": [" + pack("asr", ", \"homepage\": \"x\"") + "]}",
       "model manifest: json: unknown field \"homepage\""},
      {"unknown file key",
       "{\"models\": [" +
           pack("asr", "", "[{\"path\": \"asr/a\", \"sha256\": \"" + digest + "\", \"size\": 1}]") +
           "]}",
       "model manifest: json: unknown field \"size\""},
      {"mis-cased key", R"({"Models": [)" + ok + "]}",
       "model manifest: json: unknown field \"Models\""},
      {"second value", "{\"models\": [" + ok + "]} {}", "trailing manifest data"},
      {"garbage after the value", "{\"models\": [" + ok + "]} x", "trailing manifest data"},
      {"broken json", "{\"models\": [", "model manifest: unexpected EOF"},
      {"empty file", "", "model manifest: EOF"},
      {"wrong type", R"({"models": {}})",
       "model manifest: json: cannot unmarshal object into field \"models\" of type "
       "[]modelpack.Package"},
      {"no models", R"({"models": []})", "no models in manifest"},
      {"null models", R"({"models": null})", "no models in manifest"},
      {"repeated id", "{\"models\": [" + ok + ", " + pack("asr") + "]}",
       "model id is missing or duplicated"},
      {"empty id", "{\"models\": [" + pack("") + "]}", "model id is missing or duplicated"},
      {"parent folder as id", "{\"models\": [" + pack("..") + "]}",
       "model id must be a plain folder name"},
      {"this folder as id", "{\"models\": [" + pack(".") + "]}",
       "model id must be a plain folder name"},
      {"id with a trailing slash", "{\"models\": [" + pack("vad/") + "]}",
       "model id must be a plain folder name"},
      {"id of two folders", "{\"models\": [" + pack("a/b") + "]}",
       "model id must be a plain folder name"},
      {"hidden id", "{\"models\": [" + pack(".downloads") + "]}",
       "model id must be a plain folder name"},
      {"id with a NUL", "{\"models\": [" + pack("vad\\u0000x") + "]}",
       "model id must be a plain folder name"},
      {"http source",
       R"({"models": [{"id": "a", "source": "http://x/a.tar.bz2", "license": "MIT", "files": )" +
           files("a/b") + "}]}",
       "model provenance is incomplete"},
      {"empty license",
       R"({"models": [{"id": "a", "source": "https://x/a.tar.bz2", "license": "", "files": )" +
           files("a/b") + "}]}",
       "model provenance is incomplete"},
      {"negative size",
       R"({"models": [{"id": "a", "source": "https://x", "license": "MIT", "bytes": -1, "files": )" +
           files("a/b") + "}]}",
       "model size is negative"},
      {"no files", "{\"models\": [" + pack("asr", "", "[]") + "]}", "model has no files"},
      {"parent step", "{\"models\": [" + pack("asr", "", files("../asr/a")) + "]}",
       "model path must be a clean relative path"},
      {"absolute path", "{\"models\": [" + pack("asr", "", files("/asr/a")) + "]}",
       "model path must be a clean relative path"},
      {"unclean path", "{\"models\": [" + pack("asr", "", files("asr//a")) + "]}",
       "model path must be a clean relative path"},
      {"dot path", "{\"models\": [" + pack("asr", "", files("./asr/a")) + "]}",
       "model path must be a clean relative path"},
      {"empty path", "{\"models\": [" + pack("asr", "", files("")) + "]}",
       "model path must be a clean relative path"},
      {"63 hex digits",
       "{\"models\": [" + pack("asr", "", files("asr/a", std::string(63, 'a'))) + "]}",
       "invalid model SHA-256"},
      {"65 hex digits",
       "{\"models\": [" + pack("asr", "", files("asr/a", std::string(65, 'a'))) + "]}",
       "invalid model SHA-256"},
      {"not hex", "{\"models\": [" + pack("asr", "", files("asr/a", std::string(64, 'g'))) + "]}",
       "invalid model SHA-256"},
      // The checks run in order: the first pack's fault is reported before the second's.
      {"first fault wins", "{\"models\": [" + pack("asr", "", "[]") + ", " + pack("asr") + "]}",
       "model has no files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Manifest> m = load(c.text);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().Text(), c.want);
  }
}

TEST_F(ManifestTest, ReadsOnlyTheFirstMebibyte) {
  const std::string value = "{\"models\": [" + pack("asr") + "]}";
  // A manifest that runs past the limit is cut there and cannot be read.
  Result<Manifest> m = load(std::string(manifestLimit - 10, ' ') + value);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Text(), "model manifest: unexpected EOF");
}

TEST_F(ManifestTest, MissingFile) {
  Result<Manifest> m = LoadManifest(dir.Join("absent.json"));
  ASSERT_FALSE(m.has_value());
  // A missing file keeps its not-exist identity through the wrapping.
  EXPECT_TRUE(Is(m.error(), ErrNotExist));
  EXPECT_EQ(m.error().Text().rfind("model manifest: ", 0), 0u) << m.error().Text();
}

// The shipped manifest with the one the run command prepared beside it.
TEST_F(ManifestTest, SourceManifestAddsThePreparedPacks) {
  const std::string shipped = dir.Join("manifest.json");
  const std::string prepared = dir.Join(std::string(preparedManifestName));
  ASSERT_FALSE(
      WriteFileAtomic(shipped, "{\"models\": [" + pack("vad") + ", " + pack("asr") + "]}"));

  Result<Manifest> alone = LoadSourceManifest(shipped);
  ASSERT_TRUE(alone.has_value()) << alone.error().Text();
  EXPECT_EQ(alone->Models.size(), 2u);

  // A prepared pack follows the shipped ones; one the application ships is taken from it.
  ASSERT_FALSE(WriteFileAtomic(prepared, "{\"models\": [" +
                                             pack("asr", "", files("asr/other.onnx")) + ", " +
                                             pack("tts", "", files("tts/model.onnx")) + "]}"));
  Result<Manifest> both = LoadSourceManifest(shipped);
  ASSERT_TRUE(both.has_value()) << both.error().Text();
  ASSERT_EQ(both->Models.size(), 3u);
  // The shipped asr pack is kept, so its file is asr/model.onnx rather than the prepared
  // asr/other.onnx.
  EXPECT_EQ(both->Models[1].Files[0].Path, "asr/model.onnx");
  EXPECT_EQ(both->Models[2].ID, "tts");

  // A prepared manifest that breaks the rules is refused by name.
  ASSERT_FALSE(WriteFileAtomic(prepared, "{\"models\": [" + pack("tts", ", \"extra\": 1") + "]}"));
  Result<Manifest> bad = LoadSourceManifest(shipped);
  ASSERT_FALSE(bad.has_value());
  // The prepared file's error is prefixed with its name ahead of the loader's own prefix.
  EXPECT_EQ(bad.error().Text().rfind("manifest.prepared.json: model manifest: ", 0), 0u)
      << bad.error().Text();
}

}  // namespace
}  // namespace qv::modelpack
