/*
 * Tests `activation` against a real desktop App and a core::State. Every desktop hook the App does
 * not offer is replaced by a recorder that appends a short string to a list guarded by a mutex, so
 * each test can compare the exact order of hook calls. `options()` points the activation at the
 * fixture's slot, deps, state and credentials. Its `onMain` runs the work inline unless
 * `windowClosed` is set. The tests cover installing and detaching a runtime, a closed window, the
 * conversation record's read errors and the audition's choice between typed and stored keys.
 */
#include "cmd/quenlith-voice/runtime/activation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/quenlith-voice/startup/app_credentials.h"
#include "cmd/quenlith-voice/testing/speech_keys_testing.h"
#include "internal/runtimehost/host.h"
#include "internal/security/egress.h"
#include "internal/settings/keystore.h"
#include "internal/testing/temp_dir.h"
#include "internal/thread/line.h"

namespace qv::cmd {
namespace {

// A desktop façade over a real App, with the hooks it does not offer recorded; the UI thread
// is the caller's (or closed).
class Activation : public ::testing::Test {
 protected:
  // `options()` copies `ui` each time it is called, so the hooks have to be overridden here,
  // before any test builds its options.
  void SetUp() override {
    d.state = state;
    d.messages = i18n::NewCurrent("en");
    app = desktop::New(nullptr, state.get());
    committed = std::make_shared<committedSettings>();
    ui = appHooks(*app, committed);
    // Only whether a view is present is recorded, as "memory:set" or "memory:cleared".
    ui.setMemory = [this](memoryActions m) {
      record("memory:" + std::string(m.view ? "set" : "cleared"));
    };
    // The hook is kept so the audition test can call it directly.
    ui.setVoicePreview = [this](voicePreviewHook h) {
      preview = h;
      record("preview:" + std::string(h ? "set" : "cleared"));
    };
    ui.configureSenses = [this](std::shared_ptr<sense::Registry> r, std::function<Error()>) {
      record("senses:" + std::string(r ? "set" : "none"));
    };
    // The credentials sit over an in-memory key store and start with nothing stored; the audition
    // test loads a snapshot later.
    credentials = startupCredentials(
        std::make_shared<settings::CredentialStore>(settings::NewMemoryKeyStore()));
  }

  activationOptions options() {
    activationOptions o;
    o.slot = &slot;
    o.deps = &d;
    o.state = state;
    // Runs `fn` on the calling thread. With `windowClosed` it returns the error without running
    // `fn`, which lets a test check that the UI work was skipped.
    o.onMain = [this](std::function<void()> fn) -> Error {
      if (windowClosed)
        return qv::New("The window is closed, so the settings did not take effect.");
      fn();
      return nullptr;
    };
    o.ui = ui;
    o.cur = d.messages;
    o.credentials = credentials.get();
    o.log = [this](const std::string& line) { record("log:" + line); };
    return o;
  }

  // Both readiness flags are set but the conversation flag is not, which is why the snapshot's
  // `Ready` stays false after an install.
  std::shared_ptr<liveRuntime> runtime() {
    auto l = std::make_shared<liveRuntime>();
    l->host = runtimehost::New(nullptr, state, nullptr, RealClock());
    l->dictationReady = true;
    l->readAloudReady = true;
    l->egress = std::shared_ptr<security::Egress>(security::NewEgress());
    return l;
  }

  void record(std::string s) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(std::move(s));
  }
  // Returns the recorded calls and empties the list, so each check sees only the calls made since
  // the previous take.
  std::vector<std::string> takeCalls() {
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(calls, {});
  }
  // The announcements the activation adds to the transcript under the "system" speaker.
  std::vector<std::string> systemLines() {
    std::vector<std::string> out;
    for (const core::TranscriptEntry& e : state->Snapshot().Transcript) {
      if (e.Who == "system") out.push_back(e.Text);
    }
    return out;
  }

  std::shared_ptr<core::State> state = std::shared_ptr<core::State>(core::NewState());
  liveDeps d;
  liveSlot slot;
  std::unique_ptr<desktop::App> app;
  std::shared_ptr<committedSettings> committed;
  desktopHooks ui;
  std::unique_ptr<appCredentials> credentials;
  voicePreviewHook preview;
  bool windowClosed = false;
  std::mutex mu;
  std::vector<std::string> calls;  // guarded by mu
};

TEST_F(Activation, InstallWiresTheHostAndNoneDetachesIt) {
  activation act(options());
  std::shared_ptr<liveRuntime> l = runtime();
  // A null Error means success, hence ASSERT_FALSE on every successful Install.
  ASSERT_FALSE(act.Install(l));
  EXPECT_EQ(slot.get(), l);
  EXPECT_TRUE(act.Owns(*l));
  EXPECT_TRUE(runnerIsHost(app->Runner().get(), l->host.get()));
  core::Snapshot snap = state->Snapshot();
  EXPECT_TRUE(snap.DictationReady);
  EXPECT_FALSE(snap.Ready);
  EXPECT_TRUE(snap.ReadAloudReady);
  // The attention loop starts without a line on the error stream.
  EXPECT_EQ(takeCalls(),
            (std::vector<std::string>{"senses:none", "memory:cleared", "preview:cleared"}));

  // The runner drives the host: a session opened through the desktop is the host's.
  EXPECT_FALSE(app->OpenSession());
  // The session opens through the desktop, which shows that the runner is the installed host.
  EXPECT_TRUE(state->Snapshot().SessionOpen);

  // A newer runtime takes the runner; the older one no longer owns it.
  std::shared_ptr<liveRuntime> newer = runtime();
  ASSERT_FALSE(act.Install(newer));
  EXPECT_FALSE(act.Owns(*l));
  EXPECT_TRUE(act.Owns(*newer));
  // The calls from replacing the runtime are not under test here; they are discarded.
  takeCalls();

  // None: no runner, memory page and audition; the senses are left as they were.
  ASSERT_FALSE(act.Install(nullptr));
  EXPECT_FALSE(slot.alive());
  EXPECT_EQ(app->Runner(), nullptr);
  EXPECT_FALSE(act.Owns(*newer));
  // A null install clears memory and preview but records no "senses" call.
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"memory:cleared", "preview:cleared"}));
  snap = state->Snapshot();
  EXPECT_FALSE(snap.DictationReady || snap.Ready || snap.ReadAloudReady);
  EXPECT_EQ(app->OpenSession().Text(), "desktop runner is not configured");
  (void)l->host->Close();
  (void)newer->host->Close();
}

