#include "cmd/quenlith-voice/runtime/live_runtime.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quenlith-voice/dictation/dictation_repairs.h"
#include "cmd/quenlith-voice/runtime/memory_layer.h"
#include "cmd/quenlith-voice/runtime/runtime_assembly.h"
#include "cmd/quenlith-voice/startup/startup_audio.h"
#include "cmd/quenlith-voice/startup/startup_secrets.h"
#include "cmd/quenlith-voice/testing/log_lines_testing.h"
#include "cmd/quenlith-voice/testing/run_testing.h"
#include "internal/agentcore/task.h"
#include "internal/appdata/paths.h"
#include "internal/audio/device_testing.h"
#include "internal/base/atomic_file.h"
#include "internal/base/json.h"
#include "internal/core/state.h"
#include "internal/desktop/app/app.h"
#include "internal/dictation/dictation_testing.h"
#include "internal/extension/registry.h"
#include "internal/memory/memory.h"
#include "internal/modelpack/installer.h"
#include "internal/runtimehost/host.h"
#include "internal/runtimehost/tasks.h"
#include "internal/sense/registry.h"
#include "internal/speech/engine/test_assets.h"
#include "internal/speech/local/decoder.h"
#include "internal/speech/local/decoder_testing.h"
#include "internal/speech/notifications.h"
#include "internal/testing/http_server.h"
#include "internal/testing/services.h"
#include "internal/testing/spoken_audio.h"
#include "internal/testing/temp_dir.h"

namespace qv::cmd {
namespace {

// A data folder in a temporary home, the stand-in model packs, a simulated duplex device and
// the cue service over it.
class LiveRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* h = std::getenv("HOME");
    if (h != nullptr) oldHome = h;
    ::setenv("HOME", home.path().c_str(), 1);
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
    baseline = threadCount();
  }

  // The long-lived cue service and device (a session starts the device's own threads).
  void closeLongLived() {
    if (notifications) (void)notifications->Close(Background());
    notifications.reset();
    if (device) (void)device->Close();
    device.reset();
  }

  // The real duplex device on the test sound server's null sink (scripts/with-services.sh
  // provides it) in place of the simulated one; skips without the server.
  void useSoundServerDevice() {
    if (!qv::testing::ServiceAvailable("QV_TEST_SOUND_SERVER")) {
      if (qv::testing::ServicesRequired()) {
        FAIL() << "QV_TEST_SOUND_SERVER is not set; the sound server is required";
      }
      GTEST_SKIP() << "no test sound server (set QV_TEST_SOUND_SERVER=1, see "
                      "scripts/with-services.sh)";
    }
    qv::testing::PinAlsaPlugins();
    closeLongLived();
    device = startupAudioDevice();
    d.audioDevice = device.get();
    auto cues = speech::NewNotifications(device.get());
    ASSERT_TRUE(cues) << cues.error().Text();
    notifications = std::move(*cues);
    d.notifications = notifications.get();
  }

  // The process is back to the threads it had before the test.
  void expectThreadsBack() {
    EXPECT_TRUE(threadsBackTo(baseline))
        << threadCount() << " threads, " << baseline << " before: " << threadNames();
  }

