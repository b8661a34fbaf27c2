// The run command's pack preparation (scripts/prepare-packs.sh) against a loopback HTTPS server
// that plays the packs' host, and the installer reading what it prepared.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/modelpack/fixture_test.h"
#include "internal/modelpack/installer.h"
#include "internal/testing/command.h"
#include "internal/testing/raw_http_server.h"
#include "internal/testing/scripted_peer.h"
#include "internal/testing/source_paths.h"
#include "internal/testing/temp_dir.h"

namespace qv::modelpack {
namespace {

using namespace testfix;
using qv::testing::PeerConn;
using qv::testing::RawHTTPServer;
using qv::testing::RawReply;
using qv::testing::RawRequest;
using qv::testing::ScriptedPeer;
using qv::testing::ShellQuote;

const std::string asrSource = "https://packs.example/releases/asr-pack.tar.bz2";
const std::string asrPath = "/releases/asr-pack.tar.bz2";
const std::string weights(200000, 'w');

std::string asrArchive(const std::string& dir, bool withTokens = true) {
  std::vector<Entry> entries = {{"sense-voice/model.int8.onnx", weights},
                                {"sense-voice/test_wavs/0.wav", "RIFF"}};
  if (withTokens) entries.push_back({"sense-voice/tokens.txt", "a 0\nb 1\n"});
  WriteTarBz2(dir + "/asr.tar.bz2", entries);
  return ReadAll(dir + "/asr.tar.bz2");
}

// A port on 127.0.0.1 where nothing listens.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A checkout's models folder whose manifest ships only "vad" and whose pending file names "asr",
// and an HTTPS server on 127.0.0.1 that serves `served` at the archive's path.
class PreparePacksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    models = dir.Join("models");
    cache = dir.Join("cache");
    WriteAll(models + "/manifest.json",
             ManifestText({PackJSON("vad", {{"vad/silero_vad.onnx", "silero"}})}));
    WriteAll(models + "/vad/silero_vad.onnx", "silero");
    WriteAll(models + "/manifest.pending.json", R"({"about": "pending", "models": [
      {"id": "asr", "source": ")" + asrSource + R"(", "license": "Test licence",
       "sample_rate": 16000, "files": ["asr/model.int8.onnx", "asr/tokens.txt"]},
      {"id": "cleanup", "upstream": "https://packs.example/model.gguf",
       "repack_as": "cleanup-1.gguf", "source": "", "license": "Test", "sample_rate": 0,
       "files": ["cleanup/cleanup-1.gguf"]}]})");
    WriteAll(dir.Join("ca.pem"), qv::testing::LoopbackCertificate().certPEM);
  }

  void serve(std::string bytes) {
    std::lock_guard<std::mutex> lock(mu);
    served = std::move(bytes);
  }

  // Runs the preparation step against `base` (the HTTPS server by default).
  qv::testing::CommandResult prepare(std::string base = "") {
    if (base.empty()) base = Sprintf("https://127.0.0.1:%d", host.Port());
    return qv::testing::RunCommand(
        ShellQuote(qv::testing::SourceDir() + "/scripts/prepare-packs.sh") + " --models " +
        ShellQuote(models) + " --cache " + ShellQuote(cache) + " --base " + ShellQuote(base) +
        " --cacert " + ShellQuote(dir.Join("ca.pem")));
  }

  std::vector<std::string> cached() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(cache, ec)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  qv::testing::TempDir dir;
  std::string models, cache;
  std::mutex mu;
  std::string served;  // guarded by mu
  ScriptedPeer host{[this](PeerConn& c) {
    if (!c.StartTLS()) return;
    Result<RawRequest> req = c.ReadRequest();
    if (!req) return;
    std::string body;
    {
      std::lock_guard<std::mutex> lock(mu);
      body = served;
    }
    std::string status = req->target == asrPath ? "200 OK" : "404 Not Found";
    if (req->target != asrPath) body.clear();
    c.Write(Sprintf("HTTP/1.1 %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n",
                    status.c_str(), body.size()) +
            body);
  }};
};

TEST_F(PreparePacksTest, PendingPackBecomesInstallableAndTheInstallerInstallsIt) {
  std::string archive = asrArchive(dir.path());
  serve(archive);
  qv::testing::CommandResult run = prepare();
  ASSERT_TRUE(run.Exited() && run.ExitCode() == 0) << run.output;
  EXPECT_EQ(host.Connections(), 1u) << run.output;
  EXPECT_TRUE(cached().empty()) << "the archive is not kept once measured";

  Result<Manifest> m = LoadSourceManifest(models + "/manifest.json");
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  std::optional<Package> asr = m->Get("asr");
  ASSERT_TRUE(asr.has_value()) << run.output;
  EXPECT_EQ(asr->Source, asrSource);  // the pinned address, not the one the test served from
  EXPECT_EQ(asr->Bytes, static_cast<int64_t>(weights.size() + 8));
  ASSERT_EQ(asr->Files.size(), 2u);
  EXPECT_EQ(asr->Files[0].SHA256, Sha256Hex(weights));
  EXPECT_FALSE(m->Get("cleanup").has_value()) << "a pack without an archive stays pending";

  // The program's installer takes the prepared pack like a shipped one.
  RawHTTPServer packHost([archive](const RawRequest&) {
    RawReply r;
    r.body = archive;
    return r;
  });
  Result<std::unique_ptr<Installer>> in =
      New(models, dir.Join("root"), {WithClient(LoopbackClient(packHost.URL("")))});
  ASSERT_TRUE(in.has_value()) << in.error().Text();
  ASSERT_FALSE((*in)->Download(Background(), "asr", nullptr));
  EXPECT_EQ(ReadAll(dir.Join("root/asr/model.int8.onnx")), weights);
  EXPECT_FALSE(VerifyPackage(dir.Join("root"), *asr));

  // A later run finds the pack prepared and downloads nothing.
  run = prepare();
  EXPECT_TRUE(run.Exited() && run.ExitCode() == 0) << run.output;
  EXPECT_EQ(host.Connections(), 1u) << run.output;
  EXPECT_EQ(run.output, "");
}