TEST_F(Activation, AClosedWindowIsReported) {
  windowClosed = true;
  activation act(options());
  std::shared_ptr<liveRuntime> l = runtime();
  // Install passes `onMain`'s error back to the caller.
  Error err = act.Install(l);
  EXPECT_EQ(err.Text(), "The window is closed, so the settings did not take effect.");
  // The slot and the capabilities change before the UI work.
  EXPECT_EQ(slot.get(), l);
  EXPECT_TRUE(state->Snapshot().DictationReady);
  // The runner is set inside the UI work, so with the window closed it stays unset.
  EXPECT_EQ(app->Runner(), nullptr);
}

TEST_F(Activation, AnUnreadableConversationIsAnnouncedOnce) {
  activationOptions o = options();
  // Stands for a conversation record that could not be opened.
  o.lineErr = qv::New("thread: open: permission denied");
  activation act(std::move(o));
  ASSERT_FALSE(act.Install(nullptr));  // a start without a runtime seeds nothing
  EXPECT_TRUE(systemLines().empty());
  // Three installs with a runtime still produce a single announcement.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(act.Install(runtime()));
  EXPECT_EQ(systemLines(),
            std::vector<std::string>{"The last conversation could not be read; starting empty."});
  // Leaves the slot empty at the end of the test.
  slot.take();
}

TEST_F(Activation, UnreadableLinesAreCountedAndAnnounced) {
  qv::testing::TempDir dir;
  {
    std::ofstream f(dir.Join("thread.jsonl"));
    // Two undecodable lines: plain text and an unterminated object. That matches the "2 unreadable
    // line(s)" expected below.
    f << "not json\n{\"broken\n";
  }
  Result<std::unique_ptr<thread::Line>> line =
      thread::OpenLine(dir.Join("thread.jsonl"), dir.Join("thread-context.json"));
  ASSERT_TRUE(line) << line.error().Text();
  activationOptions o = options();
  o.line = std::move(*line);
  activation act(std::move(o));
  ASSERT_FALSE(act.Install(runtime()));
  ASSERT_FALSE(act.Install(runtime()));
  std::vector<std::string> got = takeCalls();
  // Two installs still log the dropped-line count only once.
  EXPECT_EQ(std::count(got.begin(), got.end(), "log:thread: 2 unreadable line(s) dropped"), 1);
  EXPECT_EQ(systemLines(), std::vector<std::string>{
                               "Part of the conversation could not be read and was skipped."});
  slot.take();
}

TEST_F(Activation, TheAuditionUsesTypedKeysOverStoredOnes) {
  std::vector<std::string> built;
  activationOptions o = options();
  // Calls the real voice builder, records "voiceID/lang", and passes on the builder's error.
  o.preview = [&built](const Context&, const voiceBuilder& build, const std::string& voiceID,
                       const std::string& lang, const i18n::Messages&) -> Error {
    Result<std::shared_ptr<speech::Synthesizer>> v = build(voiceID);
    built.push_back(voiceID + "/" + lang);
    return v ? Error() : v.error();
  };
  activation act(std::move(o));
  ASSERT_FALSE(act.Install(runtime()));
  ASSERT_TRUE(preview);
  settings::Config cfg;
  cfg.TTSProvider = "openai";
  // Nothing stored and nothing typed: the voice cannot be built.
  EXPECT_TRUE(preview(Background(), cfg, "verse", "en", {}));
  // A typed key not yet stored is used.
  EXPECT_FALSE(preview(Background(), cfg, "verse", "en", speechKeysOf({{"openai.api_key", "k1"}})));
  // An empty typed value keeps the stored one.
  credentials->set(settings::CredentialLoad{
      settings::CredentialSnapshot({}, speechKeysOf({{"openai.api_key", "stored"}})), true,
      nullptr});
  // The empty typed value falls back to "stored", so the build succeeds; the language "zh" shows
  // up in the record.
  EXPECT_FALSE(preview(Background(), cfg, "verse", "zh", speechKeysOf({{"openai.api_key", ""}})));
  // Every preview builds a voice, including the first one, which failed.
  EXPECT_EQ(built, (std::vector<std::string>{"verse/en", "verse/en", "verse/zh"}));
  slot.take();
}

}  // namespace
}  // namespace qv::cmd