  void TearDown() override {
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
  settings::CredentialLoad trusted{settings::CredentialSnapshot(), true, nullptr};
};

TEST_F(LiveRuntime, OnDeviceRuntimeOpensASessionAndClosesOnce) {
  settings::Config cfg;
  cfg.Workspace = home.Join("work");
  liveBuild b = buildLive(d, cfg, trusted, {});
  ASSERT_FALSE(b.err) << b.err.Text();
  ASSERT_NE(b.live, nullptr);
  EXPECT_TRUE(b.notices.empty()) << b.notices.front().In(i18n::En());
  liveRuntime& live = *b.live;
  EXPECT_TRUE(live.dictationReady);
  EXPECT_TRUE(live.readAloudReady);
  EXPECT_FALSE(live.conversationReady);  // no model endpoint
  EXPECT_FALSE(live.cloudASR);
  EXPECT_EQ(live.asrRoute(), desktop::ASRRoute::ASRRouteLocal);
  EXPECT_NE(live.dictationLane, nullptr);
  EXPECT_TRUE(d.currentRetranscribe());

  ASSERT_FALSE(live.host->OpenSession());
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
  b.live.reset();
  closeLongLived();
  expectThreadsBack();
}

TEST_F(LiveRuntime, DegradedAndFailedBuilds) {
  const i18n::Messages m = d.messages.Get();
  struct Case {
    const char* name;
    std::function<void(liveDeps&, settings::Config&, settings::CredentialLoad&)> setUp;
    bool built;
    std::vector<std::string> notices;
    const char* err;  // part of the error text; nullptr: none
    bool speech = false;
  };
  const std::vector<Case> cases = {
      {"model root unusable: no speech, no dictation",
       [](liveDeps& d, settings::Config&, settings::CredentialLoad&) {
         d.rootErr = qv::New("models: root is gone");
         d.rootNotice = {};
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
    EXPECT_EQ(i18n::In(b.notices, m), c.notices);
    if (c.err == nullptr) {
      EXPECT_FALSE(b.err) << b.err.Text();
    } else {
      ASSERT_TRUE(b.err);
      EXPECT_NE(b.err.Text().find(c.err), std::string::npos) << b.err.Text();
    }
    if (b.live) {
      EXPECT_FALSE(b.live->dictationReady);
      EXPECT_EQ(b.live->asrRoute(), desktop::ASRRoute::ASRRouteUnavailable);
      EXPECT_NE(b.live->host, nullptr);
      EXPECT_FALSE(deps.currentRetry());
      EXPECT_FALSE(b.live->Stop());
    }
    b.live.reset();
  }
  expectThreadsBack();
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
    auto [parts, err] = buildSpeech(in, cfg, plan, keys, egress);
    ::unsetenv("HOME");
    return speechFactoryResult{
        std::move(parts), nullptr, {i18n::Phrase::Words("from the factory")}, err};
  };
  // Hooks of a runtime that is still active stay where they are.
  bool oldHook = false;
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
  EXPECT_EQ(i18n::In(b.notices, i18n::En()), std::vector<std::string>{"from the factory"});
  // The failed build had replaced the hooks with its own and took them away again.
  EXPECT_FALSE(d.currentRetry());
  EXPECT_FALSE(oldHook);
  expectThreadsBack();
}

// The activation starts the host's attention over the runtime's senses and policy: a sense
// counts as a source only once it is approved and switched on, and the close ends the
// perception loop with everything else.
TEST_F(LiveRuntime, AttentionStartsOverTheRuntimesSenses) {
  settings::Config cfg;
  cfg.Workspace = home.Join("work");
  liveBuild b = buildLive(d, cfg, trusted, {});
  ASSERT_FALSE(b.err) << b.err.Text();
  liveRuntime& live = *b.live;
  ASSERT_NE(live.senses, nullptr);
  ASSERT_FALSE(live.startAttention());
  Error again = live.startAttention();
  ASSERT_TRUE(again);
  EXPECT_NE(again.Text().find("attention already running"), std::string::npos) << again.Text();

  EXPECT_FALSE(senseSourceActive(live.senses.get(), "host-health"));  // seeded, not approved
  ASSERT_FALSE(live.senses->Approve("host-health"));
  ASSERT_FALSE(live.senses->SetEnabled("host-health", true));
  EXPECT_TRUE(senseSourceActive(live.senses.get(), "host-health"));
  EXPECT_FALSE(senseSourceActive(live.senses.get(), "no-such-sense"));
  ASSERT_FALSE(live.senses->SetEnabled("host-health", false));
  EXPECT_FALSE(senseSourceActive(live.senses.get(), "host-health"));

  EXPECT_FALSE(live.Stop());
  b.live.reset();
  closeLongLived();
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
  EXPECT_FALSE(older.live->Stop());
  EXPECT_TRUE(d.currentRetry());  // still the newer runtime's
  EXPECT_TRUE(d.currentDeliver());
  EXPECT_FALSE(newer.live->Stop());
  EXPECT_FALSE(d.currentRetry());
}

TEST_F(LiveRuntime, AssembledIntoTheDesktop) {
  std::unique_ptr<desktop::App> app = desktop::New(nullptr, d.state.get());
  wireHistoryActions(*app, d);
  dictation::history::Record rec;
  rec.ID = "20250314-093005.000001";
  rec.Heard = " what was said ";
  // No runtime yet: every history action is refused.
  Result<desktop::RetryResult> retried = app->RetryDictation(rec);
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().Text(), errCannotRetry);

  auto inserter = std::make_shared<dictation::FakeInserter>();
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
  EXPECT_EQ(switcherAsked, 1);
  EXPECT_EQ(app->DictationPolishStatus(), b.live->polishProblem);
  // The copy-original action copies the heard text through the runtime's inserter.
  EXPECT_FALSE(app->CopyDictationOriginal(rec));
  EXPECT_EQ(inserter->Calls().back(), "copy:what was said");
  // A record without a recording cannot be heard again; a retry falls back to the stored text,
  // which this record does not have.
  Result<std::string> heard = app->RetranscribeDictation(rec);
  ASSERT_FALSE(heard);
  EXPECT_EQ(heard.error().Text(), "dictation: this record has no audio to recognise");
  retried = app->RetryDictation(rec);
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().Text(), "dictation: this record has no text to deliver");

