// The Voice tab and its speech credential blocks through the recording backend, on a shell that
// is built but not running.

#include "internal/desktop/settings/settings_voice.h"

#include <gtest/gtest.h>

#include "internal/desktop/app/fake_account_test.h"
#include "internal/desktop/settings/preferences_labels.h"
#include "internal/desktop/settings_page_fixture_test.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/ui/recorder.h"
#include "internal/speech/catalog/catalog.h"

namespace qv::desktop {
namespace {

using settings::Config;

// Voice-tab fixture whose App hooks record every provider the page lists or refetches voices for,
// with the list handed back taken from `voices` at the time of each call.
class VoiceTabTest : public SettingsPageTest {
 protected:
  // A new App and shell whose committed (and drafted) configuration is `c`.
  void Build(const Config& c) {
    // The shell goes before the App: the shell keeps a pointer to the App and its destructor may
    // still call into it.
    sh.reset();
    app.reset();
    MakeApp(c);
    // The hooks go in between `MakeApp` and `MakeShell`, so the shell built next finds them
    // already set.
    app->Preferences()->voiceList = [this](std::string provider) {
      listed.push_back(provider);
      return voices;
    };
    app->Preferences()->voiceRefetch = [this](std::string provider) {
      refetched.push_back(provider);
    };
    MakeShell();
  }

  // The fixture's column wrapping, but drawing the shell's Voice tab with its palette on a taller
  // canvas.
  ui::Recorder Page() {
    return ui::Recorder(
        [this](ui::Ctx& c) {
          c.Column([&] { sh->settingsVoicePage(c, sh->palette()); }).FillWidth();
        },
        560, 2400);
  }

  // The select of that accessible name.
  static ui::Recorder::Found Select(const ui::Recorder& r, std::string_view name) {
    return Control(r, name, ui::Role::ComboBox);
  }
  static ui::Recorder::Found Switch(const ui::Recorder& r, std::string_view name) {
    return Control(r, name, ui::Role::Switch);
  }

  // Clicks the switch of that name (its row's label comes first).
  static bool Flip(ui::Recorder& r, std::string_view name) {
    std::vector<ui::Recorder::Found> all = r.FindAll(name);
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].role == ui::Role::Switch) return r.Click(name, static_cast<int>(i));
    }
    return false;
  }

  // The English settings strings. Their text is also the accessible name the page gives each row.
  const i18n::SettingsText& S() { return i18n::En().Settings; }

  std::vector<VoiceOption> voices;
  std::vector<std::string> listed, refetched;
};

// A configuration with only the two speech sources set and everything else at its default.
Config withSpeech(std::string asr, std::string tts) {
  Config c;
  c.ASRProvider = std::move(asr);
  c.TTSProvider = std::move(tts);
  return c;
}

// The source row's description is the recogniser's model line. The on-device recogniser has none
// and shows no language row.
TEST_F(VoiceTabTest, RecognitionRowsFollowTheRecogniser) {
  struct Case {
    std::string asr;
    bool languageRow;
    std::string hint;  // the source's model line
  };
  std::string doubaoModel = speech::catalog::LookupASR("doubao")->Model;
  // Without a catalog model the expected hint would be the bare prefix, and the doubao case could
  // not tell a missing model from a shown one.
  ASSERT_FALSE(doubaoModel.empty());
  std::vector<Case> cases = {
      {"local", false, ""},
      {"doubao", true, "Transcription model " + doubaoModel},
  };
  // Every case rebuilds the App and shell, so no draft carries over from one case to the next.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.asr);
    Config c = withSpeech(tc.asr, "local");
    // The language is committed before the build, so both the draft and the committed value start
    // at "zh".
    c.ASRLanguage = "zh";
    Build(c);
    ui::Recorder r = Page();
    r.Frame();
    ui::Recorder::Found source = Select(r, S().VoiceASRSource);
    ASSERT_TRUE(source);
    EXPECT_EQ(source.value, speechProviderLabel(tc.asr, i18n::En()));
    EXPECT_EQ(source.description, tc.hint);
    ui::Recorder::Found lang = Select(r, S().VoiceASRLanguage);
    EXPECT_EQ(static_cast<bool>(lang), tc.languageRow);
    if (tc.languageRow) {
      // The stored id "zh" is shown by its label. Picking labels writes ids back: Auto gives
      // "auto" and English gives "en".
      EXPECT_EQ(lang.value, "Chinese") << "the stored language is shown by name";
      ASSERT_TRUE(r.Choose(S().VoiceASRLanguage, "Auto"));
      r.Frame();
      EXPECT_EQ(sh->draft.ASRLanguage, "auto");
      ASSERT_TRUE(r.Choose(S().VoiceASRLanguage, "English"));
      r.Frame();
      EXPECT_EQ(sh->draft.ASRLanguage, "en");
    } else {
      EXPECT_EQ(sh->draft.ASRLanguage, "zh") << "the hidden language is left as it was";
    }
  }
}

