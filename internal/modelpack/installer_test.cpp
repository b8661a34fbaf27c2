/*
 * Tests the model pack installer against a loopback HTTP server that serves a tar.bz2 archive held
 * in a string. The handler reads that string through a pointer, so the test can swap the archive
 * between requests. SetUp writes a manifest with vad, asr and cleanup packs under a temporary
 * source folder, where only the vad file is packaged. Each test then builds an installer over a
 * separate root and checks pack states, vad seeding, downloads with progress, resumption, failure
 * identities, rollback of a failed move and cancellation.
 */
#include "internal/modelpack/installer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/base/atomic_file.h"
#include "internal/download/space.h"
#include "internal/modelpack/errors.h"
#include "internal/modelpack/fixture_test.h"
#include "internal/testing/raw_http_server.h"
#include "internal/testing/temp_dir.h"

namespace qv::modelpack {
namespace {

using namespace testfix;
using qv::testing::RawHTTPServer;
using qv::testing::RawReply;
using qv::testing::RawRequest;

// Gives the installer an HTTP client aimed at this test server, so no request leaves the machine.
std::shared_ptr<net::Client> loopbackClient(const RawHTTPServer& srv) {
  return LoopbackClient(srv.URL(""));
}

// Serves `*archive` with ranges honoured; the archive may change between requests.
RawHTTPServer::Handler archiveServer(const std::string* archive) {
  return [archive](const RawRequest& req) {
    RawReply r;
    std::string range = req.Header("Range");
    if (range.empty()) {
      r.body = *archive;
      return r;
    }
    // A Range header arrives as "bytes=N-". Skipping the six characters of "bytes=" leaves N, and
    // stoul stops at the dash: "bytes=1000-" gives 1000. Only open-ended ranges are understood.
    size_t from = std::stoul(range.substr(6));
    // A start at or past the end gets 416, which the resume after a failed verification relies on
    // to start the download over.
    if (from >= archive->size()) {
      r.status = 416;
      return r;
    }
    // 206 with the tail from the requested offset is what a resumed download appends to its
    // partial archive.
    r.status = 206;
    r.body = archive->substr(from);
    return r;
  };
}

// The manifest's asr files are 300000 bytes of weights plus an 8-byte token list, so the pack's
// byte total checked below is 300008.
const std::vector<std::pair<std::string, std::string>> asrFiles = {
    {"asr/model.int8.onnx", std::string(300000, 'w')}, {"asr/tokens.txt", "a 0\nb 1\n"}};

// Puts the asr files under a `sense-voice/` top folder and adds a test_wavs file the manifest does
// not list. The download test expects the manifest's files under `asr/` and no test_wavs. Returns
// the archive's bytes.
std::string asrArchive(const std::string& dir, const std::string& weights) {
  WriteTarBz2(dir + "/asr.tar.bz2", {{"sense-voice/model.int8.onnx", weights},
                                     {"sense-voice/tokens.txt", "a 0\nb 1\n"},
                                     {"sense-voice/test_wavs/0.wav", "RIFF"}});
  return ReadAll(dir + "/asr.tar.bz2");
}

class InstallerTest : public ::testing::Test {
 protected:
  // Some tests call SetUp again to restore the manifest or start a new case; it only rewrites
  // files in the same temporary folder.
  void SetUp() override {
    source = dir.Join("source");
    root = dir.Join("root");
    WriteAll(source + "/manifest.json",
             ManifestText({PackJSON("vad", {{"vad/silero_vad.onnx", "silero"}}),
                           PackJSON("asr", asrFiles, "https://models.example/asr.tar.bz2"),
                           PackJSON("cleanup", {{"cleanup/cleanup-1-q4_k_m.gguf", "gguf!"}})}));
    WriteAll(source + "/vad/silero_vad.onnx", "silero");
  }

  // With statOnlyCleanup, `StatOnly` makes `New` judge the cleanup pack by size alone. A failed
  // `New` is recorded as a test failure and yields nullptr, which callers assert against.
  std::unique_ptr<Installer> make(const RawHTTPServer& srv, bool statOnlyCleanup = false) {
    Result<std::unique_ptr<Installer>> in =
        statOnlyCleanup
            ? New(source, root, {StatOnly({"cleanup"}), WithClient(loopbackClient(srv))})
            : New(source, root, {WithClient(loopbackClient(srv))});
    EXPECT_TRUE(in.has_value()) << in.error().Text();
    return in.has_value() ? std::move(*in) : nullptr;
  }