  EXPECT_FALSE(b.live->Stop());
  retried = app->RetryDictation(rec);
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().Text(), errCannotRetry);
  EXPECT_EQ(attachVoice(nullptr, h.voiceSwitcher), nullptr);
  EXPECT_EQ(switcherAsked, 1);
}

// The same runtime over the real duplex device on the test sound server's null sink
// (scripts/with-services.sh provides it).
TEST_F(LiveRuntime, SoundServerSessionOpensAndCloses) {
  useSoundServerDevice();
  if (IsSkipped() || HasFatalFailure()) return;

  settings::Config cfg;
  cfg.Workspace = home.Join("work");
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
  expectThreadsBack();
}

// ---- the agent lane ----

std::vector<std::string> transcript(core::State& s) {
  std::vector<std::string> out;
  for (const core::TranscriptEntry& e : s.Snapshot().Transcript)
    out.push_back(e.Who + ": " + e.Text);
  return out;
}

// A loopback server playing an OpenAI-style chat service. The conversation's first turn hands
// the job to a background task (task_start); the background worker makes note.txt private
// (command_run of chmod, which asks the user first) and reports; every other turn is answered with
// text at once. The memory's own requests (they offer no tools) get an empty object.
class chatService {
 public:
  chatService() {
    srv.Handle("POST", "/chat/completions", [this](const qv::testing::HTTPRequest& r) {
      Result<json::Value> body = json::Parse(r.body);
      if (!body || !body->contains("tools")) return answer("{}");
      const json::Value& msgs = (*body)["messages"];
      const std::string lastRole = msgs.empty() ? "" : msgs.back().value("role", "");
      if (!toolFirst) return answer("The meeting is at ten.");
      if (r.body.find("You work in the background") != std::string::npos) {
        if (lastRole == "tool") return answer("The note is private now.");
        return toolCall("command_run", R"({"executable":"/bin/chmod","argv":["600","note.txt"]})");
      }
      if (lastRole == "tool") return answer("I started that in the background.");
      if (conversationTurns.fetch_add(1) == 0) {
        return toolCall("task_start", R"({"instruction":"make note.txt private"})");
      }
      return answer("The note is done.");
    });
  }

  std::string endpoint() const {
    std::string e = srv.URL("");
    while (e.ends_with("/")) e.pop_back();
    return e;
  }

  static qv::testing::HTTPReply answer(const std::string& text) {
    json::Value delta = json::Value::object();
    delta["role"] = "assistant";
    delta["content"] = text;
    json::Value choice = json::Value::object();
    choice["index"] = 0;
    choice["delta"] = delta;
    json::Value piece = json::Value::object();
    piece["choices"] = json::Value::array({choice});
    return qv::testing::SSEReply({
        piece.dump(),
        R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
        R"({"choices":[],"usage":{"prompt_tokens":50,"completion_tokens":6}})",
        "[DONE]",
    });
  }

