/*
 * Tests the Updater end to end against a loopback HTTP server that serves a feed signed by a test
 * key and one tar.gz build. Fixture fields let a test change the manifest, the signature's status,
 * the served bytes, or cut the next build reply. Each test builds Options with options(), starts
 * an updater whose hook feeds a hookLog, calls Check, Download or CheckAfter, and waits for a
 * given number of settled statuses. It then checks the statuses, the files under the version's
 * work folder and the server's request counts. The last test calls failureCode and bundleOf
 * directly, with no server.
 */
#include "internal/release/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/base/sync.h"
#include "internal/core/platform.h"
#include "internal/download/errors.h"
#include "internal/modelpack/fixture_test.h"
#include "internal/net/http.h"
#include "internal/release/errors.h"
#include "internal/release/signer_test.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/http_server.h"
#include "internal/testing/temp_dir.h"

namespace qv::release {
namespace {

using modelpack::testfix::Entry;
using modelpack::testfix::Exists;
using modelpack::testfix::Kind;
using modelpack::testfix::ReadAll;
using modelpack::testfix::Sha256Hex;
using modelpack::testfix::WriteTarGz;
using qv::testing::HTTPReply;
using qv::testing::HTTPRequest;
using qv::testing::HTTPServer;

// Folder name of the bundle inside every test archive and under the fake install folder; bundleOf,
// and the check on the staged path, depend on its ".app" suffix.
const std::string appBundle = "Quenlith Voice.app";

// A canned server reply; with no headers given, it carries none.
HTTPReply reply(int status, std::string body,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
  HTTPReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}
// Upper bound for every wait on the updater, so a hang fails the test instead of blocking it.
constexpr auto settleLimit = std::chrono::seconds(30);

// Writes a tar.gz holding a bundle whose Contents/version names `version`, plus an executable with
// mode 0755, and returns the archive's bytes; the "archive of another version" case relies on that
// version file differing from the manifest's.
std::string installArchive(const qv::testing::TempDir& dir, const std::string& version) {
  const std::string path = dir.Join("build-" + version + ".tar.gz");
  WriteTarGz(path,
             {
                 {appBundle + "/Contents/version", version + "\n"},
                 {appBundle + "/Contents/MacOS/quenlith-voice", "#!/bin/sh\n", Kind::File, 0755},
             });
  return ReadAll(path);
}

// Records every status the hook sees.
class hookLog {
 public:
  // The hook appends under mu_ and wakes wait(). The lambda captures `this`, so the log must
  // outlive every updater it is attached to, which is why each test declares its log before its
  // updater.
  std::function<void(const Status&)> fn() {
    return [this](const Status& s) {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(s);
      cv_.notify_all();
    };
  }
  // Waits until `n` statuses arrived and returns them all.
  std::vector<Status> wait(size_t n) {
    // On timeout the expectation fails but the statuses seen so far are still returned, so later
    // checks report what did arrive.
    std::unique_lock<std::mutex> lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, settleLimit, [&] { return seen_.size() >= n; }))
        << "the updater did not settle";
    return seen_;
  }
  // Gives each status as its state with ":code" added when Err is set, e.g. "failed:checksum", and
  // as the bare state otherwise, e.g. "staged".
  std::vector<std::string> states() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const Status& s : seen_) out.push_back(s.State + (s.Err.empty() ? "" : ":" + s.Err));
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Status> seen_;
};

