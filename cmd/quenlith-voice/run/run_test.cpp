// The whole start-up over fake seams: a fake UI toolkit, a simulated sound device, a recording
// cue player, a temporary home with the stand-in model packs. Each start-up step is made to
// fail in turn; the shutdown must then close exactly what was made, in the reverse order, and
// leave no thread behind. A clean quit plays the farewell and exits without error.

#include "cmd/quenlith-voice/run/run.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quenlith-voice/settings/login_item.h"
#include "cmd/quenlith-voice/startup/command_line.h"
#include "cmd/quenlith-voice/testing/run_testing.h"
#include "internal/appdata/paths.h"
#include "internal/audio/device.h"
#include "internal/audio/device_testing.h"
#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/base/json.h"
#include "internal/base/sync.h"
#include "internal/desktop/app/app.h"
#include "internal/desktop/app/preferences.h"
#include "internal/desktop/ui/fake_platform.h"
#include "internal/dictation/dictation_testing.h"
#include "internal/earcon/earcon.h"
#include "internal/i18n/messages.h"
#include "internal/i18n/phrase.h"
#include "internal/settings/config.h"
#include "internal/speech/local/decoder_testing.h"
#include "internal/speech/notifications.h"
#include "internal/testing/http_server.h"
#include "internal/testing/temp_dir.h"

namespace qv::cmd {
namespace {

// The device's cue player, recording the length of every cue it is asked to play.
class recordingPlayer final : public audio::OutputCuePlayer {
 public:
  explicit recordingPlayer(audio::OutputCuePlayer* out) : out(out) {}
  Error PlayOutputCue(const Context& ctx, const core::PCM& pcm) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      played.push_back(pcm.Samples.size());
    }
    return out->PlayOutputCue(ctx, pcm);
  }
  std::vector<size_t> got() {
    std::lock_guard<std::mutex> lock(mu);
    return played;
  }

 private:
  audio::OutputCuePlayer* const out;
  std::mutex mu;
  std::vector<size_t> played;  // guarded by mu
};

// The system's open-at-login switch, recording what it was told.
class fakeLoginItem final : public loginItem {
 public:
  Error Set(bool on) override {
    std::lock_guard<std::mutex> lock(mu);
    sets.push_back(on);
    enabled = on;
    return nullptr;
  }
  bool Enabled() override {
    std::lock_guard<std::mutex> lock(mu);
    return enabled;
  }
  std::vector<bool> told() {
    std::lock_guard<std::mutex> lock(mu);
    return sets;
  }

 private:
  std::mutex mu;
  bool enabled = false;    // guarded by mu
  std::vector<bool> sets;  // guarded by mu
};

class Run : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* h = std::getenv("HOME");
    if (h != nullptr) oldHome = h;
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("VOICE_SKIP_UPDATE_CHECK", "1", 1);
    ::setenv("VOICE_MODEL_CATALOG_URL", "", 1);  // no download from outside the machine
    Result<speech::Config> standIn = speech::testing::StandInConfig();
    ASSERT_TRUE(standIn) << standIn.error().Text();
    models = standIn->ModelRoot;
    Error cfg = writeTestConfig(home.Join("work"));
    ASSERT_FALSE(cfg) << cfg.Text();

    seams.platform =
        [this](const desktop::ui::QtOptions&) -> Result<std::unique_ptr<desktop::ui::Platform>> {
      auto p = std::make_unique<desktop::ui::FakePlatform>();
      platform = p.get();
      return std::unique_ptr<desktop::ui::Platform>(std::move(p));
    };
    seams.audioBackend = [] { return std::make_unique<audio::devicetest::fakeBackend>(); };
    seams.cues = [this](audio::OutputCuePlayer* out) {
      player = std::make_unique<recordingPlayer>(out);
      return speech::NewNotifications(player.get());
    };
    seams.newInserter = [] { return std::make_shared<dictation::FakeInserter>(); };
    seams.step = [this](std::string_view name) -> Error {
      steps.emplace_back(name);
      return name == failAt ? qv::New("test: step failed") : nullptr;
    };
    seams.shutdown = [this](std::string_view name) { closed.emplace_back(name); };
    seams.ready = [](desktop::ui::Platform& p) { p.Quit(); };
    seams.log = &log;
    seams.login = login;
    // Threads that live from their first use to the end of the process (the real timers'
    // thread, the script checker's worker) are there before the count starts.
    (void)RealClock().AfterFunc(hours(1), [] {});
    Error first = start();
    ASSERT_FALSE(first) << first.Text() << "\n" << log.str();
    closed.clear();
    steps.clear();
    baseline = threadCount();
  }

  void TearDown() override {
    ::unsetenv("VOICE_SKIP_UPDATE_CHECK");
    ::unsetenv("VOICE_MODEL_CATALOG_URL");
    if (oldHome.empty()) {
      ::unsetenv("HOME");
    } else {
      ::setenv("HOME", oldHome.c_str(), 1);
    }
  }

  Error start(std::vector<std::string> args = {}) {
    if (args.empty()) args = {"--models", models};
    return runWith(args, programPath(), seams);
  }

  qv::testing::TempDir home;
  std::string oldHome;
  std::string models;
  runSeams seams;
  desktop::ui::FakePlatform* platform = nullptr;
  std::unique_ptr<recordingPlayer> player;
  std::string failAt;
  std::vector<std::string> steps;
  std::vector<std::string> closed;
  std::ostringstream log;
  std::shared_ptr<fakeLoginItem> login = std::make_shared<fakeLoginItem>();
  int baseline = 0;
};

