#include "cmd/quenlith-voice/settings/settings_transition.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cmd/quenlith-voice/startup/app_credentials.h"
#include "cmd/quenlith-voice/testing/speech_keys_testing.h"
#include "internal/base/atomic_file.h"
#include "internal/settings/keystore.h"
#include "internal/testing/temp_dir.h"

namespace qv::cmd {
namespace {

TEST(SettingsTransition, ConfigSaveRefusal) {
  qv::testing::TempDir dir;
  const std::string path = dir.Join("config.json");
  const Error missing = PathErr("open", path, ENOENT);
  const Error broken = qv::New("settings: invalid JSON");
  ASSERT_TRUE(Is(missing, ErrNotExist));
  EXPECT_EQ(configSaveRefusal(nullptr, path), 0);
  EXPECT_EQ(configSaveRefusal(missing, path), 0);  // still missing
  EXPECT_EQ(configSaveRefusal(broken, path), 0);   // broken at start, deleted since
  ASSERT_FALSE(WriteFileAtomic(path, "{"));
  EXPECT_EQ(configSaveRefusal(broken, path), 1);
  EXPECT_EQ(configSaveRefusal(missing, path), 1);
  settings::Config cfg;
  cfg.Workspace = dir.path();
  ASSERT_FALSE(settings::Save(path, cfg));
  EXPECT_EQ(configSaveRefusal(broken, path), 2);
  EXPECT_EQ(configSaveRefusal(missing, path), 0);  // created since the start
}

// A transition over a temporary configuration file, fake runtimes and a UI thread that is the
// caller's.
class Transition : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(EnsureDir(dir.Join("work"))); }

  transitionOptions options() {
    transitionOptions o;
    o.configPath = path;
    o.cur = i18n::NewCurrent("en");
    o.onMain = [](std::function<void()> fn) {
      fn();
      return Error();
    };
    o.ui.settings = [this] { return committed; };
    o.ui.settingsNotices = [] { return std::vector<i18n::Phrase>{}; };
    o.ui.commitSettings = [this](std::vector<i18n::Phrase>, settings::Config c) { committed = c; };
    o.ui.setHotkey = [this](std::string k) { hotkey = k; };
    o.ui.setDictationKey = [this](std::string k) { dictationKey = k; };
    o.state = std::shared_ptr<core::State>(core::NewState());
    o.credentials = credentials.get();
    o.slot = &slot;
    o.pending = &pending;
    o.build = [this](const settings::Config&, const settings::CredentialLoad&) {
      ++builds;
      auto l = std::make_shared<liveRuntime>();
      l->close = [this] {
        ++stops;
        return Error();
      };
      return assembled{l, {}, nullptr};
    };
    o.install = [this](std::shared_ptr<liveRuntime> l) {
      slot.set(std::move(l));
      return Error();
    };
    o.words = std::make_shared<liveWords>();
    o.appStyleOff = std::make_shared<std::atomic<bool>>(false);
    o.setCueMuted = [this](bool m) { cueMuted = m; };
    return o;
  }

  settings::Config candidate() {
    settings::Config c;
    c.Workspace = dir.Join("work");
    return c;
  }

  qv::testing::TempDir dir;
  const std::string path = dir.Join("config.json");
  std::unique_ptr<appCredentials> credentials = startupCredentials(
      std::make_shared<settings::CredentialStore>(settings::NewMemoryKeyStore()));
  liveSlot slot;
  pendingAttentionStop pending;
  settings::Config committed;
  std::string hotkey, dictationKey;
  bool cueMuted = false;
  int builds = 0, stops = 0;
};

TEST_F(Transition, ABrokenFileBlocksEverySave) {
  ASSERT_FALSE(WriteFileAtomic(path, "{"));
  transitionOptions o = options();
  o.loadErr = qv::New("settings: invalid JSON");
  settingsTransition t(o);
  auto [restart, err] = t.Run(candidate(), credentials->load(), {}, true, true);
  EXPECT_FALSE(restart);
  EXPECT_EQ(err.Text(), "Fix the configuration file first, or the settings page overwrites it.");
  EXPECT_EQ(builds, 0);
  EXPECT_EQ(*ReadFile(path, 100), "{");
  // Fixed by hand while the program runs: a restart is asked for.
  ASSERT_FALSE(settings::Save(path, candidate()));
  auto [restart2, err2] = t.Run(candidate(), credentials->load(), {}, true, true);
  EXPECT_EQ(err2.Text(), "The configuration file is fixed. Restart the app to use it.");
  EXPECT_EQ(builds, 0);
}

