#include "cmd/quenlith-voice/live_runtime.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quenlith-voice/dictation_repairs.h"
#include "cmd/quenlith-voice/runtime_assembly.h"
#include "cmd/quenlith-voice/startup_audio.h"
#include "internal/appdata/paths.h"
#include "internal/audio/device_testing.h"
#include "internal/core/state.h"
#include "internal/desktop/app.h"
#include "internal/dictation/dictation_testing.h"
#include "internal/modelpack/installer.h"
#include "internal/runtimehost/host.h"
#include "internal/speech/decoder_testing.h"
#include "internal/speech/notifications.h"
#include "internal/testing/services.h"
#include "internal/testing/temp_dir.h"

namespace qv::cmd {
namespace {

// The threads of this process.
std::string threadNames() {
  // Reads each thread's name from /proc/self/task/<id>/comm; those names end in a newline, so the
  // result lists one thread per line for the failure message.
  std::string out;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    // Skips the "." and ".." entries of the task directory.
    if (e->d_name[0] == '.') continue;
    FILE* f = std::fopen((std::string("/proc/self/task/") + e->d_name + "/comm").c_str(), "r");
    char buf[64] = {};
    if (f != nullptr) {
      // An unreadable name counts as empty rather than failing the listing.
      if (std::fgets(buf, sizeof buf, f) == nullptr) buf[0] = 0;
      std::fclose(f);
    }
    out += buf;
  }
  ::closedir(d);
  return out;
}

int threadCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  // -1 when the task directory cannot be opened.
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// Waits (real time, generously) until the process is back to `n` threads; the engine's own
// thread pools end a moment after their owners.
bool threadsBackTo(int n) {
  // Polls every 25 ms for up to 400 rounds, about 10 s of real time.
  for (int i = 0; i < 400; ++i) {
    if (threadCount() <= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return threadCount() <= n;
}

// Lines written to the runtime's error stream.
struct logLines {
  std::mutex mu;
  std::vector<std::string> lines;
  // The returned function locks `mu`, so runtime threads may write lines concurrently.
  lineLog fn() {
    return [this](const std::string& l) {
      std::lock_guard<std::mutex> lock(mu);
      lines.push_back(l);
    };
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }
};

// A data folder in a temporary home, the stand-in model packs, a simulated duplex device and
// the cue service over it.
class LiveRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* h = std::getenv("HOME");
    // Remembers the caller's HOME so that TearDown can put it back.
    if (h != nullptr) oldHome = h;
    ::setenv("HOME", home.path().c_str(), 1);
    // EnsureDirs returns an error on failure, so a false result means the data folders now exist
    // under the temporary home.
    ASSERT_FALSE(appdata::EnsureDirs());

    Result<speech::Config> cfg = speech::testing::StandInConfig();
    ASSERT_TRUE(cfg) << cfg.error().Text();
    d.root = cfg->ModelRoot;
    d.manifest = cfg->ManifestPath;
    auto models = modelpack::New(d.root, d.root, {});
    ASSERT_TRUE(models) << models.error().Text();
    d.models = std::move(*models);
    d.state = std::shared_ptr<core::State>(core::NewState());
    d.messages = i18n::NewCurrent("en");
    d.log = log.fn();
    d.handle = [this](const core::SpeechEvent& ev) {
      std::lock_guard<std::mutex> lock(mu);
      events.push_back(ev);
    };
    // Each runtime gets a fake inserter unless a test swaps this factory.
    d.newInserter = [] { return std::make_shared<dictation::FakeInserter>(); };
    device = startupAudioDevice(std::make_unique<audio::devicetest::fakeBackend>());
    d.audioDevice = device.get();
    auto cues = speech::NewNotifications(device.get());
    ASSERT_TRUE(cues) << cues.error().Text();
    notifications = std::move(*cues);
    d.notifications = notifications.get();
    // The one thread that serves every real timer lives from the first timer to the end of the
    // process; it is there before the count starts.
    // The script checker's worker, which the senses' manifests start, is another.
    (void)RealClock().AfterFunc(hours(1), [] {});
    ASSERT_TRUE(openSenses(senseWiring{}));
    // The baseline is taken after the timer thread, the senses and the fake device have started,
    // so only what a runtime starts counts against it.
    baseline = threadCount();
  }

  // The long-lived cue service and device (a session starts the device's own threads).
  void closeLongLived() {
    // Errors from closing are ignored; the device and the cue service are closed and dropped so
    // their threads can end.
    if (notifications) (void)notifications->Close(Background());
    notifications.reset();
    if (device) (void)device->Close();
    device.reset();
  }

  void TearDown() override {
    // Closes the long-lived services before HOME is restored.
    closeLongLived();
    if (oldHome.empty()) {
      ::unsetenv("HOME");
    } else {
      ::setenv("HOME", oldHome.c_str(), 1);
    }
  }

  qv::testing::TempDir home;
  std::string oldHome;
  liveDeps d;
  logLines log;
  std::mutex mu;
  std::vector<core::SpeechEvent> events;  // guarded by mu
  std::unique_ptr<audio::duplexDevice> device;
  std::unique_ptr<speech::Notifications> notifications;
  int baseline = 0;
  // A trusted, error-free credential load with an empty snapshot; the "untrusted" case flips the
  // flag to false and adds an error.
  settings::CredentialLoad trusted{settings::CredentialSnapshot(), true, nullptr};
};

// With default settings the runtime runs on device: dictation and read-aloud are ready, and
// recognition is local.
TEST_F(LiveRuntime, OnDeviceRuntimeOpensASessionAndClosesOnce) {
  settings::Config cfg;
  cfg.Workspace = home.Join("work");
  liveBuild b = buildLive(d, cfg, trusted, {});
  ASSERT_FALSE(b.err) << b.err.Text();
  ASSERT_NE(b.live, nullptr);
  EXPECT_TRUE(b.notices.empty()) << b.notices.front();
  liveRuntime& live = *b.live;
  EXPECT_TRUE(live.dictationReady);
  EXPECT_TRUE(live.readAloudReady);
  EXPECT_FALSE(live.conversationReady);  // no model endpoint
  EXPECT_FALSE(live.cloudASR);
  EXPECT_EQ(live.asrRoute(), desktop::ASRRoute::ASRRouteLocal);
  EXPECT_NE(live.dictationLane, nullptr);
  // Ready on-device recognition installs a hear-again hook.
  EXPECT_TRUE(d.currentRetranscribe());

  ASSERT_FALSE(live.host->OpenSession());
  // Opening a session is visible in the shared observable state.
  EXPECT_TRUE(d.state->Snapshot().SessionOpen);

  const Error first = live.Stop();
  EXPECT_FALSE(first) << first.Text();
  EXPECT_EQ(live.Stop().Text(), first.Text());  // the close runs once
  // After the close the repair hooks are gone, and the one still held answers the refusal.
  EXPECT_FALSE(d.currentRetry());
  EXPECT_FALSE(d.currentDeliver());
  retranscribeHook hear = d.currentRetranscribe();
  ASSERT_TRUE(hear);
  Result<std::string> heard = hear(dictation::history::Record{});
  ASSERT_FALSE(heard);
  EXPECT_EQ(heard.error().Text(), errCannotRetry);
  // The runtime and the long-lived services go first, so the thread count can fall back to the
  // baseline.
  b.live.reset();
  closeLongLived();
  EXPECT_TRUE(threadsBackTo(baseline))
      << threadCount() << " threads, " << baseline << " before: " << threadNames();
}

TEST_F(LiveRuntime, DegradedAndFailedBuilds) {
  // A copy of the English catalogue, used to spell the expected notices.
  const i18n::Messages m = d.messages.Get();
  struct Case {
    const char* name;
    std::function<void(liveDeps&, settings::Config&, settings::CredentialLoad&)> setUp;
    bool built;
    std::vector<std::string> notices;
    const char* err;  // part of the error text; nullptr: none
    bool speech = false;
  };
  // Each case breaks one input and expects a build with notices, or no runtime with an error; an
  // empty error fragment only requires that some error exists.
  const std::vector<Case> cases = {
      {"model root unusable: no speech, no dictation",
       [](liveDeps& d, settings::Config&, settings::CredentialLoad&) {
         d.rootErr = qv::New("models: root is gone");
         d.rootNotice = "";
       },
       true,
       {std::string(m.Notice.ModelRootInvalid), std::string(m.Notice.PlanASRUnavailable),
        std::string(m.Notice.PlanTTSLocalMissing)},
       nullptr},
      {"cloud recogniser without its key: no speech",
       [](liveDeps&, settings::Config& c, settings::CredentialLoad&) { c.ASRProvider = "openai"; },
       true,
       {"OpenAI is missing API Key; recognition is unavailable.",
        std::string(m.Notice.PlanReadAloudUnavailable)},
       nullptr},
      {"untrusted credentials count as absent",
       [](liveDeps&, settings::Config& c, settings::CredentialLoad& k) {
         c.ASRProvider = "deepgram";
         // The key is present but the load is marked untrusted, so the deepgram key is treated as
         // absent.
         k = settings::CredentialLoad{
             settings::CredentialSnapshot({},
                                          {{settings::SpeechKeyID("deepgram", "api_key"), "k"}}),
             false, qv::New("keychain unreadable")};
       },
       true,
       {"Deepgram is missing ; recognition is unavailable.",
        std::string(m.Notice.PlanReadAloudUnavailable)},
       nullptr},
      {"no audio device",
       [](liveDeps& d, settings::Config&, settings::CredentialLoad&) { d.audioDevice = nullptr; },
       false,
       {std::string(m.Notice.AudioDeviceFailed)},
       "speech: audio device unavailable"},
      {"sensitive paths invalid",
       [](liveDeps&, settings::Config& c, settings::CredentialLoad&) {
         c.SensitivePaths = {"secret", "secret"};
       },
       false,
       {std::string(m.Notice.SensitivePathsInvalid)},
       ""},
      {"model endpoint without TLS",
       [](liveDeps&, settings::Config& c, settings::CredentialLoad&) {
         c.Endpoint = "http://models.example/v1";
       },
       false,
       {std::string(m.Settings.ModelConfigInvalid)},
       "requires HTTPS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh dependencies per case, sharing only the fixture's long-lived pieces, so hooks and
    // notices from one case do not carry into the next.
    liveDeps deps;
    deps.state = d.state;
    deps.root = d.root;
    deps.manifest = d.manifest;
    deps.models = d.models;
    deps.messages = d.messages;
    deps.log = d.log;
    deps.handle = d.handle;
    deps.newInserter = d.newInserter;
    deps.audioDevice = d.audioDevice;
    settings::Config cfg;
    cfg.Workspace = home.Join("work");
    settings::CredentialLoad keys = trusted;
    c.setUp(deps, cfg, keys);
    liveBuild b = buildLive(deps, cfg, keys, {});
    EXPECT_EQ(b.live != nullptr, c.built);
    // Notices must match exactly and in order.
    EXPECT_EQ(b.notices, c.notices);
    if (c.err == nullptr) {
      EXPECT_FALSE(b.err) << b.err.Text();
    } else {
      ASSERT_TRUE(b.err);
      EXPECT_NE(b.err.Text().find(c.err), std::string::npos) << b.err.Text();
    }
    // A degraded runtime still has a host, but no dictation, no recognition route and no repair
    // hooks, and it closes cleanly.
    if (b.live) {
      EXPECT_FALSE(b.live->dictationReady);
      EXPECT_EQ(b.live->asrRoute(), desktop::ASRRoute::ASRRouteUnavailable);
      EXPECT_NE(b.live->host, nullptr);
      EXPECT_FALSE(deps.currentRetry());
      EXPECT_FALSE(b.live->Stop());
    }
    b.live.reset();
  }
  // Failed builds must not leave background threads behind either.
  EXPECT_TRUE(threadsBackTo(baseline))
      << threadCount() << " threads, " << baseline << " before: " << threadNames();
}

TEST_F(LiveRuntime, AFailureAfterThePumpStartedLeavesNoThread) {
  // The speech factory builds the real session, then takes the home away, so the senses folder
  // cannot be resolved: the build fails after the event pump and the heartbeat have started.
  d.speechFactory = [this](const settings::Config& cfg, const voicePlan& plan,
                           const settings::CredentialSnapshot& keys,
                           std::shared_ptr<security::Egress> egress) {
    speechInputs in;
    in.device = d.audioDevice;
    in.root = d.root;
    in.manifest = d.manifest;
    in.messages = d.messages;
    // Builds the real session and only then removes HOME, so the failure comes later in buildLive.
    auto [parts, err] = buildSpeech(in, cfg, plan, keys, egress);
    ::unsetenv("HOME");
    // The factory's notice must reach the failed build's notices.
    return speechFactoryResult{std::move(parts), nullptr, {"from the factory"}, err};
  };
  // Hooks of a runtime that is still active stay where they are.
  bool oldHook = false;
  // Stands in for the hook of a runtime that is still active; the failed build must neither call
  // it nor keep it installed.
  d.setRetry([&oldHook](const dictation::history::Record&) -> Result<desktop::RetryResult> {
    oldHook = true;
    return desktop::RetryResult{};
  });
  settings::Config cfg;
  cfg.Workspace = home.Join("work");
  liveBuild b = buildLive(d, cfg, trusted, {});
  ::setenv("HOME", home.path().c_str(), 1);
  ASSERT_TRUE(b.err);
  EXPECT_TRUE(Is(b.err, appdata::ErrNoHome)) << b.err.Text();
  EXPECT_EQ(b.live, nullptr);
  EXPECT_EQ(b.notices, std::vector<std::string>{"from the factory"});
  // The failed build had replaced the hooks with its own and took them away again.
  EXPECT_FALSE(d.currentRetry());
  EXPECT_FALSE(oldHook);
  EXPECT_TRUE(threadsBackTo(baseline))
      << threadCount() << " threads, " << baseline << " before: " << threadNames();
}

TEST_F(LiveRuntime, ANewerRuntimesHooksOutliveTheOlderOnesClose) {
  settings::Config cfg;
  cfg.Workspace = home.Join("work");
  liveBuild older = buildLive(d, cfg, trusted, {});
  ASSERT_FALSE(older.err) << older.err.Text();
  liveBuild newer = buildLive(d, cfg, trusted, {});
  ASSERT_FALSE(newer.err) << newer.err.Text();
  // Stopping the older runtime leaves the hooks alone because the newer runtime owns them now.
  EXPECT_FALSE(older.live->Stop());
  EXPECT_TRUE(d.currentRetry());  // still the newer runtime's
  EXPECT_TRUE(d.currentDeliver());
  EXPECT_FALSE(newer.live->Stop());
  // Only the owner's close removes the hooks.
  EXPECT_FALSE(d.currentRetry());
}

TEST_F(LiveRuntime, AssembledIntoTheDesktop) {
  std::unique_ptr<desktop::App> app = desktop::New(nullptr, d.state.get());
  // The history's actions now go through liveDeps, so they follow whichever runtime has installed
  // its hooks.
  wireHistoryActions(*app, d);
  dictation::history::Record rec;
  rec.ID = "20250314-093005.000001";
  rec.Heard = " what was said ";
  // No runtime yet: every history action is refused.
  Result<desktop::RetryResult> retried = app->RetryDictation(rec);
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().Text(), errCannotRetry);

  auto inserter = std::make_shared<dictation::FakeInserter>();
  // Every runtime gets this one inserter, so the test can read the calls made through it.
  d.newInserter = [inserter] { return inserter; };
  int switcherAsked = 0;
  assembleHooks h;
  h.app = app.get();
  h.keep = [] { return std::string("forever"); };
  h.voiceSwitcher = [&switcherAsked](const liveRuntime&) {
    ++switcherAsked;
    return std::shared_ptr<runtimehost::VoiceControl>();
  };
  settings::Config cfg;
  cfg.Workspace = home.Join("work");
  liveBuild b = assembleRuntime(d, h, trusted, {}, cfg);
  ASSERT_FALSE(b.err) << b.err.Text();
  // Assembly asks the voice switcher exactly once per runtime.
  EXPECT_EQ(switcherAsked, 1);
  EXPECT_EQ(app->DictationPolishStatus(), b.live->polishProblem);
  // The copy-original action copies the heard text through the runtime's inserter.
  EXPECT_FALSE(app->CopyDictationOriginal(rec));
  // The heard text is trimmed before it is copied.
  EXPECT_EQ(inserter->Calls().back(), "copy:what was said");
  // A record without a recording cannot be heard again; a retry falls back to the stored text,
  // which this record does not have.
  Result<std::string> heard = app->RetranscribeDictation(rec);
  ASSERT_FALSE(heard);
  EXPECT_EQ(heard.error().Text(), "dictation: this record has no audio to recognise");
  // The record has no recording and no stored Text, so Retry fails with "no text to deliver".
  retried = app->RetryDictation(rec);
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().Text(), "dictation: this record has no text to deliver");