// The configuration file as it is now.
settings::Config savedConfig() {
  Result<std::string> path = appdata::Config();
  if (!path) return {};
  Result<settings::Config> cfg = settings::Load(*path);
  return cfg ? *cfg : settings::Config{};
}

TEST_F(Run, AFailingStepClosesWhatWasMadeInReverse) {
  // The shutdown steps that exist once each step has passed, newest first.
  const std::vector<std::string> all = {"runtime",      "feedback",    "account",     "updater",
                                        "telemetry",    "reminders",   "local model", "audio",
                                        "window table", "usage ledger"};
  auto tail = [&all](size_t n) { return std::vector<std::string>(all.end() - n, all.end()); };
  struct Case {
    std::string step;
    std::vector<std::string> closed;
  };
  const std::vector<Case> cases = {
      {"command line", {}},
      {"executable", {}},
      {"model folders", {}},
      {"data folders", {}},
      {"toolkit", {}},
      {"usage ledger", {}},
      {"thread line", tail(1)},
      {"dictation history", tail(1)},
      {"window table", tail(1)},
      {"configuration", tail(2)},
      {"appearance", tail(2)},
      {"language", tail(2)},
      {"workspace", tail(2)},
      {"audio device", tail(2)},
      {"cue service", tail(2)},
      {"model packs", tail(3)},
      {"local model", tail(3)},
      {"ui runner", tail(4)},
      {"shared state", tail(4)},
      {"desktop", tail(5)},
      {"telemetry", tail(5)},
      {"updates", tail(6)},
      {"vault", tail(7)},
      {"account", tail(7)},
      {"feedback", tail(8)},
      {"credentials", tail(9)},
      {"settings hooks", tail(9)},
      {"first runtime", tail(10)},
      {"install", tail(10)},
      {"loop", tail(10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    failAt = c.step;
    closed.clear();
    steps.clear();
    Error err = start();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "test: step failed");
    EXPECT_EQ(steps.back(), c.step);  // nothing after the failing step began
    EXPECT_EQ(closed, c.closed);
    EXPECT_TRUE(threadsBackTo(baseline)) << threadCount() << " threads, " << baseline << " before";
  }
  // The table names every step the sequence has.
  failAt.clear();
  steps.clear();
  ASSERT_FALSE(start());
  std::vector<std::string> names;
  for (const Case& c : cases) names.push_back(c.step);
  EXPECT_EQ(steps, names);
}

TEST_F(Run, ACleanQuitSaysGoodbyeAndClosesEverything) {
  seams.ready = [this](desktop::ui::Platform& p) {
    // The start cue is asked for as the loop starts; quit once it has begun to play.
    for (int i = 0; i < 400 && player->got().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    p.Quit();
  };
  Error err = start();
  ASSERT_FALSE(err) << err.Text() << "\n" << log.str();
  EXPECT_EQ(closed, (std::vector<std::string>{"runtime", "feedback", "account", "updater",
                                              "telemetry", "reminders", "local model", "audio",
                                              "window table", "usage ledger"}));
  Result<core::PCM> hello = earcon::Render(earcon::Kind::Start, 48000);
  Result<core::PCM> bye = earcon::Render(earcon::Kind::Quit, 48000);
  ASSERT_TRUE(hello && bye);
  std::vector<size_t> played = player->got();
  ASSERT_EQ(played.size(), 2u) << log.str();
  // The device plays at its own rate: the farewell is told by its length against the start's.
  EXPECT_NEAR(double(played[1]) / double(played[0]),
              double(bye->Samples.size()) / double(hello->Samples.size()), 0.01);
  EXPECT_TRUE(threadsBackTo(baseline)) << threadCount() << " threads, " << baseline << " before";
}

TEST_F(Run, TheSettingsWindowReachesTheFileAndTheRuntime) {
  // Each preference the settings window saves at once, through the façade as its pages do.
  struct Pref {
    std::string name;
    std::function<Error(desktop::App&)> set;
    std::function<bool(const settings::Config&)> saved;
  };
  const std::vector<Pref> prefs = {
      {"appearance", [](desktop::App& a) { return a.SetAppearance("light"); },
       [](const settings::Config& c) { return c.Appearance == "light"; }},
      {"accent", [](desktop::App& a) { return a.SetAccent("teal"); },
       [](const settings::Config& c) { return c.Accent == "teal"; }},
      {"tips", [](desktop::App& a) { return a.SetTipsSeen(true); },
       [](const settings::Config& c) { return c.GuideTipsSeen; }},
      {"history keep", [](desktop::App& a) { return a.SetHistoryKeep("1w"); },
       [](const settings::Config& c) { return c.DictationHistoryKeep == "1w"; }},
      {"audio cap", [](desktop::App& a) { return a.SetAudioCap("500m"); },
       [](const settings::Config& c) { return c.DictationAudioCap == "500m"; }},
      {"language", [](desktop::App& a) { return a.SetLanguage("en"); },
       [](const settings::Config& c) { return c.Language == "en"; }},
      {"dictation target", [](desktop::App& a) { return a.SetDictationTargetLanguage("en"); },
       [](const settings::Config& c) { return c.DictationTargetLanguage == "en"; }},
      {"ball", [](desktop::App& a) { return a.Preferences()->hideBall(true); },
       [](const settings::Config& c) { return c.HideDesktopOrb; }},
  };
  std::vector<std::string> prefErrs(prefs.size());
  bool configured = false, runner = false, usage = false, guide = false;
  std::vector<std::string> notices;
  desktop::FlagResult applied, login;
  std::string hotkey;
  bool mutedCommitted = false;
  // Checked once the first runtime is in place (it loads while the loop runs).
  auto check = [&](desktop::App& app) {
    const desktop::preferences* p = app.Preferences();
    configured = p != nullptr;
    if (!configured) return;
    notices = i18n::In(p->notices, i18n::En());
    runner = app.Runner() != nullptr;
    usage = app.Usage() != nullptr;
    const desktop::GuideDeps g = app.Guide();
    guide = g.LLMKeySet && g.Reports && g.ProbeLLM && g.SaveLLM && g.DownloadFeature &&
            g.Download && g.Explain && g.SaveAccount && g.Refresh;
    for (size_t i = 0; i < prefs.size(); ++i) {
      if (Error err = prefs[i].set(app)) prefErrs[i] = err.Text();
    }
    // A whole save through the settings transition: no runtime input changes, so the running
    // runtime stays and the new hotkey and cue switch are committed.
    settings::Config next = app.Settings();
    next.CueMuted = true;
    next.Hotkey = "Ctrl+Alt+K";
    applied = app.ApplySettings(next, "", {});
    hotkey = app.Hotkey();
    mutedCommitted = app.Settings().CueMuted;
    login = app.Preferences()->launchAtLogin(true);
  };
  seams.ready = nullptr;
  seams.firstRuntime = [&](desktop::App& app) {
    check(app);
    platform->Quit();
  };
  seams.packaged = [] { return true; };
  Error err = start();
  ASSERT_FALSE(err) << err.Text() << "\n" << log.str();
  ASSERT_TRUE(configured);
  EXPECT_TRUE(notices.empty()) << ::testing::PrintToString(notices);
  EXPECT_TRUE(runner) << "the first runtime is the desktop's runner";
  EXPECT_TRUE(usage);
  EXPECT_TRUE(guide) << "every guide service is wired";
  const settings::Config file = savedConfig();
  for (size_t i = 0; i < prefs.size(); ++i) {
    SCOPED_TRACE(prefs[i].name);
    EXPECT_EQ(prefErrs[i], "");
    EXPECT_TRUE(prefs[i].saved(file));
  }
  EXPECT_FALSE(applied.Err) << applied.Err.Text();
  EXPECT_FALSE(applied.Value) << "no restart";
  EXPECT_EQ(hotkey, "Ctrl+Alt+K");
  EXPECT_TRUE(mutedCommitted);
  EXPECT_TRUE(file.CueMuted);
  EXPECT_EQ(file.Hotkey, "Ctrl+Alt+K");
  EXPECT_FALSE(login.Err) << login.Err.Text();
  EXPECT_TRUE(login.Value);
  EXPECT_FALSE(file.LaunchAtLoginOff);
  EXPECT_TRUE(threadsBackTo(baseline)) << threadCount() << " threads, " << baseline << " before";
}

// The first runtime loads on a thread of its own while the loop runs. Held in its build (the
// `building` seam), the runtime is not there yet when the loop has started: a dictation or a
// conversation asked for meanwhile waits for it and then runs on it; a settings change made
// meanwhile runs after it and replaces it; a build that fails says so as a build at start always
// did ("runtime: " and the error on the error stream, the assembly's notices in the settings
// window, no runner), and a request that waited for it is refused as without a runtime.
TEST_F(Run, TheFirstRuntimeLoadsWhileTheLoopRuns) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    bool damage;  // the model manifest is damaged after the packs were checked
    std::function<Error(desktop::App&)> use;
    std::string wantErr;
    bool wantRunner;
  };
  const auto workspace = home.Join("other-work");
  ASSERT_EQ(::mkdir(workspace.c_str(), 0700), 0);
  const std::vector<Case> cases = {
      {"dictation", false, [](desktop::App& a) { return a.StartDictation(); }, "", true},
      {"conversation", false, [](desktop::App& a) { return a.OpenSession(); }, "", true},
      {"settings change", false,
       [&workspace](desktop::App& a) {
         settings::Config next = a.Settings();
         next.Workspace = workspace;  // a runtime input: the runtime is built again
         desktop::FlagResult r = a.ApplySettings(next, "", {});
         return r.Err;
       },
       "", true},
      {"failed build", true, [](desktop::App& a) { return a.StartDictation(); },
       "desktop runner is not configured", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(writeTestConfig(home.Join("work")));
    // A model root of its own, so the damage stays in this case.
    const std::string root = home.Join("models-" + std::to_string(&c - cases.data()));
    std::error_code ec;
    fs::copy(models, root, fs::copy_options::recursive, ec);
    ASSERT_FALSE(ec) << ec.message();
    log.str("");

    std::promise<desktop::App*> appUp;
    std::shared_future<desktop::App*> app = appUp.get_future().share();
    bool runnerBefore = true, runnerAfter = false;
    Error used = qv::New("not used");
    std::thread user;
    // The user's thread ends the loop only once the first runtime has settled and its notices
    // reached the settings window, or the loop could end before they are shown.
    std::promise<void> settledUp;
    std::shared_future<void> settled = settledUp.get_future().share();
    seams.ready = nullptr;
    seams.started = [&](desktop::App& a) { appUp.set_value(&a); };
    seams.building = [&] {
      ASSERT_EQ(app.wait_for(std::chrono::seconds(60)), std::future_status::ready);
      desktop::App* a = app.get();
      runnerBefore = a->Runner() != nullptr;
      if (c.damage) std::ofstream(root + "/manifest.json", std::ios::trunc) << "{}";
      user = std::thread([&, a] {
        used = c.use(*a);
        runnerAfter = a->Runner() != nullptr;
        (void)settled.wait_for(std::chrono::seconds(60));
        platform->Quit();
      });
      // Long enough for the request to be waiting when the build begins.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    std::vector<std::string> notices;
    seams.firstRuntime = [&](desktop::App& a) {
      if (const desktop::preferences* p = a.Preferences())
        notices = i18n::In(p->notices, i18n::En());
      settledUp.set_value();
    };
    Error err = start({"--models", root});
    if (user.joinable()) user.join();
    ASSERT_FALSE(err) << err.Text() << "\n" << log.str();
    EXPECT_FALSE(runnerBefore) << "the loop runs while the runtime loads";
    EXPECT_EQ(used ? used.Text() : "", c.wantErr) << log.str();
    EXPECT_EQ(runnerAfter, c.wantRunner);
    const bool failedLine = log.str().find("runtime: ") != std::string::npos;
    EXPECT_EQ(failedLine, c.damage) << log.str();
    if (c.damage) {
      EXPECT_NE(log.str().find("runtime: no models in manifest"), std::string::npos) << log.str();
      EXPECT_FALSE(notices.empty()) << "the assembly's notices reach the settings window";
    } else {
      EXPECT_TRUE(notices.empty()) << ::testing::PrintToString(notices);
    }
    if (c.name == "settings change") {
      EXPECT_EQ(savedConfig().Workspace, workspace);
    }
    EXPECT_TRUE(threadsBackTo(baseline)) << threadCount() << " threads, " << baseline << " before";
  }
  seams.building = nullptr;
}

// The notice lines of the voice panel as it draws them now, with its notices popover opened
// through the badge that `m` names; empty when no window draws that badge.
std::vector<std::string> panelNotices(desktop::ui::FakePlatform& platform,
                                      const i18n::Messages& m) {
  for (desktop::ui::FakeWindow* w : platform.Windows()) {
    desktop::ui::Recorder& r = w->rec;
    r.Frame();
    for (int n = 1; n < 10; ++n) {
      const std::string badge = Sprintf("%s %d", m.Panel.Notices, n);
      if (!r.Has(badge)) continue;
      r.Click(badge);
      r.Frame();
      std::vector<std::string> texts = r.Texts();
      r.Click(badge);
      r.Frame();
      return texts;
    }
  }
  return {};
}

// The start-up notices are made while the program speaks English; after the user switches to
// Chinese the voice panel says them in Chinese, the names in them included.
TEST_F(Run, StartUpNoticesAreSaidInTheLanguageTheWindowDrawsIn) {
  ASSERT_FALSE(writeTestConfig(home.Join("work"), [](settings::Config& c) {
    c.Language = "en";
    c.TTSProvider = "qwen";  // a cloud voice without its key
  }));
  std::vector<std::string> english, chinese;
  seams.ready = nullptr;
  seams.firstRuntime = [&](desktop::App& a) {
    english = panelNotices(*platform, i18n::En());
    a.localization->current.Set("zh");
    chinese = panelNotices(*platform, i18n::Zh());
    platform->Quit();
  };
  Error err = start();
  seams.firstRuntime = nullptr;
  ASSERT_FALSE(err) << err.Text() << "\n" << log.str();
  auto has = [](const std::vector<std::string>& texts, const std::string& t) {
    return std::find(texts.begin(), texts.end(), t) != texts.end();
  };
  EXPECT_TRUE(has(english, "Alibaba Qwen is missing API Key; the voice is unavailable."))
      << ::testing::PrintToString(english);
  EXPECT_TRUE(has(chinese, "通义千问 缺少 API Key，语音播报不可用。"))
      << ::testing::PrintToString(chinese);
  EXPECT_TRUE(threadsBackTo(baseline)) << threadCount() << " threads, " << baseline << " before";
}

TEST_F(Run, LaunchAtLoginIsSetUpOnlyOnAPackagedRunOverAReadableFile) {
  struct Case {
    std::string name;
    bool packaged;
    std::string file;  // "keep": the test's configuration, "none": no file, else its text
    std::vector<bool> told;
    bool attempted;  // the file records the attempt
    size_t notices;  // what the settings window shows
  };
  const std::vector<Case> cases = {
      {"first packaged run", true, "none", {true}, true, 0},
      {"packaged run over a loaded file", true, "keep", {true}, true, 0},
      {"development launch", false, "keep", {}, false, 0},
      {"invalid file", true, "{\"bogus\": 1}", {}, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error cfg = writeTestConfig(home.Join("work"));
    ASSERT_FALSE(cfg) << cfg.Text();
    Result<std::string> path = appdata::Config();
    ASSERT_TRUE(path);
    if (c.file == "none") {
      ASSERT_EQ(::unlink(path->c_str()), 0);
    } else if (c.file != "keep") {
      ASSERT_FALSE(WriteFileAtomic(*path, c.file, 0600));
    }
    login = std::make_shared<fakeLoginItem>();
    seams.login = login;
    seams.packaged = [p = c.packaged] { return p; };
    std::vector<std::string> notices;
    bool committedAttempt = false;
    seams.started = [&](desktop::App& app) {
      if (app.Preferences() != nullptr) notices = i18n::In(app.Preferences()->notices, i18n::En());
      committedAttempt = app.Settings().LaunchAtLoginAttempted;
    };
    Error err = start();
    ASSERT_FALSE(err) << err.Text() << "\n" << log.str();
    EXPECT_EQ(login->told(), c.told);
    EXPECT_EQ(notices.size(), c.notices) << ::testing::PrintToString(notices);
    if (c.file == "keep" || c.file == "none") {
      EXPECT_EQ(savedConfig().LaunchAtLoginAttempted, c.attempted);
    } else {
      Result<std::string> text = ReadFile(*path, 1 << 20);
      ASSERT_TRUE(text);
      EXPECT_EQ(*text, c.file) << "an invalid file is left as it is";
    }
    EXPECT_EQ(committedAttempt, c.attempted) << "the settings window has what the file has";
  }
}

// A loopback peer playing an OpenAI-style chat service: the conversation's turns are answered
// at once, the memory's extraction of the run is held until `release` is set (or the service
// stops), then answered with one event.
class heldMemoryChat {
 public:
  heldMemoryChat() {
    srv.Handle("POST", "*", [this](const qv::testing::HTTPRequest& r) {
      const bool extraction = r.body.find("You are a memory organiser") != std::string::npos;
      std::string text = "The meeting is at ten.";
      if (extraction) {
        asked.Set();
        (void)release.Wait(srv.Done());
        text = R"({"events":[{"what":"asked when the meeting is","result":"at ten"}]})";
      } else if (r.body.find("\"tools\"") == std::string::npos) {
        text = "{}";  // the memory's other steps
      }
      return answer(text, r.body.find("\"stream\":true") != std::string::npos);
    });
  }

  static qv::testing::HTTPReply answer(const std::string& text, bool stream) {
    json::Value message = json::Value::object();
    message["role"] = "assistant";
    message["content"] = text;
    json::Value choice = json::Value::object();
    choice["index"] = 0;
    choice["finish_reason"] = "stop";
    json::Value usage = json::Value::object();
    usage["prompt_tokens"] = 10;
    usage["completion_tokens"] = 6;
    usage["total_tokens"] = 16;
    if (!stream) {
      choice["message"] = message;
      json::Value body = json::Value::object();
      body["id"] = "c1";
      body["object"] = "chat.completion";
      body["model"] = "test-model";
      body["choices"] = json::Value::array({choice});
      body["usage"] = usage;
      return qv::testing::JSONReply(body.dump());
    }
    choice["delta"] = message;
    json::Value piece = json::Value::object();
    piece["id"] = "c1";
    piece["object"] = "chat.completion.chunk";
    piece["model"] = "test-model";
    piece["choices"] = json::Value::array({choice});
    piece["usage"] = usage;
    return qv::testing::SSEReply({piece.dump(), "[DONE]"});
  }

  qv::Event asked, release;
  qv::testing::HTTPServer srv;
};

// The event lines of the memory folder's logs that hold `text`.
std::vector<std::string> memoryEvents(const std::string& text) {
  std::vector<std::string> found;
  Result<std::string> dir = appdata::Memory();
  std::error_code ec;
  if (!dir || !std::filesystem::is_directory(*dir + "/events", ec)) return found;
  for (const auto& f : std::filesystem::directory_iterator(*dir + "/events", ec)) {
    std::ifstream in(f.path());
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
  }
  return found;
}

// A conversation's turn has ended and the memory's write pass waits for the model's extraction
// when the settings are saved with a change the runtime is built from, or when the program
// quits. The Save replaces the runtime without waiting for the pass, and the pass, let go by
// the model, still writes the run's event; the quit ends the pass at once (its model call fails
// as cancelled) and nothing of it is left running.
TEST_F(Run, TheMemoryOfTheLastConversationOutlivesASaveAndEndsAtTheQuit) {
  const std::string other = home.Join("other-work");
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  for (const bool save : {true, false}) {
    SCOPED_TRACE(save ? "save" : "quit");
    heldMemoryChat chat;
    ASSERT_FALSE(writeTestConfig(home.Join("work"), [&chat](settings::Config& c) {
      c.Provider = "magpie";
      c.Endpoint = chat.srv.URL("/v1");
      c.Model = "test-model";
    }));
    std::error_code ec;
    std::filesystem::remove_all(*appdata::Memory(), ec);
    log.str("");

    std::promise<desktop::App*> appUp;
    std::shared_future<desktop::App*> app = appUp.get_future().share();
    bool replaced = false;
    desktop::FlagResult saved;
    std::vector<std::string> written;
    std::function<desktop::MemoryView()> view;  // the memory of the runtime the quit stops
    std::thread user;
    seams.ready = nullptr;
    seams.firstRuntime = [&](desktop::App& a) {
      appUp.set_value(&a);
      view = a.Preferences()->view;
    };
    seams.started = [&](desktop::App&) {
      user = std::thread([&] {
        if (app.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
          ADD_FAILURE() << "the first runtime was never installed";
          platform->Quit();
          return;
        }
        desktop::App* a = app.get();
        std::shared_ptr<desktop::runnerActions> runner = a->Runner();
        EXPECT_TRUE(runner != nullptr);
        if (runner) {
          EXPECT_FALSE(
              runner->ApplyVoice({.Action = core::VoiceAction::VoiceToggleConversation,
                                  .ExpectedRevision = a->state->Snapshot().Voice.Revision}));
          core::Recognition said;
          said.Generation = a->state->Snapshot().Generation;
          said.Text = "when is the meeting";
          said.Complete = true;
          EXPECT_FALSE(runner->Input(Background(), said));
        }
        EXPECT_TRUE(chat.asked.WaitFor(seconds(60))) << "the run was never handed to the memory";
        if (save) {
          settings::Config next = a->Settings();
          next.Workspace = other;  // a runtime input: the runtime is built again
          saved = a->ApplySettings(next, "", {});
          replaced = a->Runner() != nullptr && a->Runner() != runner;
          // The model answers only now: a Save that waited for the pass would have seen it end
          // at the call's limit, without the event.
          chat.release.Set();
          (void)eventually([&] { return !(written = memoryEvents("asked when")).empty(); });
        }
        platform->Quit();
      });
    };
    Error err = start();
    if (user.joinable()) user.join();
    ASSERT_FALSE(err) << err.Text() << "\n" << log.str();
    if (save) {
      EXPECT_FALSE(saved.Err) << saved.Err.Text();
      EXPECT_FALSE(saved.Value) << "no restart";
      EXPECT_TRUE(replaced) << "the Save built a new runtime";
      ASSERT_EQ(written.size(), 1u) << "the pass of the replaced runtime was lost";
      EXPECT_NE(written[0].find("asked when the meeting is，at ten"), std::string::npos)
          << written[0];
    } else {
      // Not the model's limit of a minute, nor a pass still running: the quit ended it.
      ASSERT_TRUE(view);
      const std::string failure = view().WriteFailure;
      EXPECT_NE(failure.find("context canceled"), std::string::npos) << failure;
      EXPECT_TRUE(memoryEvents("asked when").empty());
    }
    view = nullptr;  // the memory and its model's connection go with it
    chat.srv.Stop();
    EXPECT_TRUE(threadsBackTo(baseline))
        << threadCount() << " threads, " << baseline << " before: " << threadNames();
  }
  seams.started = nullptr;
  seams.firstRuntime = nullptr;
}

TEST_F(Run, FatalStartUpErrors) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<Result<std::unique_ptr<speech::Notifications>>(audio::OutputCuePlayer*)> cues;
    std::string want;
    std::vector<std::string> closed;
  };
  auto broken = [](audio::OutputCuePlayer*) -> Result<std::unique_ptr<speech::Notifications>> {
    return qv::New("notification: cues unavailable");
  };
  const std::vector<Case> cases = {
      {"unknown option", {"--bogus"}, nullptr, std::string(usageText), {}},
      {"extra argument", {"--models", "/m", "extra"}, nullptr, std::string(usageText), {}},
      {"cue service",
       {},
       broken,
       "notification: cues unavailable",
       {"window table", "usage ledger"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    closed.clear();
    if (c.cues) seams.cues = c.cues;
    Error err = start(c.args);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(closed, c.closed);
    EXPECT_TRUE(threadsBackTo(baseline)) << threadCount() << " threads, " << baseline << " before";
  }
}

}  // namespace
}  // namespace qv::cmd