// Sources are picked by their shown label, but the draft stores the id. Deepgram becomes
// "deepgram" and Alibaba Qwen becomes "qwen".
TEST_F(VoiceTabTest, PickingSourcesWritesTheDraftById) {
  Build(withSpeech("local", "local"));
  ui::Recorder r = Page();
  r.Frame();
  EXPECT_FALSE(r.Has(S().VoiceVoiceZh)) << "the on-device voice has no voice rows";
  ASSERT_TRUE(r.Choose(S().VoiceASRSource, "Deepgram"));
  r.Frame();
  EXPECT_EQ(sh->draft.ASRProvider, "deepgram");
  EXPECT_TRUE(Select(r, S().VoiceASRLanguage)) << "a cloud recogniser has a language";
  ASSERT_TRUE(r.Choose(S().VoiceTTSSource, "Alibaba Qwen"));
  r.Frame();
  EXPECT_EQ(sh->draft.TTSProvider, "qwen") << "the voice list's Alibaba Qwen is the voice id";
  EXPECT_TRUE(r.Has(S().VoiceVoiceZh));
  EXPECT_TRUE(r.Has(S().VoiceVoiceEn));
  // The draft now differs from the committed configuration, so the page reports unsaved changes.
  EXPECT_TRUE(sh->dirty());
  EXPECT_TRUE(refetched.empty()) << "changing the source does not fetch voices";
}

TEST_F(VoiceTabTest, VoiceRowsListChooseAndRefresh) {
  // Each voice is {id, name, language}. The language decides both its label ("Mia · English") and
  // which of the draft's two slots a pick fills.
  voices = {{"m-en", "Mia", "en"}, {"m-both", "Bo", "both"}, {"m-zh", "Zed", "zh"}};
  Build(withSpeech("local", "minimax"));
  ui::Recorder r = Page();
  r.Frame();
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.back(), "minimax");
  ASSERT_TRUE(r.Choose(S().VoiceVoiceEn, "Mia · English"));
  r.Frame();
  EXPECT_EQ(sh->draft.TTSVoices["minimax"].En, "m-en");
  EXPECT_EQ(sh->draft.TTSVoices["minimax"].Zh, "") << "an English voice sets only English";
  // A "both" voice overwrites the English pick made just before, so both slots end up at "m-both".
  ASSERT_TRUE(r.Choose(S().VoiceVoiceZh, "Bo · Chinese + English"));
  r.Frame();
  EXPECT_EQ(sh->draft.TTSVoices["minimax"].Zh, "m-both");
  EXPECT_EQ(sh->draft.TTSVoices["minimax"].En, "m-both") << "a voice of both sets both";

  // Refresh refetches only for the drafted voice source. The next two calls show that "local" and
  // a missing hook each leave the count at one.
  ASSERT_TRUE(r.Click(S().ModelRefresh));
  EXPECT_EQ(refetched, std::vector<std::string>{"minimax"});
  sh->draft.TTSProvider = "local";
  sh->refetchVoices();
  EXPECT_EQ(refetched.size(), 1u) << "the on-device voice is never fetched";
  app->Preferences()->voiceRefetch = nullptr;
  sh->draft.TTSProvider = "minimax";
  sh->refetchVoices();  // without the hook nothing happens
  EXPECT_EQ(refetched.size(), 1u);
}

