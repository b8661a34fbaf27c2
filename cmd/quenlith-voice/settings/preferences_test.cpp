/*
 * Tests the configuration writes made outside the settings window's Save against a real file in a
 * fresh temporary directory. The fixture gives each test a config path, a workspace directory and
 * the options the hooks are built from, including the configuration lock the busy test holds
 * itself. Each test reads the result back, either with settings::Load to check fields or as raw
 * bytes. The raw comparison is what shows that a refused write left the file exactly as it was.
 */
#include "cmd/quenlith-voice/settings/preferences.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "cmd/quenlith-voice/testing/speech_keys_testing.h"
#include "internal/base/atomic_file.h"
#include "internal/settings/keystore.h"
#include "internal/testing/temp_dir.h"

namespace qv::cmd {
namespace {

// A key store whose writes fail, as a locked keychain does.
class refusingKeyStore final : public settings::KeyStore {
 public:
  // Reads and deletes go to a private in-memory store while every Set fails, so a CredentialStore
  // over it loads as trusted but cannot keep a typed key.
  Result<std::string> Get() override { return inner->Get(); }
  Error Set(const std::string&) override { return qv::New("keychain locked"); }
  Error Delete() override { return inner->Delete(); }

 private:
  std::unique_ptr<settings::KeyStore> inner = settings::NewMemoryKeyStore();
};

class Preferences : public ::testing::Test {
 protected:
  // Creates the directory the candidate names as its Workspace; EnsureDir answers an Error that is
  // empty on success, hence ASSERT_FALSE.
  void SetUp() override { ASSERT_FALSE(EnsureDir(workspace)); }

  settings::Config candidate() {
    settings::Config c;
    c.Workspace = workspace;
    c.Provider = "custom";
    c.Endpoint = " https://models.example.com/v1// ";
    c.Model = " m1 ";
    return c;
  }

  // Declared before path and workspace because their initialisers call dir.Join, and members
  // initialise in declaration order.
  qv::testing::TempDir dir;
  const std::string path = dir.Join("config.json");
  const std::string workspace = dir.Join("work");
  // What the settings window hands the hooks: the file, its lock and the language shown.
  std::mutex configMu;
  // No live runtime is given, so the dictation-target hook only writes the file.
  preferenceOptions o{
      .configPath = path, .configMu = &configMu, .cur = i18n::NewCurrent("en"), .live = {}};
};

// With no file to reconcile against, the fields other paths own (tips, sensitive paths) keep the
// candidate's values, and the unset hotkeys come back filled with "Alt+V" and "Ctrl+Alt+D".
TEST_F(Preferences, WithoutAFileTheCandidateIsWrittenNormalised) {
  settings::Config c = candidate();
  c.SensitivePaths = {workspace + "/secret"};
  c.GuideTipsSeen = true;
  ASSERT_FALSE(persistPreferences(path, {}, nullptr, c));
  Result<settings::Config> got = settings::Load(path);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Endpoint, "https://models.example.com/v1");
  EXPECT_EQ(got->Model, "m1");
  EXPECT_EQ(got->Hotkey, "Alt+V");
  EXPECT_EQ(got->DictationHotkey, "Ctrl+Alt+D");
  EXPECT_TRUE(got->GuideTipsSeen);  // nothing taken from a file
  EXPECT_EQ(got->SensitivePaths, c.SensitivePaths);
}

// The file's values win for every field another path owns, while PersonaName comes from the
// candidate. The relative "notes" is expected back as workspace + "/notes".
TEST_F(Preferences, WhatOtherPathsOwnIsTakenFromTheFile) {
  settings::Config file = candidate();
  file.SensitivePaths = {"notes"};
  file.HideDesktopOrb = true;
  file.GuideTipsSeen = true;
  file.LaunchAtLoginAttempted = true;
  file.HideDockIcon = true;
  file.DictationTargetLanguage = "ja";
  ASSERT_FALSE(settings::Save(path, file));

  settings::Config c = candidate();
  c.SensitivePaths = {workspace + "/other"};
  c.PersonaName = "Ada";
  c.DictationTargetLanguage = "fr";
  ASSERT_FALSE(persistPreferences(path, {}, nullptr, c));
  Result<settings::Config> got = settings::Load(path);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->SensitivePaths, std::vector<std::string>{workspace + "/notes"});
  EXPECT_TRUE(got->HideDesktopOrb);
  EXPECT_TRUE(got->GuideTipsSeen);
  EXPECT_TRUE(got->LaunchAtLoginAttempted);
  EXPECT_TRUE(got->HideDockIcon);
  EXPECT_EQ(got->DictationTargetLanguage, "ja");
  EXPECT_EQ(got->PersonaName, "Ada");
}