// A loopback download server with a feed signed by a test key and one build with ranges.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The build must exist before the manifest, because manifestFor takes its default size and
    // digest from `build`.
    build = installArchive(dir, "1.4.0");
    setManifest(manifestFor("1.4.0", std::string(core::Platform), std::string(core::Arch)));
    // Handlers run on the server's threads while tests change the fixture, so each reads its
    // fields under mu.
    server.Handle("GET", "/voice/latest.json", [this](const HTTPRequest&) {
      std::lock_guard<std::mutex> lock(mu);
      return reply(200, manifestText);
    });
    server.Handle("GET", "/voice/latest.json.sig", [this](const HTTPRequest&) {
      std::lock_guard<std::mutex> lock(mu);
      return reply(sigStatus, signature);
    });
    server.Handle("GET", "/v/1.4.0/build.tar.gz", [this](const HTTPRequest& req) {
      std::lock_guard<std::mutex> lock(mu);
      HTTPReply r;
      // The tampered bytes in `served` win when set; clearing `served` restores the real build.
      r.body = served.empty() ? build : served;
      if (dropNext) {
        // Cleared on use, so only one reply is cut and the retry gets a whole reply.
        dropNext = false;
        r.drop_after = 0;
        return r;
      }
      // The server library cuts the slice of a range and writes its Content-Range; the reply
      // only needs the partial status.
      std::string range = req.Header("Range");
      if (!range.empty()) {
        // The header reads "bytes=N-": substr(6) skips "bytes=" and stoul stops at the dash, so
        // "bytes=512-" records 512.
        ranges.push_back(std::stoul(range.substr(6)));
        r.status = 206;
      }
      return r;
    });
  }

  std::string feed() const { return server.URL("/voice/latest.json"); }
  std::string work() const { return dir.Join("updates/1.4.0"); }

  // Empty url, negative bytes and empty sum fall back to the fixture build's address, size and
  // digest, so a case overrides just the field it tests.
  std::string manifestFor(const std::string& version, const std::string& os,
                          const std::string& arch, std::string url = "", int64_t bytes = -1,
                          std::string sum = "") {
    if (url.empty()) url = server.URL("/v/1.4.0/build.tar.gz");
    if (bytes < 0) bytes = static_cast<int64_t>(build.size());
    if (sum.empty()) sum = Sha256Hex(build);
    return R"({"version":")" + version +
           R"(","released":"2026-12-01T08:00:00Z","notes":{"zh":"修复","en":"Fixes"},)" +
           R"("artifacts":[{"os":")" + os + R"(","arch":")" + arch +
           R"(","kind":"tar.gz","url":")" + url + R"(","bytes":)" + std::to_string(bytes) +
           R"(,"sha256":")" + sum + R"("}]})";
  }
  void setManifest(const std::string& text, const signer* by = nullptr) {
    std::lock_guard<std::mutex> lock(mu);
    manifestText = text;
    // The signature is served with a trailing newline, so verifying the fetched file has to accept
    // one; `by` lets a case sign with a key the updater does not trust.
    signature = (by != nullptr ? *by : key).sign(text) + "\n";
  }

  // Defaults: running 1.3.0 against the feed's 1.4.0, so a check finds an update, and
  // auto-download on, so one Check downloads and stages it. Verification uses the fixture key's
  // public key.
  Options options(const std::string& current = "1.3.0", bool autoDownload = true) {
    Options o;
    o.Feed = feed();
    o.Current = current;
    o.Dir = dir.Join("updates");
    o.AutoDownload = autoDownload;
    o.verifyManifest = [pub = key.publicKey()](std::string_view m, std::string_view s) {
      return VerifyWith(m, s, pub);
    };
    return o;
  }
  std::unique_ptr<Updater> start(Options o) {
    std::unique_ptr<Updater> u = New(Context(), std::move(o));
    // The hook is set right after New and before any Check, so no settled status is missed.
    u->SetStatusHook(hooks.fn());
    return u;
  }
  size_t buildRequests() const {
    size_t n = 0;
    // Counts requests to the build's own path only, cut and ranged ones included; fetches of other
    // paths such as the moved or missing builds do not count.
    for (const HTTPRequest& r : server.Requests()) n += r.path == "/v/1.4.0/build.tar.gz";
    return n;
  }

  qv::testing::TempDir dir;
  signer key;
  HTTPServer server;
  hookLog hooks;
  std::string build;
  std::mutex mu;
  std::string manifestText;    // guarded by mu
  std::string signature;       // guarded by mu
  int sigStatus = 200;         // guarded by mu
  std::string served;          // guarded by mu: the build's bytes when not `build`
  bool dropNext = false;       // guarded by mu: cut the next build reply off halfway
  std::vector<size_t> ranges;  // guarded by mu: resume points asked for
};