  static qv::testing::HTTPReply toolCall(const std::string& name, const std::string& args) {
    json::Value fn = json::Value::object();
    fn["name"] = name;
    fn["arguments"] = args;
    json::Value call = json::Value::object();
    call["index"] = 0;
    call["id"] = "call_" + name;
    call["type"] = "function";
    call["function"] = fn;
    json::Value delta = json::Value::object();
    delta["role"] = "assistant";
    delta["tool_calls"] = json::Value::array({call});
    json::Value choice = json::Value::object();
    choice["index"] = 0;
    choice["delta"] = delta;
    json::Value piece = json::Value::object();
    piece["choices"] = json::Value::array({choice});
    return qv::testing::SSEReply({
        piece.dump(),
        R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
        "[DONE]",
    });
  }

  // The requests that offer tools (the conversation's and the worker's), in order.
  std::vector<qv::testing::HTTPRequest> turns() const {
    std::vector<qv::testing::HTTPRequest> out;
    for (qv::testing::HTTPRequest& r : srv.Requests()) {
      Result<json::Value> body = json::Parse(r.body);
      if (body && body->contains("tools")) out.push_back(std::move(r));
    }
    return out;
  }

  std::atomic<bool> toolFirst{true};  // false: every turn is answered at once
  std::atomic<int> conversationTurns{0};
  qv::testing::HTTPServer srv;
};

// A runtime whose conversation model is the loopback chat service, with its key stored.
class LiveAgent : public LiveRuntime {
 protected:
  void SetUp() override {
    LiveRuntime::SetUp();
    if (HasFatalFailure()) return;
    cfg.Workspace = home.Join("work");
    ASSERT_FALSE(EnsureDir(cfg.Workspace, 0700));
    cfg.Provider = "openai";
    cfg.Endpoint = chat.endpoint();
    cfg.Model = "gpt-test";
    Result<std::string> service = keyService(cfg.Endpoint);
    ASSERT_TRUE(service) << service.error().Text();
    keys = settings::CredentialLoad{
        settings::CredentialSnapshot({{*service, "sk-loopback-0001"}}, {}), true, nullptr};
  }

  chatService chat;
  settings::Config cfg;
  settings::CredentialLoad keys;
};