// Each case breaks exactly one field of an otherwise valid candidate. Each must answer
// errConfigNotSaved and leave the saved bytes unchanged.
TEST_F(Preferences, RefusalsLeaveTheFileAsItWas) {
  struct Case {
    std::string name;
    std::function<void(settings::Config&)> change;
  };
  const std::vector<Case> cases = {
      {"bad hotkey", [](settings::Config& c) { c.Hotkey = "Banana"; }},
      {"bad dictation hotkey", [](settings::Config& c) { c.DictationHotkey = "Q+Q+Q+Q"; }},
      {"endpoint with a query", [](settings::Config& c) { c.Endpoint = "https://a.example/?k=1"; }},
      {"endpoint without a model", [](settings::Config& c) { c.Model = " "; }},
      {"plain http", [](settings::Config& c) { c.Endpoint = "http://models.example.com"; }},
  };
  ASSERT_FALSE(settings::Save(path, candidate()));
  Result<std::string> before = ReadFile(path, 1 << 20);
  ASSERT_TRUE(before);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings::Config cfg = candidate();
    c.change(cfg);
    EXPECT_EQ(persistPreferences(path, {}, nullptr, cfg).Text(), "配置未保存，凭据未写入");
    EXPECT_EQ(*ReadFile(path, 1 << 20), *before);
  }
  // A broken file is never written over.
  ASSERT_FALSE(WriteFileAtomic(path, "{"));
  // A file that does not parse makes the reconciling read fail, so the candidate is refused rather
  // than written over it.
  EXPECT_EQ(persistPreferences(path, {}, nullptr, candidate()).Text(), "配置未保存，凭据未写入");
  EXPECT_EQ(*ReadFile(path, 1 << 20), "{");
}

// With no endpoint at all, the endpoint and model checks that refuse "endpoint without a model" do
// not stop the save.
TEST_F(Preferences, NoModelEndpointCanStillBeSaved) {
  settings::Config c;
  c.Workspace = workspace;
  c.CueMuted = true;
  ASSERT_FALSE(persistPreferences(path, {}, nullptr, c));
  Result<settings::Config> got = settings::Load(path);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->CueMuted);
}

// The typed speech key has to reach the keychain, Set fails after the file is written, and the
// answer is errCredentialsNotKept rather than errConfigNotSaved.
TEST_F(Preferences, CredentialsThatCannotReachTheKeychain) {
  auto store = std::make_shared<settings::CredentialStore>(std::make_shared<refusingKeyStore>());
  ASSERT_TRUE(store->Load().Trusted);
  settings::CredentialWrite w;
  w.Speech = speechKeysOf({{"openai.api_key", "sk-typed-123"}});
  Error err = persistPreferences(path, w, store.get(), candidate());
  EXPECT_EQ(err.Text(), "配置已保存，但凭据未保存到密钥环，仅本次生效；请重新保存");
  EXPECT_TRUE(settings::Load(path));  // the configuration is written
  // Nothing to write and nothing pending: the store is not asked.
  auto quiet = std::make_shared<settings::CredentialStore>(std::make_shared<refusingKeyStore>());
  // An empty CredentialWrite with a freshly loaded store leaves nothing to write, so the refusing
  // Set is never reached and the call succeeds.
  EXPECT_FALSE(persistPreferences(path, {}, quiet.get(), candidate()));
}