TEST_F(UpdaterTest, SameVersionIsCurrentAndShowsTheManifest) {
  // The running version equals the feed's, so the check settles as "current" and nothing is chosen
  // to download.
  std::unique_ptr<Updater> u = start(options("1.4.0"));
  EXPECT_EQ(u->Status().State, "idle");
  u->Check();
  std::vector<Status> seen = hooks.wait(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].State, "current");
  EXPECT_EQ(seen[0].Version, "1.4.0");
  EXPECT_EQ(seen[0].Notes.En, "Fixes");
  EXPECT_EQ(seen[0].Notes.Zh, "修复");
  EXPECT_EQ(UnixNano(seen[0].Released), int64_t{1796112000} * 1'000'000'000);
  EXPECT_EQ(seen[0].Current, "1.4.0");
  EXPECT_EQ(buildRequests(), 0u);
  // Download after a "current" check must neither fetch the build nor settle.
  u->Download();  // nothing chosen: nothing happens
  u->Close();
  EXPECT_EQ(buildRequests(), 0u);
  EXPECT_EQ(hooks.states().size(), 1u);
}

TEST_F(UpdaterTest, OneCheckDownloadsStagesAndInstallsOnce) {
  Options o = options();
  // The running program lives in an install folder that carries the install script.
  const std::string installed = dir.Join("apps/" + appBundle);
  // The install script sits in the installed bundle's Contents/Resources; Install must copy it
  // into the work folder.
  modelpack::testfix::WriteAll(installed + "/Contents/Resources/install-update.sh", "echo hi\n");
  // The executable path lies inside `installed`, so bundleOf yields `installed` as the install
  // target.
  o.executable = [installed] { return Result<std::string>(installed + "/Contents/MacOS/qv"); };
  std::mutex launchMu;
  std::vector<std::vector<std::string>> launches;
  o.launch = [&](const std::string& script, const std::string& staged, const std::string& target,
                 const std::string& work) -> Error {
    std::lock_guard<std::mutex> lock(launchMu);
    launches.push_back({script, staged, target, work});
    // The refusal shows that the launcher hands back the same error on a second call without
    // starting the script again.
    return qv::New("launch refused");
  };
  std::unique_ptr<Updater> u = start(o);

  // Before any check nothing is staged, so Install refuses with ErrNoArtifact.
  Result<Launcher> early = u->Install();
  ASSERT_FALSE(early);
  EXPECT_TRUE(Is(early.error(), ErrNoArtifact));

  u->Check();
  // With auto-download one Check settles twice: "available" after the check, "staged" after the
  // download, with Done and Total both the build's size.
  std::vector<Status> seen = hooks.wait(2);
  EXPECT_EQ(hooks.states(), (std::vector<std::string>{"available", "staged"}));
  EXPECT_EQ(seen[1].Done, static_cast<int64_t>(build.size()));
  EXPECT_EQ(seen[1].Total, static_cast<int64_t>(build.size()));
  EXPECT_EQ(ReadAll(work() + "/update.tar.gz"), build);

  // Staged: further checks and downloads change nothing.
  u->Check();
  u->Download();
  EXPECT_EQ(u->Status().State, "staged");

  // Install copies the script to work/install.sh with mode 0700 and returns a launcher.
  Result<Launcher> launcher = u->Install();
  ASSERT_TRUE(launcher) << launcher.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat((work() + "/install.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(ReadAll(work() + "/install.sh"), "echo hi\n");
  // The launcher is called only after Close to prove it still works then.
  u->Close();  // the launcher outlives the updater
  Error first = (*launcher)();
  Error second = (*launcher)();
  ASSERT_TRUE(first);
  EXPECT_EQ(first.Text(), "launch refused");
  EXPECT_EQ(second.Text(), "launch refused");
  // Two calls, yet the launch hook ran once.
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0][0], work() + "/install.sh");
  // The staged bundle sits in a "staged-" folder inside the work folder and keeps the bundle's
  // name; the target is the install folder found from the executable.
  EXPECT_TRUE(launches[0][1].starts_with(work() + "/staged-"));
  EXPECT_TRUE(launches[0][1].ends_with("/" + appBundle));
  EXPECT_EQ(ReadAll(launches[0][1] + "/Contents/version"), "1.4.0\n");
  EXPECT_EQ(launches[0][2], installed);
  EXPECT_EQ(launches[0][3], work());
}