TEST_F(PreparePacksTest, RefusedArchiveLeavesNothing) {
  const std::string good = asrArchive(dir.path());
  std::filesystem::create_directories(dir.Join("other"));
  std::string altered = good;
  for (size_t i = altered.size() / 3; i < altered.size() / 3 + 64; ++i) altered[i] ^= 0x5a;
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"altered", altered},
      {"missing a file", asrArchive(dir.Join("other"), false)},
      {"not an archive", "<html>sign in to continue</html>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.bytes);
    qv::testing::CommandResult run = prepare();
    EXPECT_TRUE(run.Exited() && run.ExitCode() == 0) << run.output;
    EXPECT_NE(run.output.find("prepare-packs: the asr pack was refused"), std::string::npos)
        << run.output;
    EXPECT_FALSE(Exists(models + "/" + std::string(preparedManifestName)));
    EXPECT_TRUE(cached().empty());
  }
}

TEST_F(PreparePacksTest, WithoutNetworkSaysSoInOneLineAndTheProgramStarts) {
  qv::testing::CommandResult run = prepare(Sprintf("https://127.0.0.1:%d", closedPort()));
  ASSERT_TRUE(run.Exited() && run.ExitCode() == 0) << run.output;
  std::vector<std::string_view> lines = Split(TrimSpace(run.output), "\n");
  ASSERT_EQ(lines.size(), 2u) << run.output;  // the step's own line, then why it stopped
  EXPECT_NE(lines[1].find("prepare-packs: the on-device speech packs could not be downloaded ("),
            std::string::npos);
  EXPECT_NE(lines[1].find("onnect"), std::string::npos) << "says why: " << lines[1];
  EXPECT_NE(lines[1].find("on-device speech needs one run with network access"), std::string::npos)
      << "says what it means: " << lines[1];
  EXPECT_FALSE(Exists(models + "/" + std::string(preparedManifestName)));

  Result<std::unique_ptr<Installer>> in = New(models, dir.Join("root"));
  ASSERT_TRUE(in.has_value()) << in.error().Text();
  EXPECT_FALSE((*in)->Seed());
  std::vector<Report> reports = (*in)->Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].ID, "vad");
}

// How this test may cut itself off the network: a network namespace of its own (as root, or in a
// user namespace where those are allowed); empty when neither works here.
std::string isolation() {
  for (const char* cmd : {"unshare -n", "unshare -rn"}) {
    if (qv::testing::RunCommand(std::string(cmd) + " true").ExitCode() == 0) return cmd;
  }
  return "";
}

TEST_F(PreparePacksTest, CutOffTheNetworkItSaysSoAtOnceAndLaterStartsSayNothing) {
  const std::string cut = isolation();
  if (cut.empty())
    GTEST_SKIP() << "no network namespace can be made here (needs root or user namespaces)";
  const std::string script = ShellQuote(qv::testing::SourceDir() + "/scripts/prepare-packs.sh") +
                             " --models " + ShellQuote(models) + " --cache " + ShellQuote(cache);
  const std::string means =
      "; on-device speech needs one run with network access, and until then dictation and speech "
      "need a cloud service key\n";
  struct Case {
    std::string name;
    std::string setup;  // run inside the namespace first
    std::string said;   // empty: a case this machine cannot set up is skipped
  };
  const std::vector<Case> cases = {
      {"no route at all", "",
       "prepare-packs: the on-device speech packs could not be downloaded (no network "
       "connection)" +
           means},
      // A route that leads nowhere: the name lookup is given a few seconds, not the resolver's
      // own time-outs.
      {"a route to nowhere",
       "ip link add qv0 type veth peer name qv1 && ip link set qv0 up && ip link set qv1 up && "
       "ip route add default dev qv0 && ",
       "prepare-packs: the on-device speech packs could not be downloaded (the name "
       "packs.example does not resolve)" +
           means},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto began = std::chrono::steady_clock::now();
    qv::testing::CommandResult run =
        qv::testing::RunCommand(cut + " sh -c " + ShellQuote(c.setup + "exec " + script));
    const auto took = std::chrono::steady_clock::now() - began;
    if (!c.setup.empty() && run.output.find("prepare-packs:") == std::string::npos) {
      std::printf("skipped: %s (%s)\n", c.name.c_str(), run.output.c_str());
      continue;  // no virtual links in this kernel
    }
    EXPECT_TRUE(run.Exited() && run.ExitCode() == 0) << run.output;
    EXPECT_EQ(run.output, c.said);
    EXPECT_LT(took, std::chrono::seconds(10)) << "it waited for the network";
    EXPECT_FALSE(Exists(models + "/" + std::string(preparedManifestName)));
    EXPECT_EQ(host.Connections(), 0u);
  }

  // Once the packs were prepared (here: written as a run with network access leaves them), a
  // start without network says nothing and downloads nothing.
  WriteAll(models + "/" + std::string(preparedManifestName),
           ManifestText({PackJSON("asr", {{"asr/model.int8.onnx", weights}}, asrSource)}));
  qv::testing::CommandResult later = qv::testing::RunCommand(cut + " " + script);
  EXPECT_TRUE(later.Exited() && later.ExitCode() == 0) << later.output;
  EXPECT_EQ(later.output, "");
}

}  // namespace
}  // namespace qv::modelpack