TEST_F(Transition, ASaveBuildsCommitsAndPersists) {
  transitionOptions o = options();
  o.loadErr = PathErr("open", path, ENOENT);  // missing at start; created by this save
  settingsTransition t(o);
  committed.LaunchAtLoginOff = true;  // switched after the window drafted its candidate
  committed.LaunchAtLoginAttempted = true;
  settings::Config c = candidate();
  c.Hotkey = "  ";
  c.DictationHotkey = "";
  c.CueMuted = true;
  c.ASRHotwords = {"Quenlith"};
  c.DictationAppStyleOff = true;
  auto [restart, err] = t.Run(c, credentials->load(), {}, true, false);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(restart);
  EXPECT_EQ(builds, 1);
  EXPECT_TRUE(slot.alive());
  EXPECT_EQ(hotkey, "Alt+V");
  EXPECT_EQ(dictationKey, "Ctrl+Alt+D");
  EXPECT_TRUE(cueMuted);
  EXPECT_EQ(o.words->Get(), std::vector<std::string>{"Quenlith"});
  EXPECT_TRUE(o.appStyleOff->load());
  EXPECT_TRUE(committed.LaunchAtLoginOff);
  Result<settings::Config> file = settings::Load(path);
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_TRUE(file->LaunchAtLoginOff);
  EXPECT_TRUE(file->CueMuted);

  // A voice-only change neither stops nor builds.
  settings::Config voice = committed;
  voice.TTSVoices["qwen"] = {"Cherry", "Ethan"};
  auto [restart2, err2] = t.Run(voice, credentials->load(), {}, true, false);
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(stops, 0);
  EXPECT_EQ(settings::Load(path)->TTSVoices.count("qwen"), 1u);
  // Changed trust rebuilds.
  settings::CredentialLoad untrusted = credentials->load();
  untrusted.Trusted = false;
  auto [restart3, err3] = t.Run(committed, untrusted, {}, false, false);
  ASSERT_FALSE(err3) << err3.Text();
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(credentials->load().Trusted);
  slot.take();
}

// The transition as the credential entry points see it: what they run it with.
struct recordedRun {
  settings::Config cfg;
  settings::CredentialLoad keys;
  settings::CredentialWrite write;
  bool persist = false, force = false;
};

TEST(CredentialEntries, ApplyForcedApplyAndReload) {
  auto store = std::make_shared<settings::CredentialStore>(settings::NewMemoryKeyStore());
  std::unique_ptr<appCredentials> creds = startupCredentials(store);
  std::vector<recordedRun> runs;
  std::shared_ptr<core::State> state(core::NewState());
  credentialEntries e;
  e.credentials = creds.get();
  e.cur = i18n::NewCurrent("en");
  e.state = state;
  e.onMain = [](std::function<void()> fn) {
    fn();
    return Error();
  };
  settings::Config committed;
  committed.Endpoint = "https://models.example.com";
  e.committed = [&committed] { return committed; };
  std::vector<std::string> published;
  e.publish = [&published](const Error& err, const settings::Config&) {
    published.push_back(err.Text());
  };
  e.transition = [&runs](const settings::Config& c, const settings::CredentialLoad& k,
                         const settings::CredentialWrite& w, bool persist, bool force) {
    runs.push_back({c, k, w, persist, force});
    return std::pair<bool, Error>(false, nullptr);
  };

  settings::Config cand;
  cand.Endpoint = "https://models.example.com";
  // Apply: the typed keys over the effective ones, trimmed in the write, persisted, not forced.
  auto [restart, err] = applyTypedSettings(
      e, " sk-model-123456 ", speechKeysOf({{"openai.api_key", " sk-voice-1234 "}}), cand);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].persist);
  EXPECT_FALSE(runs[0].force);
  EXPECT_EQ(runs[0].write.ModelKey, "sk-model-123456");
  EXPECT_EQ(runs[0].write.Speech.begin()->second, "sk-voice-1234");
  EXPECT_EQ(runs[0].keys.Snapshot.ModelKey(runs[0].write.Service), "sk-model-123456");
  // The typed keys are redacted from now on.
  std::vector<std::string> known = creds->known().list();
  EXPECT_NE(std::find(known.begin(), known.end(), "sk-model-123456"), known.end());

  // An endpoint with a query ends the apply before any transition.
  cand.Endpoint = "https://models.example.com/?x=1";
  EXPECT_TRUE(applyTypedSettings(e, "k-123456789", {}, cand).second);
  EXPECT_EQ(runs.size(), 1u);
  cand.Endpoint = "https://models.example.com";

  // Forced apply over a trusted load: one forced transition.
  runs.clear();
  EXPECT_FALSE(forceApplySettings(e, "sk-model-654321", {}, cand).second);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].force);
  EXPECT_TRUE(runs[0].persist);

  // Forced apply over an untrusted load with typed keys: saved blank first, the keychain read
  // again, then the typed keys.
  runs.clear();
  creds->set(settings::CredentialLoad{settings::CredentialSnapshot(), false,
                                      qv::New("keychain unreadable")});
  EXPECT_FALSE(forceApplySettings(e, "sk-model-777777", {}, cand).second);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_FALSE(runs[0].keys.Trusted);
  EXPECT_TRUE(runs[0].write.ModelKey.empty());
  EXPECT_TRUE(runs[1].keys.Trusted);
  EXPECT_EQ(runs[1].write.ModelKey, "sk-model-777777");
  EXPECT_TRUE(creds->load().Trusted);

  // Keychain reload: refused while the microphone is in use, before the keychain is read.
  runs.clear();
  state->OpenSession();
  auto [r1, reloadErr] = reloadKeychain(e);
  EXPECT_EQ(reloadErr.Text(), "The microphone is in use. Turn it off first.");
  EXPECT_TRUE(runs.empty());
  state->EndSession();
  // Allowed: the committed configuration with the reloaded keys, not persisted, not forced.
  EXPECT_FALSE(reloadKeychain(e).second);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(runs[0].persist);
  EXPECT_FALSE(runs[0].force);
  EXPECT_EQ(runs[0].cfg.Endpoint, committed.Endpoint);
  // A committed endpoint that cannot name a key: published and returned.
  committed.Endpoint = "ftp://x";
  EXPECT_EQ(reloadKeychain(e).second.Text(), "Save with the key blank, reload the keyring");
  EXPECT_EQ(published, std::vector<std::string>{"Save with the key blank, reload the keyring"});
  EXPECT_EQ(runs.size(), 1u);
}

}  // namespace
}  // namespace qv::cmd