// Each failure of a check or download lands in the status as its code.
TEST_F(UpdaterTest, FailuresSettleWithTheirCodes) {
  // A second host that the moved build redirects to; the test ends by checking it got no request.
  HTTPServer elsewhere;
  elsewhere.Reply("GET", "*", reply(200, build));
  server.Reply("GET", "/v/1.4.0/moved.tar.gz",
               reply(302, "", {{"Location", elsewhere.URL("/v/1.4.0/build.tar.gz")}}));
  server.Reply("GET", "/v/1.4.0/missing.tar.gz", reply(404, "not found"));
  signer other;
  const std::string platform(core::Platform), arch(core::Arch);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string code;
    size_t builds;           // requests for the build
    bool available = false;  // the check found the build before the download failed
  };
  // Worked outcomes: a size one byte short settles "checksum" after one build request, while the
  // redirect and the 404 hit other paths and so count zero build requests.
  const std::vector<Case> cases = {
      {"signed by another key", [&] { setManifest(manifestFor("1.4.0", platform, arch), &other); },
       "signature", 0},
      {"signature missing", [&] { sigStatus = 404; }, "manifest", 0},
      {"signed garbage", [&] { setManifest("{\"version\":\"1.4.0\"}"); }, "manifest", 0},
      {"manifest too large", [&] { setManifest(std::string(MaxManifestBytes + 1, ' ')); },
       "manifest", 0},
      {"no build for this machine", [&] { setManifest(manifestFor("1.4.0", "darwin", "arm64")); },
       "platform", 0},
      {"wrong digest",
       [&] { setManifest(manifestFor("1.4.0", platform, arch, "", -1, std::string(64, 'a'))); },
       "checksum", 1, true},
      {"build larger than promised",
       [&] {
         setManifest(
             manifestFor("1.4.0", platform, arch, "", static_cast<int64_t>(build.size()) - 1));
       },
       "checksum", 1, true},
      {"build off the feed's host",
       [&] {
         setManifest(manifestFor("1.4.0", platform, arch, server.URL("/v/1.4.0/moved.tar.gz")));
       },
       "manifest", 0, true},
      {"build answered 404",
       [&] {
         setManifest(manifestFor("1.4.0", platform, arch, server.URL("/v/1.4.0/missing.tar.gz")));
       },
       "network_or_io", 0, true},
      {"archive of another version",
       [&] {
         served = installArchive(dir, "1.3.9");
         setManifest(manifestFor("1.4.0", platform, arch, "", static_cast<int64_t>(served.size()),
                                 Sha256Hex(served)));
       },
       "stage", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Undo the previous case's tampering before arranging the next one.
      std::lock_guard<std::mutex> lock(mu);
      sigStatus = 200;
      served.clear();
    }
    setManifest(manifestFor("1.4.0", platform, arch));
    c.arrange();
    // Each case starts without a work folder, so no part or staged build from an earlier case can
    // affect it.
    ASSERT_TRUE(qv::testing::RemoveAll(dir.Join("updates")));
    const size_t before = buildRequests();
    // A fresh log per case, declared before the updater so it outlives it.
    hookLog log;
    std::unique_ptr<Updater> u = New(Context(), options());
    u->SetStatusHook(log.fn());
    u->Check();
    std::vector<std::string> want = {"failed:" + c.code};
    // Failures after the check found a build are preceded by an "available" status.
    if (c.available) want.insert(want.begin(), "available");
    log.wait(want.size());
    u->Close();
    EXPECT_EQ(log.states(), want);
    EXPECT_EQ(u->Status().Err, c.code);
    EXPECT_EQ(buildRequests() - before, c.builds);
    // A build that is not the promised one never stays on disk, nor does a failed staging.
    if (c.code == "checksum") {
      EXPECT_FALSE(Exists(work() + "/update.tar.gz"));
    }
    // Whatever else happened, the work folder may hold nothing but the download.
    for (const std::string& name : qv::testing::ListDir(work())) EXPECT_EQ(name, "update.tar.gz");
  }
  EXPECT_EQ(elsewhere.RequestCount(), 0u);
}