TEST_F(LiveAgent, ATypedTurnStartsATaskWhoseToolCallWaitsForConsent) {
  const std::string note = cfg.Workspace + "/note.txt";
  ASSERT_FALSE(WriteFileAtomic(note, "old", 0644));
  auto mode = [&note] {
    struct stat st {};
    return ::stat(note.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  };
  liveBuild b = buildLive(d, cfg, keys, {});
  ASSERT_FALSE(b.err) << b.err.Text();
  EXPECT_TRUE(b.notices.empty()) << b.notices.front().In(i18n::En());
  liveRuntime& live = *b.live;
  EXPECT_TRUE(live.conversationReady);
  EXPECT_NE(live.extensions, nullptr);
  EXPECT_NE(live.skills, nullptr);
  ASSERT_NE(live.mem, nullptr);
  memoryActions mem = memoryCallbacks(live.mem);
  ASSERT_TRUE(mem.view);
  EXPECT_TRUE(mem.view().Configured);
  Result<std::string> folder = mem.folder();
  ASSERT_TRUE(folder) << folder.error().Text();
  EXPECT_EQ(*folder, *appdata::Memory());

  ASSERT_FALSE(live.host->ApplyVoice({.Action = core::VoiceAction::VoiceToggleConversation,
                                      .ExpectedRevision = d.state->Snapshot().Voice.Revision}));
  core::Recognition said;
  said.Generation = d.state->Snapshot().Generation;
  said.Text = "please make note.txt private";
  said.Complete = true;
  ASSERT_FALSE(live.host->Input(Background(), said));

  // The worker's chmod changes a file: the card asks for a click before it runs.
  ASSERT_TRUE(eventually([&] { return d.state->Snapshot().Pending.has_value(); }))
      << ::testing::PrintToString(transcript(*d.state));
  const core::Confirmation asked = *d.state->Snapshot().Pending;
  EXPECT_EQ(asked.Kind, core::ConfirmationClick);
  EXPECT_EQ(mode(), 0644u);
  ASSERT_FALSE(live.host->ConfirmClick(asked.ID, asked.Generation, asked.OperationDigest));

  ASSERT_TRUE(eventually([&] {
    std::optional<runtimehost::TaskInfo> t = live.host->TaskStatus("");
    return t && t->Status == agentcore::TaskCompleted;
  }));
  EXPECT_EQ(live.host->TaskStatus("")->Result, "The note is private now.");
  EXPECT_EQ(mode(), 0600u);
  ASSERT_TRUE(eventually([&] {
    std::vector<std::string> t = transcript(*d.state);
    return std::find(t.begin(), t.end(), "assistant: I started that in the background.") != t.end();
  })) << ::testing::PrintToString(transcript(*d.state));
  EXPECT_FALSE(d.state->Snapshot().Pending.has_value());

  // The conversation was offered the host's six tools with the stored key; the worker the
  // workspace, command, web and extension tools.
  std::vector<qv::testing::HTTPRequest> reqs = chat.turns();
  ASSERT_GE(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-loopback-0001");
  auto toolNames = [](const qv::testing::HTTPRequest& r) {
    std::vector<std::string> names;
    Result<json::Value> body = json::Parse(r.body);
    if (!body) return names;
    for (const json::Value& t : (*body)["tools"]) {
      names.push_back(t["function"]["name"].get<std::string>());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(toolNames(reqs[0]),
            (std::vector<std::string>{"memory_search", "task_output", "task_start", "task_steer",
                                      "task_stop", "voice_set"}));
  bool sawWorker = false;
  for (const qv::testing::HTTPRequest& r : reqs) {
    if (r.body.find("You work in the background") == std::string::npos) continue;
    sawWorker = true;
    std::vector<std::string> names = toolNames(r);
    for (const char* want : {"command_run", "files_write", "web_fetch", "extension_search"}) {
      EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
    }
  }
  EXPECT_TRUE(sawWorker);

  // Answers reached the speaker: the session finished playbacks (the question, the answer).
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mu);
    return std::count_if(events.begin(), events.end(), [](const core::SpeechEvent& e) {
             return e.Kind == core::SpeechEventKind::PlaybackDone;
           }) >= 2;
  }));

  EXPECT_FALSE(live.Stop());
  b.live.reset();
  for (const std::string& line : log.get()) {
    EXPECT_EQ(line.find("runjournal:"), std::string::npos) << line;
    EXPECT_EQ(line.find("memory:"), std::string::npos) << line;
  }
  closeLongLived();
  expectThreadsBack();
}