// Connected means an endpoint and a model are saved, and the key hook is either absent or reports
// a stored key. So "saved, no key hook" counts as connected, while "no model" does not.
TEST_F(VoiceTabTest, OnlineEditingNeedsAConnectedService) {
  struct Case {
    const char* name;
    std::string endpoint, model;
    std::function<bool()> keySet;
    bool connected;
  };
  std::vector<Case> cases = {
      {"nothing saved", "", "", nullptr, false},
      {"no model", "https://api.example.com/v1", "", nullptr, false},
      {"saved, no key hook", "https://api.example.com/v1", "m", nullptr, true},
      {"saved, key missing", "https://api.example.com/v1", "m", [] { return false; }, false},
      {"saved, key stored", "https://api.example.com/v1", "m", [] { return true; }, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = withSpeech("local", "local");
    c.Endpoint = tc.endpoint;
    c.Model = tc.model;
    c.DictationCloudEnhance = true;
    Build(c);
    // The guide is set after `Build`, because `Build` replaces the App. Each case gives it only
    // the key check.
    GuideDeps g;
    g.LLMKeySet = tc.keySet;
    app->SetGuide(g);
    // The polish status line is drawn only while the service is connected and the drafted switch
    // is on.
    app->SetDictationPolishStatus("polish: the service refused");
    ui::Recorder r = Page();
    r.Frame();
    EXPECT_EQ(r.Has(S().ConnectAIService), !tc.connected);
    ui::Recorder::Found sw = Switch(r, S().CloudEnhance);
    EXPECT_EQ(static_cast<bool>(sw), tc.connected);
    // While the switch is hidden, the drafted flag stays true rather than being cleared.
    EXPECT_TRUE(sh->cloudEnhanceOn) << "the drafted flag keeps its value";
    EXPECT_EQ(r.Has("polish: the service refused"), tc.connected);
    if (tc.connected) {
      ASSERT_TRUE(Flip(r, S().CloudEnhance));
      r.Frame();
      EXPECT_FALSE(sh->cloudEnhanceOn);
      EXPECT_FALSE(r.Has("polish: the service refused")) << "the problem shows only while on";
    }
  }
}

TEST_F(VoiceTabTest, SwitchesAndDownloadRows) {
  Config c = withSpeech("local", "local");
  Build(c);
  std::vector<ModelReport> reports = {{"asr", "missing", 100, 0, 0}, {"tts", "missing", 100, 0, 0}};
  // The inner lambda copies `reports` when `setReports` runs. So every change to `reports` below
  // needs another `setReports()` before the page can see it.
  auto setReports = [&] {
    GuideDeps g;
    g.Reports = [reports] { return reports; };
    g.DownloadFeature = [](const Context&, std::vector<std::string>) { return Error(); };
    app->SetGuide(g);
  };
  setReports();
  std::string asrRow(S().LocalASRDownloadLabel), ttsRow(S().ReadAloudDownloadLabel);
  ui::Recorder r = Page();
  r.Frame();
  EXPECT_TRUE(r.Has(asrRow));
  EXPECT_TRUE(r.Has(ttsRow));

  // Only the read-aloud download row depends on this switch; the recognition download row stays.
  // Three flips then come before a single frame, and all of them reach the shell.
  ASSERT_TRUE(Flip(r, S().ReadAloud));
  r.Frame();
  EXPECT_FALSE(sh->readAloudOn);
  EXPECT_TRUE(r.Has(asrRow));
  EXPECT_FALSE(r.Has(ttsRow)) << "no read-aloud download while read aloud is drafted off";
  ASSERT_TRUE(Flip(r, S().ReadAloud));
  ASSERT_TRUE(Flip(r, S().VoiceCue));
  ASSERT_TRUE(Flip(r, S().AppStyle));
  r.Frame();
  EXPECT_FALSE(sh->cueOn);
  EXPECT_FALSE(sh->appStyleOn);
  EXPECT_TRUE(sh->dirty());
  EXPECT_TRUE(r.Has(ttsRow));

  struct Case {
    const char* name;
    std::function<void()> setup;
  };
  // Each case is one separate reason for the read-aloud row to be hidden. The cases run in order
  // on the same App and recorder, so each setup first recommits the base configuration or resets
  // what the case before it changed.
  std::vector<Case> cases = {
      {"committed cloud voice",
       [&] {
         Config cc = c;
         cc.TTSProvider = "minimax";
         app->CommitSettings({}, cc);
       }},
      {"read aloud ready",
       [&] {
         app->CommitSettings({}, c);
         state->SetCapabilities(true, true, true);
       }},
      {"committed read aloud off",
       [&] {
         Config cc = c;
         cc.ReadAloudOff = true;
         app->CommitSettings({}, cc);
         state->SetCapabilities(false, false, false);
       }},
      {"pack installed",
       [&] {
         app->CommitSettings({}, c);
         // The second report is the "tts" pack.
         reports[1].State = "installed";
         setReports();
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.setup();
    r.Frame();
    EXPECT_FALSE(r.Has(ttsRow));
  }
  // Installing the "asr" pack removes the recognition download row in the same way.
  reports[0].State = "installed";
  setReports();
  r.Frame();
  EXPECT_FALSE(r.Has(asrRow));
}

// --- Speech credentials.

TEST_F(VoiceTabTest, CredentialBlocksFollowTheSources) {
  struct Case {
    std::string asr, tts;
    // `account` is whether the sign-in note appears; the account-backed "quenlith" source needs
    // it.
    bool account;
    std::vector<std::string> blocks;  // vendor block titles, in order
    // The number of vendors whose region select, named by the vendor title alone, is drawn.
    int regionSelects;
  };
  std::vector<Case> cases = {
      {"local", "local", false, {}, 0},
      {"dashscope", "qwen", false, {"Alibaba Qwen"}, 1},
      {"quenlith", "doubao", true, {"Doubao (2.0)"}, 0},
      {"deepgram", "minimax", false, {"Deepgram", "MiniMax"}, 1},
      {"quenlith", "quenlith", true, {}, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.asr + "+" + tc.tts);
    Build(withSpeech(tc.asr, tc.tts));
    ui::Recorder r = Page();
    r.Frame();
    size_t groups = r.FindAll(S().SectionSpeechCredentials).size();
    EXPECT_EQ(r.Has(S().VoiceSignInNeeded), tc.account);
    int regions = 0;
    std::vector<std::string> shown;
    for (const char* title :
         {"Alibaba Qwen", "Doubao (2.0)", "Deepgram", "MiniMax", "iFlytek", "OpenAI"}) {
      bool input = false;
      // A vendor counts as shown when any text field's name contains its title followed by " · ".
      // Both lists are sorted below, so only the set of vendors is compared, not their order.
      for (const ui::Recorder::Found& f : r.FindContaining(std::string(title) + " · ")) {
        input = input || f.role == ui::Role::TextField;
      }
      if (input) shown.push_back(title);
      if (Select(r, title)) regions++;
    }
    std::sort(shown.begin(), shown.end());
    std::vector<std::string> want = tc.blocks;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(shown, want);
    EXPECT_EQ(regions, tc.regionSelects);
    // There is at least one credentials heading for the sign-in note and one for the vendor
    // blocks, and none when neither is drawn. For example, deepgram+minimax has no account and two
    // blocks, so groups must be at least 1.
    EXPECT_GE(groups, static_cast<size_t>(tc.account) + (tc.blocks.empty() ? 0 : 1));
    if (!tc.account && tc.blocks.empty()) {
      EXPECT_EQ(groups, 0u);
    }
  }
}

TEST_F(VoiceTabTest, XfyunHasThreeInputsOnlyTheAppIDInClear) {
  Build(withSpeech("xfyun", "local"));
  ui::Recorder r = Page();
  r.Frame();
  std::vector<std::string> names;
  for (const ui::Recorder::Found& f : r.FindContaining("iFlytek · ")) {
    if (f.role == ui::Role::TextField) names.push_back(f.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"iFlytek · App ID", "iFlytek · API Key",
                                             "iFlytek · API Secret"}));
  const std::string secret = "sk-secret-123";
  ASSERT_TRUE(r.Type("iFlytek · App ID", "app-7"));
  ASSERT_TRUE(r.Type("iFlytek · API Secret", secret));
  r.Frame();
  // Typed keys are stored in `speechKeyFields` under "vendor.field" ids, not in the draft.
  EXPECT_EQ(sh->speechKeyFields["xfyun.app_id"].value, "app-7");
  EXPECT_EQ(sh->speechKeyFields["xfyun.api_secret"].value, secret);
  // A masked input shows no typed character; the App ID is not a secret.
  EXPECT_EQ(r.Find("iFlytek · App ID").value, "app-7");
  // The masked field shows something, but not the typed characters. No drawn text anywhere on the
  // page may contain the secret either.
  EXPECT_EQ(r.Find("iFlytek · API Secret").value.find(secret), std::string::npos);
  EXPECT_FALSE(r.Find("iFlytek · API Secret").value.empty());
  for (const std::string& t : r.Texts()) EXPECT_EQ(t.find(secret), std::string::npos) << t;
  EXPECT_EQ(r.Find("iFlytek · App ID").description, speech::catalog::LookupVendor("xfyun")->KeyURL);
  // The draft's voices still equal the committed ones after typing.
  EXPECT_EQ(sh->draft.TTSVoices, app->Settings().TTSVoices) << "keys never enter the draft";
}

TEST_F(VoiceTabTest, RegionIsWrittenOnlyWhenPicked) {
  Build(withSpeech("local", "minimax"));
  ui::Recorder r = Page();
  r.Frame();
  // "Domestic" is only the displayed default. Nothing is written and nothing is dirty until a
  // region is picked.
  EXPECT_EQ(Select(r, "MiniMax").value, "Domestic");
  EXPECT_TRUE(sh->draft.SpeechRegions.empty()) << "showing the default writes nothing";
  EXPECT_FALSE(sh->dirty());
  ASSERT_TRUE(r.Choose("MiniMax", "International"));
  r.Frame();
  EXPECT_EQ(sh->draft.SpeechRegions.at("minimax"), "intl");
  ASSERT_TRUE(r.Choose("MiniMax", "Domestic"));
  r.Frame();
  // Picking the default back stores "cn" explicitly instead of removing the entry.
  EXPECT_EQ(sh->draft.SpeechRegions.at("minimax"), "cn");

  // Cancel shows the draft's region again.
  Config committed = app->Settings();
  committed.SpeechRegions["minimax"] = "intl";
  app->CommitSettings({}, committed);
  // Discarding rebuilds the draft from the newly committed "intl", and the select follows it.
  sh->discardDraft();
  r.Frame();
  EXPECT_EQ(Select(r, "MiniMax").value, "International");
}

TEST_F(VoiceTabTest, TypedKeysMakeTheDraftDirtyAndSurviveDeselection) {
  Build(withSpeech("local", "minimax"));
  ui::Recorder r = Page();
  r.Frame();
  // The key is judged trimmed: three blanks trim to nothing and leave the draft clean.
  ASSERT_TRUE(r.Type("MiniMax · API Key", "   "));
  r.Frame();
  EXPECT_FALSE(sh->dirty()) << "blanks are not a key";
  ASSERT_TRUE(r.Type("MiniMax · API Key", " mm-key "));
  r.Frame();
  EXPECT_TRUE(sh->dirty());
  ASSERT_TRUE(r.Choose(S().VoiceTTSSource, "On this computer"));
  r.Frame();
  EXPECT_FALSE(r.Has("MiniMax · API Key"));
  // Switching the voice source away hides the block, but the field keeps its untrimmed text and
  // the draft stays dirty.
  EXPECT_TRUE(sh->dirty()) << "a hidden block keeps its key";
  ASSERT_TRUE(r.Choose(S().VoiceTTSSource, "MiniMax"));
  r.Frame();
  EXPECT_TRUE(r.Has("MiniMax · API Key"));
  EXPECT_EQ(sh->speechKeyFields.at("minimax.api_key").value, " mm-key ");

  // Save takes the trimmed key and empties the inputs.
  SpeechKeys saved;
  // The stub `apply` captures the keys and commits the configuration it gets, so the save has
  // somewhere to land.
  app->Preferences()->apply = [&](Config c, std::string, SpeechKeys keys) {
    saved = keys;
    app->CommitSettings({}, c);
    return FlagResult{};
  };
  // Saving clears the inputs at once and queues the apply as a job. No worker runs on this shell,
  // so the test takes the job itself; a falsy Error means it succeeded.
  sh->saveSettings();
  EXPECT_TRUE(sh->speechKeyFields.at("minimax.api_key").value.empty());
  std::optional<job> j = sh->jobs.TryRecv();
  ASSERT_TRUE(j);
  EXPECT_FALSE((*j)());
  EXPECT_EQ(saved, (SpeechKeys{{"minimax.api_key", "mm-key"}}));
}

TEST_F(VoiceTabTest, SignInFromTheAccountRow) {
  Build(withSpeech("quenlith", "local"));
  auto account = std::make_shared<FakeAccount>();
  app->SetAccount(account);
  // The flag starts true so the test can show that the account row's sign-in clears it.
  sh->login.connectOnSignIn = true;
  ui::Recorder r = Page();
  r.Frame();
  ASSERT_TRUE(r.Has(S().VoiceSignInNeeded));
  ASSERT_TRUE(r.Click(S().ModelAccountSignIn));
  EXPECT_TRUE(sh->login.loginOpen);
  EXPECT_EQ(sh->login.loginOwner, loginWindow);
  EXPECT_EQ(sh->login.loginNote, loginAboutConversation);
  EXPECT_FALSE(sh->login.connectOnSignIn) << "signing in here does not connect the AI service";

  AccountView v;
  v.State = "signed_in";
  // Once the account reads as signed in, the next frame swaps the sign-in note and button for the
  // account hint.
  account->Set(v);
  r.Frame();
  EXPECT_FALSE(r.Has(S().VoiceSignInNeeded));
  EXPECT_TRUE(r.Has(S().VoiceAccountHint));
  EXPECT_FALSE(r.Has(S().ModelAccountSignIn));
}

}  // namespace
}  // namespace qv::desktop