TEST_F(UpdaterTest, FailedDownloadRetriesAndResumes) {
  // The first reply is cut off halfway: a network failure, and the part stays for the resume.
  {
    std::lock_guard<std::mutex> lock(mu);
    // Set before the first Check, so the auto-download's first request is the one cut.
    dropNext = true;
  }
  std::unique_ptr<Updater> u = start(options());
  u->Check();
  hooks.wait(2);
  EXPECT_EQ(hooks.states(), (std::vector<std::string>{"available", "failed:network_or_io"}));
  const std::string part = ReadAll(work() + "/update.tar.gz");
  EXPECT_FALSE(part.empty());
  EXPECT_LT(part.size(), build.size());

  // The retry must ask for a Range starting at the kept part's size, recorded once in `ranges`.
  u->Download();
  hooks.wait(3);
  EXPECT_EQ(hooks.states().back(), "staged");
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(ranges, std::vector<size_t>{part.size()});
  }
  EXPECT_EQ(ReadAll(work() + "/update.tar.gz"), build);
}

TEST_F(UpdaterTest, WrongDigestDeletesTheBuildAndDownloadFetchesItAnew) {
  {
    std::lock_guard<std::mutex> lock(mu);
    served = build;
    // One flipped bit keeps the size right, so only the digest check catches it.
    served[served.size() / 2] ^= 1;
  }
  std::unique_ptr<Updater> u = start(options());
  u->Check();
  hooks.wait(2);
  EXPECT_EQ(hooks.states().back(), "failed:checksum");
  EXPECT_FALSE(Exists(work() + "/update.tar.gz"));
  {
    std::lock_guard<std::mutex> lock(mu);
    served.clear();
  }
  u->Download();
  hooks.wait(3);
  EXPECT_EQ(hooks.states().back(), "staged");
  std::lock_guard<std::mutex> lock(mu);
  // The mismatch deleted the file, so the new download sends no Range.
  EXPECT_TRUE(ranges.empty()) << "a deleted build is fetched from its start";
}

TEST_F(UpdaterTest, FailedCheckAllowsNoDownload) {
  {
    std::lock_guard<std::mutex> lock(mu);
    // A 500 for the signature fails the check as "manifest", leaving no build chosen.
    sigStatus = 500;
  }
  // Auto-download is off, so any build request could only come from the later Download.
  std::unique_ptr<Updater> u = start(options("1.3.0", false));
  u->Check();
  hooks.wait(1);
  u->Download();
  u->Close();
  EXPECT_EQ(hooks.states(), std::vector<std::string>{"failed:manifest"});
  EXPECT_EQ(buildRequests(), 0u);
}

TEST_F(UpdaterTest, CheckAfterWaitsForItsDelayAndCloseStopsIt) {
  qv::testing::FakeClock clock;
  Options o = options("1.4.0");
  o.clock = &clock;
  std::unique_ptr<Updater> u = start(o);
  u->CheckAfter(seconds(20));
  // One second short of the delay: no request may have reached the server.
  clock.Advance(seconds(19));
  EXPECT_EQ(server.RequestCount(), 0u);
  clock.Advance(seconds(1));
  hooks.wait(1);
  EXPECT_EQ(hooks.states(), std::vector<std::string>{"current"});

  // Close cancels the pending check before its delay ends, so no request follows.
  std::unique_ptr<Updater> closed = New(Context(), options("1.4.0"));
  closed->CheckAfter(seconds(20));
  const size_t before = server.RequestCount();
  closed->Close();
  clock.Advance(seconds(60));
  EXPECT_EQ(server.RequestCount(), before);
}

