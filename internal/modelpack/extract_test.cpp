/*
 * Tests `Extract` against tar.bz2 archives that the fixture writer builds in temporary folders.
 * Each case writes entries, unpacks them for the three-file `ttsPack`, and then checks contents,
 * digests, modes and which paths must not exist. Table-driven cases cover the naming layouts that
 * succeed, and the archives that are refused with an exact error text. Single tests cover an input
 * that is not an archive, a file outside the pack's own folder, and a link planted in the
 * destination.
 */
#include "internal/modelpack/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/atomic_file.h"
#include "internal/modelpack/fixture_test.h"
#include "internal/modelpack/state.h"
#include "internal/testing/temp_dir.h"

namespace qv::modelpack {
namespace {

using namespace testfix;

// Gives the three-file pack the tests unpack; `Bytes` is the sum of the contents' lengths: "model"
// 5 + "lexicon" 7 + "fst" 3 = 15.
Package ttsPack() {
  Package p;
  p.ID = "tts";
  p.Files = {{"tts/model.onnx", Sha256Hex("model")},
             {"tts/lexicon.txt", Sha256Hex("lexicon")},
             {"tts/rules/date.fst", Sha256Hex("fst")}};
  p.Bytes = 5 + 7 + 3;
  return p;
}

TEST(Extract, UnpacksTheLayoutsArchivesUse) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
  };
  // All cases map onto the same three pack names once the leading "tts/" is dropped. Stripping the
  // top folder "vits-some-voice-2024" leaves "model.onnx" and "rules/date.fst". Stripping
  // "release" leaves "voice/model.onnx", which matches nothing, so base names decide and
  // "date.fst" lands at tts/rules/date.fst.
  const Case cases[] = {
      {"top folder of any name (first pass)",
       {{"vits-some-voice-2024", "", Kind::Dir},
        {"vits-some-voice-2024/model.onnx", "model"},
        {"vits-some-voice-2024/lexicon.txt", "lexicon"},
        {"vits-some-voice-2024/rules/date.fst", "fst"},
        {"vits-some-voice-2024/README.md", "unwanted"},
        {"vits-some-voice-2024/unwanted-link", "/etc/passwd", Kind::Symlink}}},
      {"no top folder, rule one folder deep (first pass)",
       {{"./model.onnx", "model"}, {"lexicon.txt", "lexicon"}, {"x/rules/date.fst", "fst"}}},
      {"one folder deeper (second pass by base name)",
       {{"release/voice/model.onnx", "model"},
        {"release/voice/lexicon.txt", "lexicon"},
        {"release/voice/date.fst", "fst"}}},
      {"names that try to climb out are cleaned first",
       {{"../../model.onnx", "model"},
        {"top/../../lexicon.txt", "lexicon"},
        {"/abs/rules/date.fst", "fst"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::TempDir dir;
    WriteTarBz2(dir.Join("a.tar.bz2"), c.entries);
    const std::string dest = dir.Join("out/tts.tmp");
    Error err = Extract(dest, ttsPack(), dir.Join("a.tar.bz2"));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(ReadAll(dest + "/tts/model.onnx"), "model");
    EXPECT_EQ(ReadAll(dest + "/tts/rules/date.fst"), "fst");
    // No error means every manifest file is present under `dest` with its listed digest.
    EXPECT_FALSE(VerifyPackage(dest, ttsPack()));
    // README.md and the symbolic link in the first case are unwanted entries, so they are skipped;
    // the link refuses nothing because only a link under a wanted name does.
    EXPECT_FALSE(Exists(dest + "/tts/README.md"));
    EXPECT_FALSE(Exists(dest + "/tts/unwanted-link"));
    // Names with ".." or a leading slash must not land beside the destination or in its parent.
    EXPECT_FALSE(Exists(dir.Join("model.onnx")));
    EXPECT_FALSE(Exists(dir.Join("out/model.onnx")));
    struct stat st {};
    ASSERT_EQ(::stat((dest + "/tts/model.onnx").c_str(), &st), 0);
    // Modes come from the unpacker, not the archive: the fixture stores files as 0644 and folders
    // as 0755.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dest + "/tts/rules").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST(Extract, RefusesArchivesItCannotTrust) {
  struct Case {
    const char* name;
    Package pkg;
    std::vector<Entry> entries;
    std::string want;
  };
  // Adding tts/other/date.fst gives two pack files the base name "date.fst". The last case's only
  // entry, "a/b/model.onnx", becomes "b/model.onnx" after stripping and matches nothing in the
  // first pass, which forces the base-name pass that this duplicate refuses.
  Package shared = ttsPack();
  shared.Files.push_back({"tts/other/date.fst", Sha256Hex("fst")});
  // The links and the fifo sit under wanted names, which is what makes them refuse the archive;
  // expected texts are compared whole.
  const Case cases[] = {
      {"symbolic link under a wanted name",
       ttsPack(),
       {{"v/model.onnx", "/etc/passwd", Kind::Symlink}, {"v/lexicon.txt", "lexicon"}},
       "archive contains a link, which is rejected"},
      {"hard link under a wanted name",
       ttsPack(),
       {{"v/lexicon.txt", "lexicon"}, {"v/model.onnx", "v/lexicon.txt", Kind::Hardlink}},
       "archive contains a link, which is rejected"},
      {"fifo under a wanted name",
       ttsPack(),
       {{"v/model.onnx", "", Kind::Fifo}},
       "archive contains an unsupported entry"},
      {"a file missing",
       ttsPack(),
       {{"v/model.onnx", "model"}, {"v/lexicon.txt", "lexicon"}},
       "archive is missing tts/rules/date.fst"},
      {"nothing wanted", ttsPack(), {{"v/README", "x"}}, "archive structure is not recognised"},
      {"shared base names and nothing in the first pass",
       shared,
       {{"a/b/model.onnx", "model"}},
       "archive structure is not recognised: two files share the basename \"date.fst\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::TempDir dir;
    WriteTarBz2(dir.Join("a.tar.bz2"), c.entries);
    Error err = Extract(dir.Join("tmp"), c.pkg, dir.Join("a.tar.bz2"));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
  }
}

TEST(Extract, NotAnArchive) {
  qv::testing::TempDir dir;
  WriteAll(dir.Join("a.tar.bz2"), "this is not bzip2 at all, just text that goes on for a while");
  Error err = Extract(dir.Join("tmp"), ttsPack(), dir.Join("a.tar.bz2"));
  ASSERT_TRUE(err);
  // The rfind at position 0 is a prefix test: the error text must begin with "modelpack: ".
  EXPECT_EQ(err.Text().rfind("modelpack: ", 0), 0u) << err.Text();
  // A missing archive file must fail as well.
  err = Extract(dir.Join("tmp"), ttsPack(), dir.Join("absent.tar.bz2"));
  EXPECT_TRUE(err);
}

TEST(Extract, PathsOutsideThePackFolderMatchByBaseName) {
  Package p;
  p.ID = "guard";
  p.Files = {{"shared/labels.csv", Sha256Hex("labels")}, {"guard/model.int8.onnx", Sha256Hex("m")}};
  qv::testing::TempDir dir;
  // Stripping the top folder "ced" leaves "labels.csv" and "model.int8.onnx"; each is written to
  // its full manifest path, so labels.csv lands under shared/ rather than guard/.
  WriteTarBz2(dir.Join("a.tar.bz2"), {{"ced/labels.csv", "labels"}, {"ced/model.int8.onnx", "m"}});
  ASSERT_FALSE(Extract(dir.Join("tmp"), p, dir.Join("a.tar.bz2")));
  EXPECT_EQ(ReadAll(dir.Join("tmp/shared/labels.csv")), "labels");
  EXPECT_EQ(ReadAll(dir.Join("tmp/guard/model.int8.onnx")), "m");
}

TEST(Extract, APlantedLinkIsNeverWrittenThrough) {
  // A link planted in the unpacking folder where a file will go stops the unpacking; the
  // link's target is never written.
  qv::testing::TempDir dir;
  WriteAll(dir.Join("victim"), "keep");
  ASSERT_FALSE(EnsureDir(dir.Join("tmp/tts"), 0700));
  // The link sits exactly where tts/model.onnx will be written and points at `victim`, outside the
  // unpacking folder.
  ASSERT_EQ(::symlink(dir.Join("victim").c_str(), dir.Join("tmp/tts/model.onnx").c_str()), 0);
  WriteTarBz2(
      dir.Join("a.tar.bz2"),
      {{"v/model.onnx", "model"}, {"v/lexicon.txt", "lexicon"}, {"v/rules/date.fst", "fst"}});
  Error err = Extract(dir.Join("tmp"), ttsPack(), dir.Join("a.tar.bz2"));
  EXPECT_TRUE(err);
  // Whatever error `Extract` answers, the link's target keeps its original text.
  EXPECT_EQ(ReadAll(dir.Join("victim")), "keep");
}

}  // namespace
}  // namespace qv::modelpack