  EXPECT_FALSE(b.live->Stop());
  // After the runtime stops, the desktop's actions are refused again.
  retried = app->RetryDictation(rec);
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().Text(), errCannotRetry);
  // Attaching to no runtime returns no voice without asking the switcher, so the count stays at 1.
  EXPECT_EQ(attachVoice(nullptr, h.voiceSwitcher), nullptr);
  EXPECT_EQ(switcherAsked, 1);
}

// The same runtime over the real duplex device on the test sound server's null sink
// (scripts/with-services.sh provides it).
TEST_F(LiveRuntime, SoundServerSessionOpensAndCloses) {
  // Skips without the sound server unless the services are required, in which case the test fails.
  if (!qv::testing::ServiceAvailable("QV_TEST_SOUND_SERVER")) {
    if (qv::testing::ServicesRequired()) {
      FAIL() << "QV_TEST_SOUND_SERVER is not set; the sound server is required";
    }
    GTEST_SKIP() << "no test sound server (set QV_TEST_SOUND_SERVER=1, see "
                    "scripts/with-services.sh)";
  }
  qv::testing::PinAlsaPlugins();
  // The fake device and its cue service close before the real device takes their place.
  closeLongLived();
  device = startupAudioDevice();
  d.audioDevice = device.get();
  auto cues = speech::NewNotifications(device.get());
  ASSERT_TRUE(cues) << cues.error().Text();
  notifications = std::move(*cues);
  d.notifications = notifications.get();

  settings::Config cfg;
  cfg.Workspace = home.Join("work");
  // Real time from the start of the build to the end of the close, printed for information only.
  const Time start = RealClock().Now();
  liveBuild b = buildLive(d, cfg, trusted, {});
  ASSERT_FALSE(b.err) << b.err.Text();
  ASSERT_FALSE(b.live->host->OpenSession());
  EXPECT_TRUE(d.state->Snapshot().SessionOpen);
  EXPECT_FALSE(b.live->Stop());
  b.live.reset();
  std::printf("built, opened and closed in %lld ms\n",
              static_cast<long long>((RealClock().Now() - start) / std::chrono::milliseconds(1)));
  closeLongLived();
  // The real device's threads must also end after its close.
  EXPECT_TRUE(threadsBackTo(baseline))
      << threadCount() << " threads, " << baseline << " before: " << threadNames();
}

}  // namespace
}  // namespace qv::cmd