// Each setter reads the file, changes one field and writes it back. The earlier changes therefore
// survive the later ones, and " zh-Hant " is stored trimmed.
TEST_F(Preferences, SinglePreferences) {
  ASSERT_FALSE(settings::Save(path, candidate()));
  EXPECT_FALSE(setAppearance(path, "dark"));
  EXPECT_FALSE(setDictationTargetLanguage(path, " zh-Hant "));
  EXPECT_FALSE(setBallHidden(path, true));
  Result<settings::Config> got = settings::Load(path);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Appearance, "dark");
  EXPECT_EQ(got->DictationTargetLanguage, "zh-Hant");
  EXPECT_TRUE(got->HideDesktopOrb);
  // An id outside the list stores no translation and succeeds.
  EXPECT_FALSE(setDictationTargetLanguage(path, "klingon"));
  EXPECT_EQ(settings::Load(path)->DictationTargetLanguage, "");
}

// "{" makes every setter's read fail, so each hook answers its fixed text and never writes.
TEST_F(Preferences, EachHookFailsWithItsFixedTextInEveryLanguageAndLeavesTheFile) {
  // The hooks the settings window calls, while it speaks English and while it speaks Chinese:
  // each failure is its setter's fixed text in both.
  ASSERT_FALSE(WriteFileAtomic(path, "{"));
  preferenceHooks h = newPreferenceHooks(o);
  struct Case {
    std::string name;
    std::function<Error()> set;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"appearance", [&] { return h.appearance("dark"); }, "外观设置未能保存"},
      {"accent", [&] { return h.accent("teal"); }, "accent not saved"},
      {"tips", [&] { return h.tipsSeen(true); }, "tips not saved"},
      {"history", [&] { return h.historyKeep("7d"); }, "听写历史设置未能保存"},
      {"recording cap", [&] { return h.audioCap("5g"); }, "录音上限设置未能保存"},
      {"dictation language", [&] { return h.dictationTarget("ja"); }, "听写语言设置未能保存"},
      {"language", [&] { return h.language("en"); }, "语言设置未能保存"},
      {"ball", [&] { return h.hideBall(true); }, "小球显示设置未能保存"},
  };
  for (const char* lang : {"en", "zh"}) {
    // The hooks were built before this change and still see it, so only the fixed texts stay the
    // same across languages.
    o.cur.Set(lang);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " " + lang);
      EXPECT_EQ(c.set().Text(), c.want);
      EXPECT_EQ(*ReadFile(path, 1 << 20), "{");
    }
  }
}

// Holding configMu makes each hook's try of the lock fail, so it answers the busy notice without
// waiting or writing. After the lock is released, the same calls go through.
TEST_F(Preferences, HooksAreBusyWhileTheConfigurationLockIsHeld) {
  ASSERT_FALSE(settings::Save(path, candidate()));
  preferenceHooks h = newPreferenceHooks(o);
  {
    std::lock_guard<std::mutex> lock(configMu);
    EXPECT_EQ(h.appearance("light").Text(), "Settings are being saved. Try again shortly.");
    EXPECT_EQ(h.dictationTarget("ja").Text(), "Settings are being saved. Try again shortly.");
  }
  EXPECT_FALSE(h.appearance("light"));
  EXPECT_FALSE(h.dictationTarget("ja"));  // no live runtime: the file alone
  Result<settings::Config> got = settings::Load(path);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Appearance, "light");
  EXPECT_EQ(got->DictationTargetLanguage, "ja");
  // The busy answer is the catalog's, in the language the window shows at that moment.
  o.cur.Set("zh");
  {
    std::lock_guard<std::mutex> lock(configMu);
    // The busy text follows the language set after the hooks were built.
    EXPECT_EQ(h.accent("teal").Text(), i18n::Zh().Notice.SettingsBusy);
  }
}

}  // namespace
}  // namespace qv::cmd
