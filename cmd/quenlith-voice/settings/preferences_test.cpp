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
  Result<std::string> Get() override { return inner->Get(); }
  Error Set(const std::string&) override { return qv::New("keychain locked"); }
  Error Delete() override { return inner->Delete(); }

 private:
  std::unique_ptr<settings::KeyStore> inner = settings::NewMemoryKeyStore();
};

class Preferences : public ::testing::Test {
 protected:
  const i18n::Messages& en = i18n::En();
  void SetUp() override { ASSERT_FALSE(EnsureDir(workspace)); }

  settings::Config candidate() {
    settings::Config c;
    c.Workspace = workspace;
    c.Provider = "custom";
    c.Endpoint = " https://models.example.com/v1// ";
    c.Model = " m1 ";
    return c;
  }

  qv::testing::TempDir dir;
  const std::string path = dir.Join("config.json");
  const std::string workspace = dir.Join("work");
};

TEST_F(Preferences, WithoutAFileTheCandidateIsWrittenNormalised) {
  settings::Config c = candidate();
  c.SensitivePaths = {workspace + "/secret"};
  c.GuideTipsSeen = true;
  ASSERT_FALSE(persistPreferences(path, {}, nullptr, c, en));
  Result<settings::Config> got = settings::Load(path);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Endpoint, "https://models.example.com/v1");
  EXPECT_EQ(got->Model, "m1");
  EXPECT_EQ(got->Hotkey, "Alt+V");
  EXPECT_EQ(got->DictationHotkey, "Ctrl+Alt+D");
  EXPECT_TRUE(got->GuideTipsSeen);  // nothing taken from a file
  EXPECT_EQ(got->SensitivePaths, c.SensitivePaths);
}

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
  ASSERT_FALSE(persistPreferences(path, {}, nullptr, c, en));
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
    EXPECT_EQ(persistPreferences(path, {}, nullptr, cfg, en).Text(), en.Settings.ConfigNotSaved);
    EXPECT_EQ(*ReadFile(path, 1 << 20), *before);
  }
  // A broken file is never written over.
  ASSERT_FALSE(WriteFileAtomic(path, "{"));
  EXPECT_EQ(persistPreferences(path, {}, nullptr, candidate(), en).Text(),
            en.Settings.ConfigNotSaved);
  EXPECT_EQ(*ReadFile(path, 1 << 20), "{");
}

TEST_F(Preferences, NoModelEndpointCanStillBeSaved) {
  settings::Config c;
  c.Workspace = workspace;
  c.CueMuted = true;
  ASSERT_FALSE(persistPreferences(path, {}, nullptr, c, en));
  Result<settings::Config> got = settings::Load(path);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->CueMuted);
}

TEST_F(Preferences, CredentialsThatCannotReachTheKeychain) {
  auto store = std::make_shared<settings::CredentialStore>(std::make_shared<refusingKeyStore>());
  ASSERT_TRUE(store->Load().Trusted);
  settings::CredentialWrite w;
  w.Speech = speechKeysOf({{"openai.api_key", "sk-typed-123"}});
  Error err = persistPreferences(path, w, store.get(), candidate(), i18n::Zh());
  EXPECT_EQ(err.Text(), "配置已保存，但凭据未保存到密钥环，仅本次生效；请重新保存");
  EXPECT_TRUE(settings::Load(path));  // the configuration is written
  EXPECT_EQ(persistPreferences(path, w, store.get(), candidate(), en).Text(),
            "The settings were saved, but the keys did not reach the keyring and work only "
            "until the app quits; save again");
  // Nothing to write and nothing pending: the store is not asked.
  auto quiet = std::make_shared<settings::CredentialStore>(std::make_shared<refusingKeyStore>());
  EXPECT_FALSE(persistPreferences(path, {}, quiet.get(), candidate(), en));
}

TEST_F(Preferences, SinglePreferences) {
  ASSERT_FALSE(settings::Save(path, candidate()));
  EXPECT_FALSE(setAppearance(path, "dark", en));
  EXPECT_FALSE(setDictationTargetLanguage(path, " zh-Hant ", en));
  EXPECT_FALSE(setBallHidden(path, true, en));
  Result<settings::Config> got = settings::Load(path);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Appearance, "dark");
  EXPECT_EQ(got->DictationTargetLanguage, "zh-Hant");
  EXPECT_TRUE(got->HideDesktopOrb);
  // An id outside the list stores no translation and succeeds.
  EXPECT_FALSE(setDictationTargetLanguage(path, "klingon", en));
  EXPECT_EQ(settings::Load(path)->DictationTargetLanguage, "");
}

TEST_F(Preferences, EachSetterFailsInTheWindowsLanguageAndLeavesTheFile) {
  ASSERT_FALSE(WriteFileAtomic(path, "{"));
  using setter = std::function<Error(const i18n::Messages&)>;
  struct Case {
    std::string name;
    setter set;
    std::string en, zh;
  };
  const std::vector<Case> cases = {
      {"appearance", [&](const i18n::Messages& m) { return setAppearance(path, "dark", m); },
       "The appearance could not be saved", "外观设置未能保存"},
      {"accent", [&](const i18n::Messages& m) { return setAccent(path, "teal", m); },
       "accent not saved", "主题色设置未能保存"},
      {"tips", [&](const i18n::Messages& m) { return setTipsSeen(path, true, m); },
       "tips not saved", "提示设置未能保存"},
      {"history", [&](const i18n::Messages& m) { return setHistoryKeep(path, "7d", m); },
       "How long dictations are kept could not be saved", "听写历史设置未能保存"},
      {"recording cap", [&](const i18n::Messages& m) { return setAudioCap(path, "5g", m); },
       "The recording limit could not be saved", "录音上限设置未能保存"},
      {"dictation language",
       [&](const i18n::Messages& m) { return setDictationTargetLanguage(path, "ja", m); },
       "The dictation language could not be saved", "听写语言设置未能保存"},
      {"language", [&](const i18n::Messages& m) { return setLanguage(path, "en", m); },
       "The interface language could not be saved", "语言设置未能保存"},
      {"ball", [&](const i18n::Messages& m) { return setBallHidden(path, true, m); },
       "Whether the floating ball shows could not be saved", "小球显示设置未能保存"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.set(i18n::En()).Text(), c.en);
    EXPECT_EQ(c.set(i18n::Zh()).Text(), c.zh);
    EXPECT_EQ(*ReadFile(path, 1 << 20), "{");
  }
}

TEST_F(Preferences, HooksAreBusyWhileTheConfigurationLockIsHeld) {
  ASSERT_FALSE(settings::Save(path, candidate()));
  std::mutex configMu;
  preferenceOptions o;
  o.configPath = path;
  o.configMu = &configMu;
  o.cur = i18n::NewCurrent("en");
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
  // A failure speaks the language the window shows at that moment.
  ASSERT_FALSE(WriteFileAtomic(path, "{"));
  EXPECT_EQ(h.language("zh").Text(), "The interface language could not be saved");
  o.cur.Set("zh");
  EXPECT_EQ(h.language("zh").Text(), "语言设置未能保存");
  EXPECT_EQ(h.dictationTarget("ja").Text(), "听写语言设置未能保存");
}

}  // namespace
}  // namespace qv::cmd