// A question spoken by espeak-ng, recognised by the speech engine's local decoder (the real
// detector, the stand-in recogniser), handed to the runtime's host as the event pump would: the
// agent asks the model, and the answer is written and spoken.
TEST_F(LiveAgent, ASpokenQuestionIsAnsweredAloudThroughTheAgent) {
  Result<std::string> spoken =
      speech::testing::SpokenWav("live-question", "when is the meeting tomorrow", 0.5, 1.0);
  ASSERT_TRUE(spoken) << "espeak-ng and sox make the test audio: " << spoken.error().Text();
  Result<std::vector<float>> audio = qv::testing::ReadWav16kMono(*spoken);
  ASSERT_TRUE(audio) << audio.error().Text();
  Result<speech::Config> standIn = speech::testing::StandInConfig();
  ASSERT_TRUE(standIn) << standIn.error().Text();
  Result<std::unique_ptr<speech::nativeDecoder>> decoder = speech::NewDecoder(*standIn);
  ASSERT_TRUE(decoder) << decoder.error().Text();
  chat.toolFirst = false;

  liveBuild b = buildLive(d, cfg, keys, {});
  ASSERT_FALSE(b.err) << b.err.Text();
  runtimehost::Host& host = *b.live->host;
  ASSERT_FALSE(host.ApplyVoice({.Action = core::VoiceAction::VoiceToggleConversation,
                                .ExpectedRevision = d.state->Snapshot().Voice.Revision}));
  const uint64_t gen = d.state->Snapshot().Generation;
  const Time t0 = RealClock().Now();
  uint64_t sequence = 0;
  for (size_t at = 0; at < audio->size(); at += 160) {
    audio::Frame f = speech::testing::CapturedFrame(
        *audio, at, std::min<size_t>(160, audio->size() - at), ++sequence, t0, gen);
    Result<std::vector<core::SpeechEvent>> out = (*decoder)->Accept(f);
    ASSERT_TRUE(out) << out.error().Text();
  }
  std::string heard;
  while (heard.empty()) {
    auto [ctx, cancel] = WithTimeout(Background(), seconds(20));
    Result<core::SpeechEvent> ev = (*decoder)->Deliveries().Recv(ctx);
    cancel();
    ASSERT_TRUE(ev) << "no final from the decoder: " << ev.error().Text();
    ev->Generation = gen;
    ev->Recognition.Generation = gen;
    ASSERT_FALSE(host.HandleSpeechEvent(*ev));
    if (ev->Kind == core::SpeechEventKind::Final) heard = ev->Recognition.Text;
  }

  const std::vector<std::string> want = {"user: " + heard, "assistant: The meeting is at ten."};
  ASSERT_TRUE(eventually([&] {
    std::vector<std::string> t = transcript(*d.state);
    return std::search(t.begin(), t.end(), want.begin(), want.end()) != t.end();
  })) << ::testing::PrintToString(transcript(*d.state));
  std::vector<qv::testing::HTTPRequest> reqs = chat.turns();
  ASSERT_EQ(reqs.size(), 1u);
  Result<json::Value> body = json::Parse(reqs[0].body);
  ASSERT_TRUE(body) << reqs[0].body;
  const json::Value& last = (*body)["messages"].back();
  EXPECT_EQ(last["role"], "user");
  EXPECT_NE(last.dump().find(heard), std::string::npos) << last.dump();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mu);
    return std::any_of(events.begin(), events.end(), [gen](const core::SpeechEvent& e) {
      return e.Kind == core::SpeechEventKind::PlaybackDone && e.Generation == gen;
    });
  }));

  EXPECT_FALSE(b.live->Stop());
  b.live.reset();
  EXPECT_FALSE((*decoder)->Close());
  decoder->reset();
  closeLongLived();
  expectThreadsBack();
}

TEST_F(LiveAgent, FailingPiecesDegradeOrFailTheBuild) {
  const i18n::Messages m = d.messages.Get();
  struct Case {
    const char* name;
    std::function<void(settings::Config&)> setUp;
    bool built;
    std::vector<std::string> notices;
    const char* logged;  // a line of the error stream starts with it; nullptr: none
    bool extensions = true;
  };
  const std::vector<Case> cases = {
      {"extensions folder is a file: no extensions",
       [](settings::Config&) {
         ASSERT_FALSE(WriteFileAtomic(*appdata::Extensions(), "not a folder", 0600));
       },
       true,
       {},
       "extension: ",
       false},
      {"broken skill switches: logged, the catalog stays",
       [](settings::Config&) {
         ASSERT_FALSE(WriteFileAtomic(*appdata::SkillState(), "{broken", 0600));
       },
       true,
       {},
       "skills: "},
      {"workspace missing: the build fails",
       [this](settings::Config& c) { c.Workspace = home.Join("gone"); },
       false,
       {std::string(m.Notice.WorkspaceInitFailed)},
       nullptr},
      {"unknown provider with a stored key: the agent cannot be configured",
       [](settings::Config& c) { c.Provider = "no-such-provider"; },
       false,
       {std::string(m.Settings.ModelConfigInvalid)},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::remove_all(*appdata::Extensions(), ec);
    std::filesystem::remove(*appdata::SkillState(), ec);
    settings::Config conf = cfg;
    c.setUp(conf);
    logLines lines;
    d.log = lines.fn();
    liveBuild b = buildLive(d, conf, keys, {});
    EXPECT_EQ(b.live != nullptr, c.built) << b.err.Text();
    EXPECT_EQ(i18n::In(b.notices, m), c.notices);
    if (c.logged != nullptr) {
      std::vector<std::string> got = lines.get();
      EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](const std::string& l) {
        return l.starts_with(c.logged);
      })) << ::testing::PrintToString(got);
    }
    if (b.live) {
      EXPECT_TRUE(b.live->conversationReady);
      EXPECT_EQ(b.live->extensions != nullptr, c.extensions);
      EXPECT_NE(b.live->skills, nullptr);
      EXPECT_FALSE(b.live->Stop());
    } else {
      EXPECT_TRUE(b.err);
      EXPECT_EQ(chat.srv.RequestCount(), 0u);
    }
    b.live.reset();
  }
  std::error_code ec;
  std::filesystem::remove(*appdata::Extensions(), ec);
  closeLongLived();
  expectThreadsBack();
}