  // An id absent from the reports reads as StateMissing, so an empty report list gives missing for
  // every pack.
  State stateOf(const Installer& in, const std::string& id) {
    for (const Report& r : in.Reports()) {
      if (r.ID == id) return r.State;
    }
    return StateMissing;
  }

  qv::testing::TempDir dir;
  std::string source, root;
  std::string archive;
};

TEST_F(InstallerTest, NewRecordsEveryPackState) {
  // asr's weights match the manifest but tokens.txt does not, so asr should count as outdated, not
  // missing.
  WriteAll(root + "/asr/model.int8.onnx", asrFiles[0].second);
  WriteAll(root + "/asr/tokens.txt", "changed\n");
  // Same size as the manifest's file, different content: only a size check calls it installed.
  WriteAll(root + "/cleanup/cleanup-1-q4_k_m.gguf", "GGUF?");
  RawHTTPServer srv(archiveServer(&archive));

  std::unique_ptr<Installer> full = make(srv);
  ASSERT_TRUE(full);
  std::vector<Report> reports = full->Reports();
  // Reports follow manifest order. Bytes is the manifest's total of 300000 + 8, while Done and
  // Total stay zero until a download reports progress.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].ID, "vad");
  EXPECT_EQ(reports[0].State, StateMissing);
  EXPECT_EQ(reports[1].ID, "asr");
  EXPECT_EQ(reports[1].State, StateOutdated);
  EXPECT_EQ(reports[1].Bytes, 300000 + 8);
  EXPECT_EQ(reports[1].Done, 0);
  EXPECT_EQ(reports[1].Total, 0);
  // The cleanup file has the right size but different content, so a full check calls it outdated.
  EXPECT_EQ(reports[2].State, StateOutdated);

  // With the cleanup pack checked by size only, the same file counts as installed.
  std::unique_ptr<Installer> sized = make(srv, true);
  ASSERT_TRUE(sized);
  EXPECT_EQ(stateOf(*sized, "cleanup"), StateInstalled);

  struct stat st {};
  // `New` also creates the root's .downloads folder, with permissions for the owner alone.
  ASSERT_EQ(::stat((root + "/.downloads").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(InstallerTest, NewFailsOnABrokenManifestOrRoot) {
  // An empty model list is refused by the manifest loader, and `New` passes on its message
  // unchanged.
  WriteAll(source + "/manifest.json", "{\"models\": []}");
  Result<std::unique_ptr<Installer>> in = New(source, root);
  ASSERT_FALSE(in.has_value());
  EXPECT_EQ(in.error().Text(), "no models in manifest");

  SetUp();
  // A root that is a plain file cannot be used.
  WriteAll(dir.Join("file"), "x");
  in = New(source, dir.Join("file"));
  EXPECT_FALSE(in.has_value());
}

// A check left for later (start-up hashes the packs off the thread that shows the UI): the
// reports wait for it and then say what `New` would have said; a check that fails leaves no
// reports and refuses downloads with its error, as a failing `New` leaves no installer.
TEST_F(InstallerTest, ACheckLeftForLaterIsWaitedFor) {
  RawHTTPServer srv(archiveServer(&archive));
  struct Case {
    std::string name;
    bool asrIsAFile;  // the pack's folder is a plain file: looking into it fails
  };
  for (const Case& c : {Case{"check passes", false}, Case{"check fails", true}}) {
    SCOPED_TRACE(c.name);
    // SetUp restores the source manifest, and each case takes its own root so the first case's
    // files cannot reach the second.
    SetUp();
    root = dir.Join(c.name);
    if (c.asrIsAFile) {
      WriteAll(root + "/asr", "not a folder");
    } else {
      WriteAll(root + "/asr/model.int8.onnx", asrFiles[0].second);
      WriteAll(root + "/asr/tokens.txt", "changed\n");
    }
    // `now` runs the check inside `New`. `later` defers it with CheckLater and must succeed even
    // when the check fails, so its results are compared with `now`'s.
    Result<std::unique_ptr<Installer>> now = New(source, root, {WithClient(loopbackClient(srv))});
    Result<std::unique_ptr<Installer>> later =
        New(source, root, {CheckLater(), WithClient(loopbackClient(srv))});
    ASSERT_TRUE(later.has_value()) << later.error().Text();
    ASSERT_EQ(now.has_value(), !c.asrIsAFile);
    Installer& in = **later;

    std::atomic<bool> reported{false};
    std::vector<Report> reports;
    // Reports is called on another thread and must block until Check has run. The 50 ms pause
    // gives a reader that does not wait time to finish first.
    std::thread reader([&] {
      reports = in.Reports();
      reported = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(reported) << "the reports wait for the check";
    Error checked = in.Check();
    reader.join();
    EXPECT_EQ(in.Check().Text(), checked.Text()) << "a second check answers the first";
    if (!c.asrIsAFile) {
      EXPECT_FALSE(checked) << checked.Text();
      std::vector<Report> want = (*now)->Reports();
      ASSERT_EQ(reports.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(reports[i].State, want[i].State);
      EXPECT_EQ(stateOf(in, "asr"), StateOutdated);
      continue;
    }
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked.Text(), now.error().Text());
    EXPECT_TRUE(reports.empty());
    // After a failed check, a download answers with the check's own error.
    EXPECT_EQ(in.Download(Background(), "asr", nullptr).Text(), checked.Text());
  }
}

TEST_F(InstallerTest, SeedCopiesTheVadPackOnce) {
  RawHTTPServer srv(archiveServer(&archive));
  std::unique_ptr<Installer> in = make(srv);
  ASSERT_TRUE(in);
  // The first Seed copies the packaged vad file into the root with mode 0600, although the pack is
  // not installed yet.
  ASSERT_FALSE(in->Seed());
  EXPECT_EQ(ReadAll(root + "/vad/silero_vad.onnx"), "silero");
  struct stat st {};
  ASSERT_EQ(::stat((root + "/vad/silero_vad.onnx").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Seeding does not change the recorded state.
  EXPECT_EQ(stateOf(*in, "vad"), StateMissing);

  // Installed: nothing is touched, not even the packaged copy is read.
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  // An mtime of 1000 and the removed packaged copy make any rewrite or read visible: a second Seed
  // must neither fail nor touch the file.
  ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/vad/silero_vad.onnx").c_str(), old, 0), 0);
  ASSERT_EQ(::unlink((source + "/vad/silero_vad.onnx").c_str()), 0);
  ASSERT_FALSE(in->Seed());
  ASSERT_EQ(::stat((root + "/vad/silero_vad.onnx").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);

  // Outdated and no packaged copy: the read error names the file.
  WriteAll(root + "/vad/silero_vad.onnx", "tampered");
  // The not-exist identity survives the wrapping, and the message begins with the pack-relative
  // path.
  Error err = in->Seed();
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrNotExist));
  EXPECT_EQ(err.Text().rfind("seed vad/silero_vad.onnx: ", 0), 0u) << err.Text();
}

TEST_F(InstallerTest, SeedNeedsAVadPack) {
  // A manifest without a vad pack makes Seed fail by message.
  WriteAll(source + "/manifest.json", ManifestText({PackJSON("asr", asrFiles)}));
  RawHTTPServer srv(archiveServer(&archive));
  std::unique_ptr<Installer> in = make(srv);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Seed().Text(), "manifest has no vad package");
}

TEST_F(InstallerTest, DownloadInstallsVerifiedFilesAndPrunesStaleOnes) {
  archive = asrArchive(dir.path(), asrFiles[0].second);
  RawHTTPServer srv(archiveServer(&archive));
  // A stale file of an older release, and a planted link to a folder outside the pack.
  WriteAll(root + "/asr/old-model.onnx", "old");
  WriteAll(dir.Join("outside/precious.txt"), "keep me");
  // escape links to a folder outside the pack and sub/l to a file outside it. Pruning must remove
  // both links without following them, so precious.txt keeps its content.
  ASSERT_EQ(::symlink(dir.Join("outside").c_str(), (root + "/asr/escape").c_str()), 0);
  ASSERT_EQ(::mkdir((root + "/asr/sub").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.Join("outside/precious.txt").c_str(), (root + "/asr/sub/l").c_str()), 0);
  std::unique_ptr<Installer> in = make(srv);
  ASSERT_TRUE(in);

  std::vector<Progress> seen;
  Error err = in->Download(Background(), "asr", [&](Progress p) { seen.push_back(p); });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadAll(root + "/asr/tokens.txt"), "a 0\nb 1\n");
  // VerifyPackage returns no error once every file matches its manifest digest.
  EXPECT_FALSE(VerifyPackage(root, *in->manifest().Get("asr")));
  EXPECT_EQ(stateOf(*in, "asr"), StateInstalled);
  EXPECT_FALSE(Exists(root + "/asr/old-model.onnx"));
  EXPECT_FALSE(Exists(root + "/asr/escape"));
  EXPECT_FALSE(Exists(root + "/asr/sub/l"));
  EXPECT_FALSE(Exists(root + "/asr/test_wavs"));
  EXPECT_EQ(ReadAll(dir.Join("outside/precious.txt")), "keep me");
  // Neither the partial archive nor the extraction folder may stay in .downloads after success.
  EXPECT_FALSE(Exists(root + "/.downloads/asr.tar.bz2.part"));
  EXPECT_FALSE(Exists(root + "/.downloads/asr.tmp"));

  // Progress starts at 0/0, before the size is known, and ends with both Done and Total at the
  // archive's full length.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0].Done, 0);
  EXPECT_EQ(seen[0].Total, 0);
  const int64_t size = static_cast<int64_t>(archive.size());
  EXPECT_EQ(seen.back().Done, size);
  EXPECT_EQ(seen.back().Total, size);
  // The last progress stays recorded after success.
  Report r = in->Reports()[1];
  EXPECT_EQ(r.Done, size);
  EXPECT_EQ(r.Total, size);
}

TEST_F(InstallerTest, AnInterruptedDownloadResumes) {
  archive = asrArchive(dir.path(), asrFiles[0].second);
  bool cut = true;
  // The first reply is cut halfway, and every later one goes through whole.
  RawHTTPServer srv([&](const RawRequest& req) {
    RawReply r = archiveServer(&archive)(req);
    if (cut) r.cutAfter = archive.size() / 2;
    cut = false;
    return r;
  });
  std::unique_ptr<Installer> in = make(srv);
  ASSERT_TRUE(in);
  Error err = in->Download(Background(), "asr", nullptr);
  ASSERT_TRUE(err);
  // A failure forgets the progress but keeps the partial archive.
  EXPECT_EQ(in->Reports()[1].Done, 0);
  EXPECT_EQ(ReadAll(root + "/.downloads/asr.tar.bz2.part"), archive.substr(0, archive.size() / 2));

  // The retry asks only for the bytes after the kept half: for an archive of 1000 bytes the Range
  // is "bytes=500-".
  ASSERT_FALSE(in->Download(Background(), "asr", nullptr));
  EXPECT_EQ(srv.Requests().back().Header("Range"),
            "bytes=" + std::to_string(archive.size() / 2) + "-");
  EXPECT_EQ(stateOf(*in, "asr"), StateInstalled);
}

TEST_F(InstallerTest, AFailedVerificationKeepsTheArchiveAndTheNextAttemptStartsOver) {
  archive = asrArchive(dir.path(), std::string(300000, 'x'));  // wrong weights
  const std::string bad = archive;
  RawHTTPServer srv(archiveServer(&archive));
  std::unique_ptr<Installer> in = make(srv);
  ASSERT_TRUE(in);
  Error err = in->Download(Background(), "asr", nullptr);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrChecksum));
  EXPECT_EQ(err.Text(), "model archive failed verification: model package asr failed verification");
  EXPECT_EQ(ReadAll(root + "/.downloads/asr.tar.bz2.part"), bad);
  EXPECT_FALSE(Exists(root + "/.downloads/asr.tmp"));
  EXPECT_FALSE(Exists(root + "/asr/model.int8.onnx"));
  EXPECT_EQ(stateOf(*in, "asr"), StateMissing);

  // The server now has the right archive, which is no longer than the bad one: the resume asks
  // for the bytes after the kept archive's end, gets 416 and starts again from nothing.
  archive = asrArchive(dir.path(), asrFiles[0].second);
  // A correct archive no longer than the bad one ensures that the resume range starts at or past
  // its end, so the server answers 416.
  ASSERT_LE(archive.size(), bad.size());
  ASSERT_FALSE(in->Download(Background(), "asr", nullptr));
  std::vector<RawRequest> reqs = srv.Requests();
  // Three requests: the first full download, the resume that gets 416, and a fresh download
  // without a Range.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].Header("Range"), "bytes=" + std::to_string(bad.size()) + "-");
  EXPECT_EQ(reqs[2].Header("Range"), "");
  EXPECT_EQ(stateOf(*in, "asr"), StateInstalled);
}

TEST_F(InstallerTest, FailuresAreToldApartByIdentity) {
  struct Case {
    const char* name;
    std::string archive;
    int status;
    uint64_t free;
    const Sentinel& want;
    bool requested;
  };
  // `free` is what the replaced free-space function reports. With only 1000 bytes free the
  // installer must refuse before any request is made, so `requested` is false for that case.
  const Case cases[] = {
      {"not an archive", "plain text", 200, UINT64_MAX, ErrArchive, true},
      {"source gone", "", 404, UINT64_MAX, ErrSource, true},
      {"no room", "", 200, 1000, ErrNoSpace, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHTTPServer srv([&](const RawRequest&) {
      RawReply r;
      r.status = c.status;
      r.body = c.archive;
      return r;
    });
    std::unique_ptr<Installer> in = make(srv);
    ASSERT_TRUE(in);
    // The free-space function is swapped in just for this download and restored right after, so
    // later cases and tests see the previous one.
    download::FreeSpaceFunc old = download::detail::SetFreeSpaceFunc(
        [&](const std::string&) -> Result<uint64_t> { return c.free; });
    Error err = in->Download(Background(), "asr", nullptr);
    download::detail::SetFreeSpaceFunc(old);
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, c.want)) << err.Text();
    EXPECT_EQ(srv.Requests().size(), c.requested ? 1u : 0u);
    EXPECT_EQ(in->Reports()[1].Done, 0);
    EXPECT_EQ(stateOf(*in, "asr"), StateMissing);
    ::unlink((root + "/.downloads/asr.tar.bz2.part").c_str());
  }
}

TEST_F(InstallerTest, UnknownPack) {
  RawHTTPServer srv(archiveServer(&archive));
  std::unique_ptr<Installer> in = make(srv);
  ASSERT_TRUE(in);
  // An id missing from the manifest fails with the id quoted.
  EXPECT_EQ(in->Download(Background(), "nope", nullptr).Text(), "unknown model package \"nope\"");
}

TEST_F(InstallerTest, AFailedMoveTakesBackWhatItMoved) {
  const std::vector<std::pair<std::string, std::string>> files = {{"tts/model.onnx", "model"},
                                                                  {"tts/rules/date.fst", "fst"}};
  WriteAll(source + "/manifest.json",
           ManifestText({PackJSON("tts", files, "https://models.example/tts.tar.bz2")}));
  // The archive's top folder `v/` is stripped on install, so rules/date.fst needs a `rules` folder
  // inside the pack.
  WriteTarBz2(dir.Join("tts.tar.bz2"), {{"v/model.onnx", "model"}, {"v/rules/date.fst", "fst"}});
  archive = ReadAll(dir.Join("tts.tar.bz2"));
  RawHTTPServer srv(archiveServer(&archive));
  std::unique_ptr<Installer> in = make(srv);
  ASSERT_TRUE(in);
  // "rules" cannot become a folder: a file has taken its name since start-up.
  WriteAll(root + "/tts/rules", "in the way");
  Error err = in->Download(Background(), "tts", nullptr);
  ASSERT_TRUE(err);
  // A failed move is not reported as a checksum error. The moved model.onnx is taken back, the
  // temporary folder is removed and progress returns to zero.
  EXPECT_FALSE(Is(err, ErrChecksum));
  EXPECT_FALSE(Exists(root + "/tts/model.onnx"));
  EXPECT_FALSE(Exists(root + "/.downloads/tts.tmp"));
  EXPECT_EQ(in->Reports()[0].Done, 0);
  EXPECT_EQ(stateOf(*in, "tts"), StateMissing);
}

TEST_F(InstallerTest, CancellationKeepsThePartialArchive) {
  archive = asrArchive(dir.path(), asrFiles[0].second);
  RawHTTPServer* server = nullptr;
  // The reply goes out in 1000-byte pieces. Before every piece after the first, the handler waits
  // on the server's Done signal, so the download can only end by cancellation.
  RawHTTPServer srv([&](const RawRequest&) {
    RawReply r;
    r.body = archive;
    r.pieceSize = 1000;
    r.beforePiece = [&](size_t sent) {
      if (sent > 0) server->Done().Wait();
    };
    return r;
  });
  // `server` is set after construction because the handler refers to the object being built.
  server = &srv;
  std::unique_ptr<Installer> in = make(srv);
  ASSERT_TRUE(in);
  auto [ctx, cancelFunc] = WithCancel(Background());
  CancelFunc cancel = cancelFunc;  // clang 14 cannot capture a structured binding
  // Cancels as soon as any bytes arrive, which is after the first 1000-byte piece.
  Error err = in->Download(ctx, "asr", [&](Progress p) {
    if (p.Done > 0) cancel();
  });
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.Text();
  // The partial archive holds exactly the first piece, ready for a resume.
  EXPECT_EQ(ReadAll(root + "/.downloads/asr.tar.bz2.part"), archive.substr(0, 1000));
  srv.Stop();
}

}  // namespace
}  // namespace qv::modelpack