TEST_F(UpdaterTest, CloseEndsARunningDownloadWithoutSettling) {
  // Shared with the server's thread, which may still be winding down when the test ends.
  auto release = std::make_shared<Event>();
  auto started = std::make_shared<Event>();
  server.Handle("GET", "/v/1.4.0/build.tar.gz", [this, release, started](const HTTPRequest&) {
    HTTPReply r;
    r.chunks = {build.substr(0, 10), build.substr(10)};
    r.before_chunk = [release, started](size_t i) {
      if (i != 1) return;
      started->Set();
      release->WaitFor(std::chrono::seconds(20));
    };
    return r;
  });
  std::unique_ptr<Updater> u = start(options());
  u->Check();
  ASSERT_TRUE(started->WaitFor(settleLimit));
  EXPECT_EQ(u->Status().State, "downloading");
  // While a download runs, Check is ignored and the state stays "downloading".
  u->Check();  // a download runs: ignored
  EXPECT_EQ(u->Status().State, "downloading");
  // Closing while the reply is blocked ends the task without a settled status, so only "available"
  // was reported and the state stays "downloading".
  u->Close();
  release->Set();
  EXPECT_EQ(hooks.states(), std::vector<std::string>{"available"});
  EXPECT_EQ(u->Status().State, "downloading");
}

TEST(Updater, FailureCodesAndBundleOf) {
  struct Code {
    Error err;
    std::string code;
  };
  // Wrapped errors map by what they wrap. The joined pair shows "manifest" winning over "stage";
  // ErrBundle and a size error both map to "checksum", and a cancel to "network_or_io".
  const std::vector<Code> codes = {
      {Errorf("wrapped: %w", Error(ErrSignature)), "signature"},
      {Join({Error(ErrStage), Error(ErrManifest)}), "manifest"},
      {Error(ErrNoArtifact), "platform"},
      {Error(ErrBundle), "checksum"},
      {Error(download::ErrSize), "checksum"},
      {Errorf("%w: unpack: x", Error(ErrStage)), "stage"},
      {Error(download::ErrNoSpace), "space"},
      {Error(ErrCanceled), "network_or_io"},
  };
  for (const Code& c : codes) EXPECT_EQ(failureCode(c.err), c.code) << c.err.Text();

  struct Case {
    std::string exe;
    std::string bundle;  // empty: refused
  };
  // Nested bundles give the innermost; ".APP" fails because case counts; "/qv.app" fails because
  // the search starts at the executable's folder; a bare name has no folder at all.
  const std::vector<Case> cases = {
      {"/opt/Quenlith Voice.app/Contents/MacOS/quenlith-voice", "/opt/Quenlith Voice.app"},
      {"/home/u/Apps/Q.app/Contents/MacOS/bin/qv", "/home/u/Apps/Q.app"},
      {"/a.app/b.app/Contents/MacOS/qv", "/a.app/b.app"},
      {"/opt/Q.APP/Contents/MacOS/qv", ""},
      {"/usr/bin/quenlith-voice", ""},
      {"/qv.app", ""},
      {"qv", ""},
  };
  for (const Case& c : cases) {
    Result<std::string> b = bundleOf(c.exe);
    if (c.bundle.empty()) {
      ASSERT_FALSE(b) << c.exe;
      EXPECT_EQ(b.error().Text(), "executable is not inside an application bundle");
    } else {
      ASSERT_TRUE(b) << c.exe;
      EXPECT_EQ(*b, c.bundle);
    }
  }
}

}  // namespace
}  // namespace qv::release