// Typed turns of a conversation, each answered aloud, then the session ends: the runtime stays,
// and everything the session started has stopped (the process has the threads it had before the
// first session).
class LiveConversation : public LiveAgent {
 protected:
  void turnsThenEnd(int turns) {
    chat.toolFirst = false;
    liveBuild b = buildLive(d, cfg, keys, {});
    ASSERT_FALSE(b.err) << b.err.Text();
    runtimehost::Host& host = *b.live->host;
    auto answered = [&] {
      std::lock_guard<std::mutex> lock(mu);
      return std::count_if(events.begin(), events.end(), [](const core::SpeechEvent& e) {
        return e.Kind == core::SpeechEventKind::PlaybackDone;
      });
    };
    const int before = threadCount();
    const std::string namesBefore = threadNames();
    ASSERT_FALSE(host.ApplyVoice({.Action = core::VoiceAction::VoiceToggleConversation,
                                  .ExpectedRevision = d.state->Snapshot().Voice.Revision}));
    for (int turn = 0; turn < turns; ++turn) {
      SCOPED_TRACE(turn);
      const auto played = answered();
      core::Recognition said;
      said.Generation = d.state->Snapshot().Generation;
      said.Text = "when is the meeting";
      said.Complete = true;
      ASSERT_FALSE(host.Input(Background(), said));
      ASSERT_TRUE(eventually([&] { return answered() > played; }))
          << ::testing::PrintToString(transcript(*d.state));
    }
    EXPECT_FALSE(host.EndSession());
    // The device's worker, its stream's server connection and its route listener by name: other
    // threads (the engines' pools) may end with the session and hide them from the count.
    auto audioThreads = [] {
      const std::string names = threadNames();
      return names.find("qv-audio") != std::string::npos ||
             names.find("quenlith.audio") != std::string::npos;
    };
    EXPECT_TRUE(eventually([&] { return !audioThreads(); }, std::chrono::seconds(5)))
        << threadNames();
    EXPECT_TRUE(threadsBackTo(before))
        << threadCount() << " threads, " << before << " before the session: " << threadNames()
        << "\nbefore: " << namesBefore;
    EXPECT_FALSE(b.live->Stop());
    b.live.reset();
    closeLongLived();
    expectThreadsBack();
  }
};

TEST_F(LiveConversation, TwentyTurnsThenTheSessionEndsLeavingNoThreadBehind) { turnsThenEnd(20); }

// The same over the real duplex device on the test sound server, whose stream, server connection
// and route listener are the session's too.
TEST_F(LiveConversation, SoundServerTurnsThenTheSessionEndsLeavingNoThreadBehind) {
  useSoundServerDevice();
  if (IsSkipped() || HasFatalFailure()) return;
  // Spoken in real time: a few turns show what the session leaves.
  turnsThenEnd(3);
}

TEST_F(LiveAgent, NoConversationMeansNoAgentNoMemory) {
  cfg.Endpoint.clear();
  liveBuild b = buildLive(d, cfg, keys, {});
  ASSERT_FALSE(b.err) << b.err.Text();
  EXPECT_FALSE(b.live->conversationReady);
  EXPECT_EQ(b.live->extensions, nullptr);
  EXPECT_EQ(b.live->skills, nullptr);
  EXPECT_EQ(b.live->mem, nullptr);
  memoryActions mem = memoryCallbacks(b.live->mem);
  EXPECT_FALSE(mem.view);
  EXPECT_FALSE(mem.folder);
  EXPECT_FALSE(mem.consolidate);
  // Without an agent the host answers that no model is configured, and nothing is asked.
  EXPECT_FALSE(b.live->Stop());
  EXPECT_EQ(chat.srv.RequestCount(), 0u);
}

}  // namespace
}  // namespace qv::cmd
