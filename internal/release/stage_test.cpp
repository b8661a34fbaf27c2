/*
 * Tests staging against real gzip-compressed tar archives that the model-pack fixture builds
 * inside a temporary folder. Each test writes update.tar.gz beside the work folder 1.4.0 and
 * stages it with 1.4.0 as the wanted version. On success it checks the staged files and modes; on
 * failure it checks that the error wraps ErrStage, names its cause and leaves the work folder
 * empty. Cancellation runs through stageWith with wrapped unpack and version functions, and
 * BundleVersion is tested on its own against hand-written version files, including one replaced by
 * a symlink.
 */
#include "internal/release/stage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/atomic_file.h"
#include "internal/modelpack/extract.h"
#include "internal/modelpack/fixture_test.h"
#include "internal/release/errors.h"
#include "internal/testing/temp_dir.h"

namespace qv::release {
namespace {

using modelpack::testfix::Entry;
using modelpack::testfix::Exists;
using modelpack::testfix::Kind;
using modelpack::testfix::ReadAll;
using modelpack::testfix::WriteTarGz;

// Spelled out rather than taken from bundleName, so that a change to the constant surfaces as
// failing tests.
const std::string bundleApp = "Quenlith Voice.app";

// An install folder of `version` as the publisher packs it.
std::vector<Entry> installFolder(const std::string& version) {
  // The version text ends in a newline so that every stage run goes through the trimming. The
  // executable carries mode 0755 while the version file gets the fixture's default, which lets the
  // first test check that modes survive.
  return {
      {bundleApp + "/", "", Kind::Dir},
      {bundleApp + "/Contents/", "", Kind::Dir},
      {bundleApp + "/Contents/version", version + "\n"},
      {bundleApp + "/Contents/MacOS/quenlith-voice", "#!/bin/sh\nexit 0\n", Kind::File, 0755},
      {bundleApp + "/Contents/Resources/install-update.sh", "#!/bin/sh\n", Kind::File, 0755},
      {bundleApp + "/Contents/Resources/models/manifest.json", "{}"},
  };
}

// The archive lives in the temp folder, outside the work folder, so any entry workEntries finds
// was left behind by staging.
class StageTest : public ::testing::Test {
 protected:
  std::string archive() const { return dir.Join("update.tar.gz"); }
  std::string work() const { return dir.Join("1.4.0"); }
  // stageWith expects the work folder to exist already, since mkdtemp creates only the last
  // component.
  void SetUp() override { ASSERT_FALSE(EnsureDir(work(), 0700)); }
  // The entries of the work folder other than the archive (which lives outside it here).
  std::vector<std::string> workEntries() const { return qv::testing::ListDir(work()); }
  qv::testing::TempDir dir;
};

TEST_F(StageTest, StagesTheInstallFolderWithItsModes) {
  WriteTarGz(archive(), installFolder("1.4.0"));
  Result<std::string> staged = Stage(Context(), archive(), work(), "1.4.0");
  ASSERT_TRUE(staged) << staged.error().Text();
  // "/staged-" is 8 characters, so this compares exactly the prefix before mkdtemp's six random
  // characters.
  EXPECT_EQ(staged->substr(0, work().size() + 8), work() + "/staged-");
  EXPECT_TRUE(staged->ends_with("/" + bundleApp));
  EXPECT_EQ(ReadAll(*staged + "/Contents/Resources/models/manifest.json"), "{}");
  struct stat st {};
  ASSERT_EQ(::stat((*staged + "/Contents/MacOS/quenlith-voice").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0111u) << "the program must stay runnable";
  ASSERT_EQ(::stat((*staged + "/Contents/version").c_str(), &st), 0);
  // Zero here shows that the 0755 of the program file came from its archive entry and was not
  // applied to every file.
  EXPECT_EQ(st.st_mode & 0111, 0u);
  Result<std::string> v = BundleVersion(Context(), *staged);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, "1.4.0");
}

// Every refused archive fails as a staging failure, names its cause and leaves no staged
// folder, and nothing is written outside the work folder.
TEST_F(StageTest, RefusesHostileAndWrongArchives) {
  // Each case appends its extra entries after a complete, valid 1.4.0 folder, so the only fault
  // comes from the extras or from the version field.
  struct Case {
    std::string name;
    std::vector<Entry> extra;  // added after a good install folder of 1.4.0
    std::string version = "1.4.0";
    std::string want;  // part of the error text
  };
  // Links are refused even when they point inside the folder. The last two cases pass extraction
  // and fail at the version step: one in the comparison against the wanted version, the other
  // inside BundleVersion, wrapped in ErrStage by stageWith.
  const std::vector<Case> cases = {
      {"symlink out of the folder",
       {{bundleApp + "/Contents/lib", "../../../../etc", Kind::Symlink}},
       "1.4.0",
       "is a link"},
      {"symlink inside the folder",
       {{bundleApp + "/Contents/run", "MacOS/quenlith-voice", Kind::Symlink}},
       "1.4.0",
       "is a link"},
      {"hard link to a system file",
       {{bundleApp + "/Contents/passwd", "/etc/passwd", Kind::Hardlink}},
       "1.4.0",
       "is a link"},
      {"absolute path", {{"/tmp/qv-stage-escape", "x"}}, "1.4.0", "is an absolute path"},
      {"dot-dot path", {{bundleApp + "/../../qv-stage-escape", "x"}}, "1.4.0", "leaves its folder"},
      {"bare dot-dot", {{"../qv-stage-escape", "x"}}, "1.4.0", "leaves its folder"},
      {"device file",
       {{bundleApp + "/Contents/null", "", Kind::CharDevice}},
       "1.4.0",
       "is not a file or folder"},
      {"named pipe",
       {{bundleApp + "/Contents/pipe", "", Kind::Fifo}},
       "1.4.0",
       "is not a file or folder"},
      {"older version inside", {}, "1.3.9", "staged 1.3.9, manifest 1.4.0"},
      {"version not dotted", {}, "1.4", "bundle version \"1.4\" is not dotted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Entry> entries = installFolder(c.version);
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    // The same archive path is overwritten for each case, and the work folder must already be
    // empty when the next case runs.
    WriteTarGz(archive(), entries);
    Result<std::string> staged = Stage(Context(), archive(), work(), "1.4.0");
    ASSERT_FALSE(staged);
    EXPECT_TRUE(Is(staged.error(), ErrStage)) << staged.error().Text();
    EXPECT_NE(staged.error().Text().find(c.want), std::string::npos) << staged.error().Text();
    EXPECT_TRUE(workEntries().empty());
    // The escape names are checked outside the work folder; a name landing inside it would already
    // fail the workEntries check.
    EXPECT_FALSE(Exists("/tmp/qv-stage-escape"));
    EXPECT_FALSE(Exists(dir.Join("qv-stage-escape")));
  }
}

TEST_F(StageTest, RefusesBrokenArchives) {
  WriteTarGz(archive(), installFolder("1.4.0"));
  // The bytes of a valid archive, used below to make a copy cut off halfway.
  const std::string whole = ReadAll(archive());
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"truncated", whole.substr(0, whole.size() / 2), "unpack"},
      {"not an archive", "<html>not found</html>", "unpack"},
      {"empty file", "", "unpack"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null Error means the write succeeded; each case replaces the archive's bytes before
    // staging.
    ASSERT_FALSE(WriteFileAtomic(archive(), c.bytes));
    Result<std::string> staged = Stage(Context(), archive(), work(), "1.4.0");
    ASSERT_FALSE(staged);
    EXPECT_TRUE(Is(staged.error(), ErrStage)) << staged.error().Text();
    EXPECT_NE(staged.error().Text().find(c.want), std::string::npos) << staged.error().Text();
    EXPECT_TRUE(workEntries().empty());
  }
  // An archive without the install folder at its top level.
  WriteTarGz(archive(), {{"Other.app/Contents/version", "1.4.0"}});
  Result<std::string> staged = Stage(Context(), archive(), work(), "1.4.0");
  ASSERT_FALSE(staged);
  EXPECT_NE(staged.error().Text().find("no folder \"Quenlith Voice.app\""), std::string::npos)
      << staged.error().Text();
  EXPECT_TRUE(workEntries().empty());
}

TEST_F(StageTest, CancelCleansUp) {
  WriteTarGz(archive(), installFolder("1.4.0"));
  // Cancelled before staging begins: the context's own error, nothing made.
  {
    // Cancelled before the call, so Stage returns the context's own error without ever creating a
    // staged folder.
    auto [ctx, cancel] = WithCancel(Context());
    cancel();
    Result<std::string> staged = Stage(ctx, archive(), work(), "1.4.0");
    ASSERT_FALSE(staged);
    EXPECT_TRUE(Is(staged.error(), ErrCanceled));
    EXPECT_TRUE(workEntries().empty());
  }
  // Cancelled while unpacking: the unpack stops at the next entry and the half-written folder
  // goes away.
  {
    auto [ctx, cancel] = WithCancel(Context());
    int entries = 0;
    // The first extraction runs with a live context and fully succeeds. After cancel, the second
    // extraction fails, and stageWith wraps that failure in ErrStage while keeping ErrCanceled
    // visible to Is.
    UnpackFunc unpack = [&](const Context& c, const std::string& dest, const std::string& a) {
      // Stop after the first entries are on disk: cancel, then unpack again into the same folder.
      Error first = modelpack::ExtractTree(c, dest, a);
      EXPECT_FALSE(first);
      entries = static_cast<int>(qv::testing::ListDir(dest + "/" + bundleApp + "/Contents").size());
      cancel();
      return modelpack::ExtractTree(c, dest, a);
    };
    Result<std::string> staged = stageWith(ctx, archive(), work(), "1.4.0", unpack, BundleVersion);
    ASSERT_FALSE(staged);
    EXPECT_TRUE(Is(staged.error(), ErrStage));
    EXPECT_TRUE(Is(staged.error(), ErrCanceled));
    // A positive count proves files were on disk before the failure, so the empty work folder
    // shows the cleanup removed them.
    EXPECT_GT(entries, 0);
    EXPECT_TRUE(workEntries().empty());
  }
  // Cancelled after the version check: the context's error, and the staged copy is removed.
  {
    auto [ctx, cancel] = WithCancel(Context());
    // The version is read with a fresh Context so that the check itself passes; only the final
    // ctx.Err in stageWith sees the cancel.
    VersionFunc version = [&](const Context&, const std::string& a) {
      cancel();
      return BundleVersion(Context(), a);
    };
    Result<std::string> staged =
        stageWith(ctx, archive(), work(), "1.4.0", modelpack::ExtractTree, version);
    ASSERT_FALSE(staged);
    EXPECT_TRUE(Is(staged.error(), ErrCanceled));
    // That final context check returns the error unwrapped, so ErrStage must be absent.
    EXPECT_FALSE(Is(staged.error(), ErrStage));
    EXPECT_TRUE(workEntries().empty());
  }
}

TEST_F(StageTest, BundleVersionReadsOnlyTheFolderItself) {
  const std::string a = dir.Join("A.app");
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  // The first two cases pass only after trimming spaces, tabs, carriage returns and newlines. The
  // next two fail the dotted check, and 300 digits fail on length alone, since reading stops at
  // 257 bytes.
  const std::vector<Case> cases = {
      {"plain", "2.0.1", true},
      {"white space around", " \t2.0.1\r\n\n", true},
      {"two pieces", "2.0", false},
      {"letters", "2.0.1-beta", false},
      {"too long", std::string(300, '1'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    modelpack::testfix::WriteAll(a + "/Contents/version", c.text);
    Result<std::string> v = BundleVersion(Context(), a);
    // On failure the message shows the value read or the error text, to tell which case went
    // wrong.
    EXPECT_EQ(static_cast<bool>(v), c.ok) << (v ? *v : v.error().Text());
  }
  // A version file that is a link is not read, wherever it points.
  ASSERT_EQ(::unlink((a + "/Contents/version").c_str()), 0);
  modelpack::testfix::WriteAll(dir.Join("real-version"), "2.0.1");
  // The link points at a file holding a valid version, so only a refusal to follow the link can
  // make the call fail.
  ASSERT_EQ(::symlink(dir.Join("real-version").c_str(), (a + "/Contents/version").c_str()), 0);
  EXPECT_FALSE(BundleVersion(Context(), a));
}

}  // namespace
}  // namespace qv::release
