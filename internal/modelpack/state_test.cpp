/*
 * Checks the hashing check, the size-only check and `VerifyPackage` against the same small pack.
 * Each table case builds a fresh folder and compares all three results, so a case shows where the
 * two checks agree or differ. The other tests cover a root that does not exist, lookup errors
 * passed on unchanged, and a file that cannot be read.
 */
#include "internal/modelpack/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/modelpack/fixture_test.h"
#include "internal/testing/temp_dir.h"

namespace qv::modelpack {
namespace {

using namespace testfix;

Package asrPack() {
  Package p;
  p.ID = "asr";
  // 11 is the sum of the two contents' lengths, "weights" (7) and "toks" (4), so the size check
  // passes when both are present at those lengths.
  p.Bytes = 11;
  p.Files = {{"asr/model.int8.onnx", Sha256Hex("weights")}, {"asr/tokens.txt", Sha256Hex("toks")}};
  return p;
}

TEST(StateOf, TellsMissingInstalledAndOutdated) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> setup;
    State full;
    State bySize;
    std::string verify;
  };
  // Each case gives the expected hashing state, the expected size state and the expected
  // verification text, with "" for success.
  const Case cases[] = {
      {"every file matches",
       [](const std::string& r) {
         WriteAll(r + "/asr/model.int8.onnx", "weights");
         WriteAll(r + "/asr/tokens.txt", "toks");
       },
       StateInstalled, StateInstalled, ""},
      {"one file differs in content only",
       [](const std::string& r) {
         // Same length as "weights", so this is the one case where the size check says installed
         // while the hash says outdated.
         WriteAll(r + "/asr/model.int8.onnx", "weightz");
         WriteAll(r + "/asr/tokens.txt", "toks");
       },
       StateOutdated, StateInstalled, "model package asr failed verification"},
      {"one byte more",
       [](const std::string& r) {
         // 8 + 4 = 12 bytes, which differs from 11, so both checks say outdated.
         WriteAll(r + "/asr/model.int8.onnx", "weights!");
         WriteAll(r + "/asr/tokens.txt", "toks");
       },
       StateOutdated, StateOutdated, "model package asr failed verification"},
      {"one absent and the other differs",
       [](const std::string& r) { WriteAll(r + "/asr/tokens.txt", "other"); }, StateMissing,
       StateMissing, "model package asr is not installed"},
      {"a folder where a file belongs",
       [](const std::string& r) {
         // Writing "x" inside makes the expected file path a folder, which `look` reports as
         // NotRegular.
         WriteAll(r + "/asr/model.int8.onnx/x", "weights");
         WriteAll(r + "/asr/tokens.txt", "toks");
       },
       StateOutdated, StateOutdated, "model package asr failed verification"},
      {"a link to a matching file is not followed",
       [](const std::string& r) {
         // The target holds matching bytes but lies outside the pack folder, so only following the
         // link could make it pass.
         WriteAll(r + "/elsewhere/model", "weights");
         WriteAll(r + "/asr/tokens.txt", "toks");
         ASSERT_EQ(
             ::symlink((r + "/elsewhere/model").c_str(), (r + "/asr/model.int8.onnx").c_str()), 0);
       },
       StateOutdated, StateOutdated, "model package asr failed verification"},
      {"empty root", [](const std::string&) {}, StateMissing, StateMissing,
       "model package asr is not installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps files from one case out of the next.
    qv::testing::TempDir dir;
    c.setup(dir.path());
    Result<State> full = StateOf(dir.path(), asrPack());
    ASSERT_TRUE(full.has_value()) << full.error().Text();
    EXPECT_EQ(*full, c.full);
    Result<State> bySize = stateBySize(dir.path(), asrPack());
    ASSERT_TRUE(bySize.has_value()) << bySize.error().Text();
    EXPECT_EQ(*bySize, c.bySize);
    EXPECT_EQ(VerifyPackage(dir.path(), asrPack()).Text(), c.verify);
  }
}

TEST(StateOf, MissingRootIsMissingWithoutError) {
  qv::testing::TempDir dir;
  // "nothing" is never created, so the root itself is missing.
  Result<State> st = StateOf(dir.Join("nothing"), asrPack());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, StateMissing);
  st = stateBySize(dir.Join("nothing"), asrPack());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, StateMissing);
}

TEST(StateOf, ReadErrorsAreReturnedUnchanged) {
  qv::testing::TempDir dir;
  // The pack folder is a file: looking inside it fails with something other than absence.
  WriteAll(dir.Join("asr"), "not a folder");
  Result<State> st = StateOf(dir.path(), asrPack());
  ASSERT_FALSE(st.has_value());
  Error verr = VerifyPackage(dir.path(), asrPack());
  ASSERT_TRUE(verr);
  // `VerifyPackage` returns the lookup error itself, so its text equals the one `StateOf` reports.
  EXPECT_EQ(verr.Text(), st.error().Text());
  EXPECT_FALSE(stateBySize(dir.path(), asrPack()).has_value());

  // A root that is not a folder.
  EXPECT_FALSE(StateOf(dir.Join("asr"), asrPack()).has_value());
}

TEST(StateOf, UnreadableFileIsAnError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  qv::testing::TempDir dir;
  WriteAll(dir.Join("asr/model.int8.onnx"), "weights");
  WriteAll(dir.Join("asr/tokens.txt"), "toks");
  // Mode 0 lets the lstat succeed but makes the open for reading fail.
  ASSERT_EQ(::chmod(dir.Join("asr/tokens.txt").c_str(), 0), 0);
  EXPECT_FALSE(StateOf(dir.path(), asrPack()).has_value());
  // The size check never opens the files.
  Result<State> st = stateBySize(dir.path(), asrPack());
  ASSERT_TRUE(st.has_value());
  // Both files keep their lengths, 7 and 4, so the sizes still total 11.
  EXPECT_EQ(*st, StateInstalled);
}

}  // namespace
}  // namespace qv::modelpack
