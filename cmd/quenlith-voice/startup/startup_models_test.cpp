/*
 * Tests startupModels against a temporary source folder whose manifest lists one cleanup file, and
 * a root that holds that file with the right size but the wrong digest. A table of folder results
 * checks installer presence, rootErr and the notice. A second test builds startupLocalModel and
 * drives one failing generation through it.
 */
#include "cmd/quenlith-voice/startup/startup_models.h"

#include <gtest/gtest.h>

#include "internal/base/atomic_file.h"
#include "internal/testing/temp_dir.h"

namespace qv::cmd {
namespace {

const ModelNoticeTexts modelTexts{i18n::Phrase::Words("root invalid"),
                                  i18n::Phrase::Words("dir unwritable")};

// A manifest with the cleanup pack: one file of 5 bytes whose digest is of other bytes, so a
// full check calls it outdated and only a size check calls it installed.
void writeSource(const std::string& source) {
  // 0700 creates the folder readable and writable only by the owner.
  ASSERT_FALSE(EnsureDir(source, 0700));
  ASSERT_FALSE(
      WriteFileAtomic(source + "/manifest.json",
                      R"({"models": [{"id": "cleanup", "source": "https://models.example/c.tar.bz2",
          "license": "Apache-2.0", "bytes": 5, "files": [{"path": "cleanup/cleanup-1-q4_k_m.gguf",
          "sha256": ")" + std::string(64, '0') +
                          R"("}]}]})"));
}

TEST(StartupModels, BuildsTheInstallerOrSaysWhyNot) {
  qv::testing::TempDir dir;
  const std::string source = dir.Join("source");
  const std::string root = dir.Join("root");
  writeSource(source);
  ASSERT_FALSE(EnsureDir(root + "/cleanup", 0700));
  // "GGUF!" is 5 bytes, matching the manifest's "bytes": 5, so the size check passes even though
  // the digest does not.
  ASSERT_FALSE(WriteFileAtomic(root + "/cleanup/cleanup-1-q4_k_m.gguf", "GGUF!"));
  // A plain file, used below as a model root that is not a folder.
  ASSERT_FALSE(WriteFileAtomic(dir.Join("plain-file"), "x"));
  // One error shared by the refused cases, so the tests can compare rootErr's text exactly.
  const Error rootFailed = New("development launch requires --models with an absolute path");

  struct Case {
    const char* name;
    Result<std::string> root;
    Result<std::string> source;
    bool installer;
    std::string err;  // text, or empty for none; "*" for any
    std::string notice;
  };
  // "both refused" shows the root's error wins; the last two cases give folders that startupModels
  // accepts but the installer rejects, so they get ModelDirUnwritable with any error text.
  const Case cases[] = {
      {"usable folders", root, source, true, "", "root invalid"},
      {"root refused", Result<std::string>(rootFailed), source, false, rootFailed.Text(),
       "root invalid"},
      {"both refused", Result<std::string>(rootFailed), Result<std::string>(rootFailed), false,
       rootFailed.Text(), "root invalid"},
      {"root is a file", dir.Join("plain-file"), source, false, "*", "dir unwritable"},
      {"no manifest", root, dir.Join("nowhere"), false, "*", "dir unwritable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelPacks packs = startupModels(c.root, c.source, modelTexts);
    // An installer exists only in the usable case.
    EXPECT_EQ(packs.installer != nullptr, c.installer);
    if (c.err.empty()) {
      EXPECT_FALSE(packs.rootErr) << packs.rootErr.Text();
    } else if (c.err == "*") {
      EXPECT_TRUE(packs.rootErr);
    } else {
      EXPECT_EQ(packs.rootErr.Text(), c.err);
    }
    // Rendered in English; the usable case still expects "root invalid", because that notice is
    // set before any check.
    EXPECT_EQ(packs.rootNotice.In(i18n::En()), c.notice);
    if (packs.installer) {
      // The cleanup model is checked by its size only.
      std::vector<modelpack::Report> reports = packs.installer->Reports();
      ASSERT_EQ(reports.size(), 1u);
      // A full hash would call the pack outdated; Installed is the proof that it was checked by
      // size only.
      EXPECT_EQ(reports[0].State, modelpack::StateInstalled);
    }
  }
}

TEST(StartupModels, TheLocalModelNeedsAUsableRoot) {
  qv::testing::TempDir dir;
  const std::string root = dir.Join("root");
  ASSERT_FALSE(EnsureDir(root + "/cleanup", 0700));
  // A non-null rootErr gives no manager even though the root folder exists.
  EXPECT_EQ(startupLocalModel(New("root unusable"), root, dir.Join("libs"), nullptr), nullptr);
  // A failed root result also gives no manager.
  EXPECT_EQ(
      startupLocalModel(nullptr, Result<std::string>(New("no root")), dir.Join("libs"), nullptr),
      nullptr);

  int broken = 0;
  std::unique_ptr<localmodel::Manager> m =
      startupLocalModel(nullptr, root, dir.Join("libs"), [&] { ++broken; });
  ASSERT_NE(m, nullptr);
  // No model file exists under the root yet.
  EXPECT_FALSE(m->Available()) << "no model file yet";
  ASSERT_FALSE(WriteFileAtomic(root + "/" + std::string(cleanupModelFile), "GGUF"));
  // Writing the file after construction is enough for the manager to report the model available.
  EXPECT_TRUE(m->Available());
  // Without its libraries the first clean-up fails, and the hook hears of it.
  localmodel::Request req;
  req.Raw = "tone: casual\ntext: x\nout:\n";
  req.MaxTokens = 8;
  // The libs folder does not exist, so loading the libraries fails before any token is produced.
  Error err = m->Generate(Background(), req, [](std::string_view) -> Error { return nullptr; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("localmodel: load llama.cpp libraries: ", 0), 0u) << err.Text();
  // The hook heard of that failure exactly once.
  EXPECT_EQ(broken, 1);
  // Closing a manager that never loaded reports no error.
  EXPECT_FALSE(m->Close());
}

}  // namespace
}  // namespace qv::cmd
