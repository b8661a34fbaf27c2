// The publisher's packaging script against the program's own feed reading and staging: what
// scripts/package-update.sh writes is what the updater accepts.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/atomic_file.h"
#include "internal/base/base64.h"
#include "internal/base/strings.h"
#include "internal/core/platform.h"
#include "internal/modelpack/fixture_test.h"
#include "internal/release/feed.h"
#include "internal/release/stage.h"
#include "internal/testing/command.h"
#include "internal/testing/source_paths.h"
#include "internal/testing/temp_dir.h"

namespace qv::release {
namespace {

using modelpack::testfix::ReadAll;
using modelpack::testfix::Sha256Hex;
using modelpack::testfix::WriteAll;
using qv::testing::ShellQuote;

// Root of the source tree, used to find the packaging script and the install script that the
// staged copy must contain.
const std::string source = qv::testing::SourceDir();

TEST(PackageScript, WritesAFeedTheUpdaterAccepts) {
  qv::testing::TempDir dir;
  const std::string key = dir.Join("key.pem");
  // The publisher's script signs with a PEM private key, so a throwaway Ed25519 key is made with
  // the openssl command-line tool.
  ASSERT_FALSE(qv::testing::RunChecked("openssl genpkey -algorithm ed25519 -out " +
                                       ShellQuote(key) + " 2>&1"));
  // The DER public key of an Ed25519 key ends with the 32 raw key bytes; `tail -c 32` takes just
  // those. `-w0` stops base64 from wrapping lines, so one TrimSpace and one decode give the key
  // VerifyWith expects.
  qv::testing::CommandResult pub = qv::testing::RunCommand(
      "openssl pkey -in " + ShellQuote(key) + " -pubout -outform DER | tail -c 32 | base64 -w0");
  ASSERT_EQ(pub.ExitCode(), 0) << pub.output;
  Result<std::string> publicKey = Base64Decode(std::string(TrimSpace(pub.output)));
  ASSERT_TRUE(publicKey);

  WriteAll(dir.Join("build/quenlith-voice"), "#!/bin/sh\nexit 0\n");
  WriteAll(dir.Join("build/quenlith-voice-sandbox"), "#!/bin/sh\nexit 0\n");
  WriteAll(dir.Join("packs/manifest.json"), "{\"models\": []}");
  const std::string out = dir.Join("out");
  const std::string base = "https://dl.example.com/voice";
  // `--arch` is this build's processor, so Select below finds the artifact for this machine. The
  // English notes contain double quotes, which checks that the script escapes JSON text.
  qv::testing::CommandResult r = qv::testing::RunCommand(
      ShellQuote(source + "/scripts/package-update.sh") + " --program " +
      ShellQuote(dir.Join("build/quenlith-voice")) + " --version 2.1.0 --base-url " + base +
      " --key " + ShellQuote(key) + " --out " + ShellQuote(out) + " --models " +
      ShellQuote(dir.Join("packs")) + " --arch " + std::string(core::Arch) +
      " --notes-en 'Faster \"start\"' --notes-zh '更快'");
  ASSERT_EQ(r.ExitCode(), 0) << r.output;

  const std::string manifest = ReadAll(out + "/latest.json");
  // The signature must cover the manifest bytes exactly as written to disk, with no re-encoding in
  // between.
  EXPECT_FALSE(VerifyWith(manifest, ReadAll(out + "/latest.json.sig"), *publicKey));
  // The feed address sits under the same base URL as the artifacts, so they share its scheme and
  // host, as Parse requires.
  Result<Manifest> m = Parse(manifest, base + "/latest.json");
  ASSERT_TRUE(m) << manifest;
  EXPECT_EQ(m->Version, "2.1.0");
  EXPECT_EQ(m->Notes.En, "Faster \"start\"");
  EXPECT_EQ(m->Notes.Zh, "更快");
  Result<Artifact> a = Select(*m, core::Platform, core::Arch);
  ASSERT_TRUE(a);
  const std::string name = "quenlith-voice-2.1.0-linux-" + std::string(core::Arch) + ".tar.gz";
  EXPECT_EQ(a->URL, base + "/" + name);
  const std::string archive = ReadAll(out + "/" + name);
  // Bytes and SHA256 in the manifest must match the archive file actually written, which is what
  // the updater checks after downloading.
  EXPECT_EQ(a->Bytes, static_cast<int64_t>(archive.size()));
  EXPECT_EQ(a->SHA256, Sha256Hex(archive));

  const std::string work = dir.Join("updates/2.1.0");
  ASSERT_FALSE(EnsureDir(work, 0700));
  // Stages the archive from the output folder into a fresh working folder, which is how the
  // updater unpacks a download.
  Result<std::string> staged = Stage(Context(), out + "/" + name, work, m->Version);
  ASSERT_TRUE(staged) << staged.error().Text();
  struct stat st {};
  for (const char* exe : {"quenlith-voice", "quenlith-voice-sandbox"}) {
    SCOPED_TRACE(exe);
    ASSERT_EQ(::stat((*staged + "/Contents/MacOS/" + exe).c_str(), &st), 0);
    // All three execute bits must be set on both programs after staging.
    EXPECT_EQ(st.st_mode & 0111, 0111u);
  }
  // The staged folder must carry the install script from this source tree unchanged.
  EXPECT_EQ(ReadAll(*staged + "/" + std::string(installScriptPath)),
            ReadAll(source + "/internal/release/install-update.sh"));
  EXPECT_EQ(ReadAll(*staged + "/Contents/Resources/models/manifest.json"), "{\"models\": []}");
}

}  // namespace
}  // namespace qv::release
