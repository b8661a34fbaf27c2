/*
 * Tests for the settings bridge of the App and the free helpers declared beside it. Most cases
 * build an App through Bridge, which installs English texts and a settings record, then replace
 * single hooks in that record or on the App and check what the App answers, what it commits and
 * which committed-callbacks fire. A missing hook must give a fixed text that does not depend on
 * the window language, while catalog texts follow the window. The later cases drive the pure
 * helpers directly, and they drive the credential store through a vault and through failing
 * keyring items.
 */
#include "internal/desktop/app/preferences.h"

#include <gtest/gtest.h>

#include "internal/desktop/app/app.h"
#include "internal/i18n/messages.h"
#include "internal/settings/credentials.h"
#include "internal/settings/errors.h"
#include "internal/settings/vault.h"

namespace qv::desktop {
namespace {

using settings::Config;

// An App with English texts and a settings record over `cfg`.
struct Bridge {
  // Builds an App whose language is English. ConfigureSettings gets one "start notice" and a null
  // apply hook, so ApplySettings on a Bridge answers the not-configured text until a test sets
  // Preferences()->apply. The other record hooks also start empty and are filled in by each test.
  explicit Bridge(Config cfg = {}) {
    state = core::NewState();
    app = New(nullptr, state.get());
    // The localization record is shared, so a test can switch languages later through
    // localization->current.Set and the App sees the change on its next Messages() call.
    auto loc = std::make_shared<localization>();
    loc->current = i18n::NewCurrent("en");
    loc->locale = "en_US";
    app->localization = loc;
    app->ConfigureSettings({i18n::Phrase::Words("start notice")}, nullptr, std::move(cfg));
  }
  // Declared before app, so the App is destroyed first while the state it was given is still
  // alive.
  std::unique_ptr<core::State> state;
  std::unique_ptr<App> app;
};

// Counts the three committed-callbacks. lastDictation holds the old and new target language of the
// latest dictation callback.
struct Calls {
  int voice = 0, model = 0, dictation = 0;
  std::pair<std::string, std::string> lastDictation;
};

// The lambdas capture `calls` by reference, so the Calls object must outlive every commit the App
// makes after this call.
void watch(App& app, Calls& calls) {
  app.voiceCommitted = [&](const Config&, const Config&) { calls.voice++; };
  app.modelCommitted = [&](const Config&, const Config&) { calls.model++; };
  app.dictationCommitted = [&](const Config& a, const Config& b) {
    calls.dictation++;
    calls.lastDictation = {a.DictationTargetLanguage, b.DictationTargetLanguage};
  };
}

TEST(PreferencesBridge, BeforeConfigureSettingsEverythingIsZeroOrNotWired) {
  auto state = core::NewState();
  auto app = New(nullptr, state.get());
  // With no settings record, Settings() answers a default Config. TelemetryEnabled is true because
  // TelemetryOff defaults to false.
  EXPECT_EQ(app->Settings(), Config{});
  EXPECT_TRUE(app->TelemetryEnabled());
  FlagResult r = app->ApplySettings(Config{}, "k", {});
  EXPECT_FALSE(r.Value);
  EXPECT_EQ(r.Err.Text(), "settings persistence is not configured");
  EXPECT_EQ(app->MemoryFolder().error().Text(), "记忆目录尚未配置");
  // PreviewVoice has no preview hook yet, so it answers its fixed text rather than trying any
  // service.
  EXPECT_EQ(app->PreviewVoice(Background(), Config{}, "v", "en", {}).Text(), "试听尚未装配");
  // Without localization the App speaks Chinese.
  FlagResult reload = app->ReloadCredentials();
  EXPECT_FALSE(reload.Value);
  EXPECT_EQ(reload.Err.Text(), std::string(i18n::Zh().Settings.WindowReloadNotReady));
}

TEST(PreferencesBridge, NoticesAreSaidInTheLanguageOfTheWindowThatShowsThem) {
  // Made while the program spoke English, shown by a window that now speaks Chinese.
  Bridge b;
  using M = const i18n::Messages&;
  // The Phrase holds a function of the catalog rather than a finished string, so its text is
  // worked out only when Notices is asked, in whatever catalog the caller passes.
  b.app->CommitSettings({i18n::Phrase([](M m) { return m.Notice.PlanTTSLocalMissing; }),
                         i18n::Phrase::Words("a cause in its own words")},
                        b.app->Settings());
  // The echo notice is listed before the configuration notices in both expectations below.
  b.app->SetEchoStatus(false);
  EXPECT_EQ(b.app->Notices(i18n::En()),
            (std::vector<std::string>{std::string(i18n::En().Speech.EchoOff),
                                      "The on-device speech model is not downloaded.",
                                      "a cause in its own words"}));
  b.app->localization->current.Set("zh");
  // Messages() now gives the Chinese catalog after the Set above. The notice made earlier is
  // redrawn in Chinese, while the Words phrase keeps its own text.
  EXPECT_EQ(b.app->Notices(b.app->Messages()),
            (std::vector<std::string>{std::string(i18n::Zh().Speech.EchoOff),
                                      std::string(i18n::Zh().Notice.PlanTTSLocalMissing),
                                      "a cause in its own words"}));
}

TEST(PreferencesBridge, ConfigureSettingsSetsTheMirrorsAndNotices) {
  Config cfg;
  cfg.TelemetryOff = true;
  cfg.DictationHistoryKeep = "1w";
  Bridge b(cfg);
  // ConfigureSettings copies TelemetryOff into the telemetry mirror at once, so a report sent
  // before any later commit already sees it.
  EXPECT_FALSE(b.app->TelemetryEnabled()) << "the first report already sees the gate";
  EXPECT_EQ(b.app->HistoryKeep(), "1w");
  std::vector<std::string> notices = b.app->Notices(i18n::En());
  ASSERT_FALSE(notices.empty());
  // The notices given to ConfigureSettings are listed after any status notices, so the start
  // notice is the last entry.
  EXPECT_EQ(notices.back(), "start notice");
}

TEST(PreferencesBridge, MissingHooksAnswerTheSameFixedTextInEveryLanguage) {
  // What an English and a Chinese window show: the bridge's own texts are fixed and read the
  // same in both; only the catalog's texts follow the window.
  Bridge b;
  struct Case {
    const char* name;
    std::function<Error()> call;
    std::string en, zh;
  };
  // Each case pairs an App operation with its expected English and Chinese texts. The first eight
  // use the bridge's own fixed strings, which are equal in both columns. The last two come from
  // the catalog and differ between languages.
  std::vector<Case> cases = {
      {"appearance", [&] { return b.app->SetAppearance("dark"); }, "外观设置尚未装配",
       "外观设置尚未装配"},
      {"accent", [&] { return b.app->SetAccent("teal"); }, "accent write is not wired",
       "accent write is not wired"},
      {"tips", [&] { return b.app->SetTipsSeen(true); }, "tips write is not wired",
       "tips write is not wired"},
      {"history", [&] { return b.app->SetHistoryKeep("1w"); }, "听写历史设置尚未装配",
       "听写历史设置尚未装配"},
      {"audio cap", [&] { return b.app->SetAudioCap("5g"); }, "录音上限设置尚未装配",
       "录音上限设置尚未装配"},
      {"preview", [&] { return b.app->PreviewVoice(Background(), Config{}, "v", "en", {}); },
       "试听尚未装配", "试听尚未装配"},
      {"memory folder", [&] { return b.app->MemoryFolder().error(); }, "记忆目录尚未配置",
       "记忆目录尚未配置"},
      {"whole save", [&] { return b.app->ApplySettings(Config{}, "", {}).Err; },
       "settings persistence is not configured", "settings persistence is not configured"},
      // The catalog's texts.
      {"language", [&] { return b.app->SetLanguage("zh"); },
       std::string(i18n::En().Settings.LanguageNotWired),
       std::string(i18n::Zh().Settings.LanguageNotWired)},
      {"target", [&] { return b.app->SetDictationTargetLanguage("ja"); },
       std::string(i18n::En().VoiceStrip.TargetSaveFailed),
       std::string(i18n::Zh().VoiceStrip.TargetSaveFailed)},
  };
  // The language is switched on the same App, so a case that changed anything would also show up
  // in the second pass.
  for (const char* lang : {"en", "zh"}) {
    b.app->localization->current.Set(lang);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + lang);
      Error err = c.call();
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), std::string(lang) == "en" ? c.en : c.zh);
      // A call that fails through a missing hook must leave the committed configuration at its
      // default.
      EXPECT_EQ(b.app->Settings(), Config{}) << "nothing changed";
    }
  }
}

TEST(PreferencesBridge, AFailedHookLeavesTheCommittedConfigurationUntouched) {
  Config cfg;
  cfg.Appearance = "light";
  cfg.Accent = "blue";
  cfg.DictationHistoryKeep = "forever";
  cfg.DictationAudioCap = "1g";
  cfg.Language = "en";
  cfg.DictationTargetLanguage = "fr";
  Bridge b(cfg);
  preferences* p = b.app->Preferences();
  // boom is captured by reference in the hooks below, so it must stay alive as long as they might
  // be called.
  Error boom = qv::New("disk full");
  p->appearance = [&](std::string) { return boom; };
  p->accent = [&](std::string) { return boom; };
  p->historyKeep = [&](std::string) { return boom; };
  p->audioCap = [&](std::string) { return boom; };
  p->tipsSeen = [&](bool) { return boom; };
  p->dictationTarget = [&](std::string) { return boom; };
  // The language write hook sits on the localization record, not on the settings record.
  b.app->localization->write = [&](std::string) { return boom; };
  Calls calls;
  watch(*b.app, calls);

  EXPECT_EQ(b.app->SetAppearance("dark").Text(), "disk full") << "a hook's own error passes";
  EXPECT_EQ(b.app->SetAccent("teal").Text(), "disk full");
  EXPECT_EQ(b.app->SetHistoryKeep("1w").Text(), "disk full");
  EXPECT_EQ(b.app->SetAudioCap("5g").Text(), "disk full");
  EXPECT_EQ(b.app->SetTipsSeen(true).Text(), "disk full");
  // SetLanguage and SetDictationTargetLanguage replace the hook's error with a catalog text, while
  // the five setters above pass the hook's text through unchanged.
  EXPECT_EQ(b.app->SetLanguage("zh").Text(), i18n::En().Settings.LanguageWriteFailed);
  EXPECT_EQ(b.app->SetDictationTargetLanguage("ja").Text(), i18n::En().VoiceStrip.TargetSaveFailed)
      << "the strip never shows the hook's own text";
  // A failed hook commits nothing. The configuration, the history-keep mirror and the window
  // language all keep their earlier values.
  EXPECT_EQ(b.app->Settings(), cfg);
  EXPECT_EQ(b.app->HistoryKeep(), "forever");
  EXPECT_EQ(b.app->Messages().Settings.Title, i18n::En().Settings.Title);
  // A failed target write fires no dictation callback.
  EXPECT_EQ(calls.dictation, 0);
}

TEST(PreferencesBridge, SuccessfulSettersCommitTheirField) {
  Bridge b;
  preferences* p = b.app->Preferences();
  std::vector<std::string> written;
  // Records every string value the hooks receive. tipsSeen takes a bool and is left out. audioCap
  // is not set, so SetAudioCap is not called here.
  auto rec = [&](std::string v) {
    written.push_back(v);
    return Error();
  };
  p->appearance = rec;
  p->accent = rec;
  p->historyKeep = rec;
  p->tipsSeen = [&](bool) { return Error(); };
  b.app->localization->write = rec;
  ASSERT_FALSE(b.app->SetAppearance("dark"));
  ASSERT_FALSE(b.app->SetAccent("teal"));
  ASSERT_FALSE(b.app->SetHistoryKeep("24h"));
  ASSERT_FALSE(b.app->SetTipsSeen(true));
  ASSERT_FALSE(b.app->SetLanguage("zh"));
  Config c = b.app->Settings();
  EXPECT_EQ(c.Appearance, "dark");
  EXPECT_EQ(c.Accent, "teal");
  EXPECT_EQ(c.DictationHistoryKeep, "24h");
  EXPECT_TRUE(c.GuideTipsSeen);
  EXPECT_EQ(c.Language, "zh");
  EXPECT_EQ(b.app->HistoryKeep(), "24h");
  // A successful SetLanguage switches the catalog that Messages() returns, as well as committing
  // the field.
  EXPECT_EQ(b.app->Messages().Settings.Title, i18n::Zh().Settings.Title)
      << "the following frames draw in the chosen language";
  // The order shows each setter calls its hook once, in call order, with the value as passed.
  EXPECT_EQ(written, (std::vector<std::string>{"dark", "teal", "24h", "zh"}));
}

TEST(PreferencesBridge, AudioCapBytesAndTheCommittedText) {
  struct Case {
    const char* value;
    int64_t bytes;
  };
  // The values are binary multiples. "500m" is 500 × 1048576 = 524288000 and "5g" is 5 ×
  // 1073741824 = 5368709120. "none" means no cap (0). The empty string and the unknown suffix "2t"
  // both fall back to 1 GiB. " 5g " shows that the value is trimmed before it is parsed.
  for (const Case& c : std::vector<Case>{{"500m", 524288000},
                                         {"5g", 5368709120},
                                         {"none", 0},
                                         {"", 1073741824},
                                         {" 5g ", 5368709120},
                                         {"2t", 1073741824}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(audioCapBytes(c.value), c.bytes);
  }
  Bridge b;
  std::string got;
  b.app->Preferences()->audioCap = [&](std::string v) {
    got = v;
    return Error();
  };
  // The trimming applies only to the byte count. The hook and the committed field both receive the
  // untrimmed text.
  ASSERT_FALSE(b.app->SetAudioCap(" 5g "));
  EXPECT_EQ(got, " 5g ");
  EXPECT_EQ(b.app->Settings().DictationAudioCap, " 5g ") << "the committed text is kept as passed";
}

TEST(PreferencesBridge, DictationTargetLanguage) {
  Bridge b;
  std::vector<std::string> stored;
  b.app->Preferences()->dictationTarget = [&](std::string id) {
    stored.push_back(id);
    return Error();
  };
  Calls calls;
  watch(*b.app, calls);
  struct Step {
    const char* value;
    const char* stored;
    uint64_t revision;
    int callbacks;
  };
  // Each step checks the stored value, the revision and the callback count. Every successful call
  // raises the revision by one, even when nothing changed. A callback fires only when the stored
  // value changes: "ja" to "ja" fires none, and "" to "" (klingon, then zh-hans) fires none
  // either. Ids are compared exactly, so "zh-hans" is unknown while "zh-Hant" is accepted.
  std::vector<Step> steps = {
      {"  ja ", "ja", 1, 1},  // trimmed; a change calls back
      {"ja", "ja", 2, 1},     // the same target bumps the revision, no callback
      {"klingon", "", 3, 2},  // outside the list: no translation
      {"zh-hans", "", 4, 2},  // ids are compared exactly
      {"zh-Hant", "zh-Hant", 5, 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.value);
    ASSERT_FALSE(b.app->SetDictationTargetLanguage(s.value));
    EXPECT_EQ(stored.back(), s.stored);
    EXPECT_EQ(b.app->Settings().DictationTargetLanguage, s.stored);
    EXPECT_EQ(b.app->Settings().DictationPreferenceRevision, s.revision);
    EXPECT_EQ(calls.dictation, s.callbacks);
  }
  // The last change went from the empty target (left by the rejected ids) to "zh-Hant".
  EXPECT_EQ(calls.lastDictation, (std::pair<std::string, std::string>{"", "zh-Hant"}));
  // A target change reaches only the dictation callback, never the voice or model ones.
  EXPECT_EQ(calls.voice + calls.model, 0);
}

TEST(PreferencesBridge, CommitSettingsRevisionRules) {
  struct Case {
    const char* name;
    bool targetHook;        // the immediate setter owns the target and consent
    bool consentEdited;     // the submitted configuration carries a consent edit
    uint64_t editRevision;  // the revision the edit was made against
    bool submittedEnhance;  // its consent
    std::string submittedTarget;
    bool wantEnhance;
    std::string wantTarget;
    uint64_t wantRevision;
  };
  // The committed configuration: target "fr", consent off, revision 4.
  std::vector<Case> cases = {
      {"consent edit at the current revision wins", true, true, 4, true, "de", true, "fr", 5},
      {"consent edit against an older revision loses", true, true, 3, true, "de", false, "fr", 4},
      {"no edit keeps the committed consent", true, false, 4, true, "de", false, "fr", 4},
      {"without the hook the submitted values stand", false, false, 0, true, "de", true, "de", 5},
      {"nothing changed keeps the revision", false, false, 9, false, "fr", false, "fr", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config committed;
    committed.DictationTargetLanguage = "fr";
    committed.DictationPreferenceRevision = 4;
    Bridge b(committed);
    // The hook is only installed, never called here. Its presence alone decides which rules
    // CommitSettings applies.
    if (c.targetHook) b.app->Preferences()->dictationTarget = [](std::string) { return Error(); };
    Config next = committed;
    next.DictationConsentEdited = c.consentEdited;
    next.DictationPreferenceRevision = c.editRevision;
    next.DictationCloudEnhance = c.submittedEnhance;
    next.DictationTargetLanguage = c.submittedTarget;
    // Set in every case to check that the telemetry mirror follows each commit.
    next.TelemetryOff = true;
    b.app->CommitSettings({i18n::Phrase::Words("n1"), i18n::Phrase::Words("n2")}, next);
    Config got = b.app->Settings();
    EXPECT_EQ(got.DictationCloudEnhance, c.wantEnhance);
    EXPECT_EQ(got.DictationTargetLanguage, c.wantTarget);
    EXPECT_EQ(got.DictationPreferenceRevision, c.wantRevision);
    // The consent-edit mark never survives a commit.
    EXPECT_FALSE(got.DictationConsentEdited);
    EXPECT_FALSE(b.app->TelemetryEnabled());
    std::vector<std::string> notices = b.app->Notices(i18n::En());
    ASSERT_GE(notices.size(), 2u);
    // The commit's notices end the notice list in the order they were given.
    EXPECT_EQ(notices[notices.size() - 2], "n1");
    EXPECT_EQ(notices.back(), "n2");
  }
}

TEST(PreferencesBridge, CommitSettingsCallsBackForVoiceAndModelChanges) {
  Config base;
  base.Provider = "openai";
  base.Model = "gpt";
  base.TTSProvider = "minimax";
  base.TTSVoices = {{"minimax", {"zh1", "en1"}}, {"doubao", {"d1", ""}}};
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    int voice, model;
  };
  // Changes to the chosen provider's voices, or a switch of provider, fire the voice callback.
  // Voice edits of a provider that is not chosen fire nothing. The conversation model, the auth
  // mode and the endpoint fire the model callback. The persona fires neither.
  std::vector<Case> cases = {
      {"conversation model only", [](Config& c) { c.ConversationModel = "mini"; }, 0, 1},
      {"auth", [](Config& c) { c.Auth = "oauth"; }, 0, 1},
      {"voices of another provider",
       [](Config& c) {
         c.TTSVoices["doubao"] = {"d2", ""};
       },
       0, 0},
      {"English voice of the chosen provider", [](Config& c) { c.TTSVoices["minimax"].En = "en2"; },
       1, 0},
      {"provider switch to one with other voices", [](Config& c) { c.TTSProvider = "doubao"; }, 1,
       0},
      {"both",
       [](Config& c) {
         c.TTSVoices["minimax"].Zh = "z";
         c.Endpoint = "https://x";
       },
       1, 1},
      {"persona only", [](Config& c) { c.Persona = "kind"; }, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bridge b(base);
    Calls calls;
    watch(*b.app, calls);
    Config next = base;
    c.change(next);
    b.app->CommitSettings({}, next);
    EXPECT_EQ(calls.voice, c.voice);
    EXPECT_EQ(calls.model, c.model);
    EXPECT_EQ(calls.dictation, 0) << "only the immediate setter reports the dictation target";
  }
}

// Only LaunchAtLoginOff, HideDockIcon and LaunchAtLoginAttempted are taken from the persisted
// configuration. The other fields, such as Model here, keep their committed values.
TEST(PreferencesBridge, CommitStartupPreferencesCopiesOnlyItsThreeKeys) {
  Bridge b;
  Config persisted;
  persisted.LaunchAtLoginOff = true;
  persisted.HideDockIcon = true;
  persisted.LaunchAtLoginAttempted = true;
  persisted.Model = "other";
  b.app->CommitStartupPreferences(persisted);
  Config got = b.app->Settings();
  EXPECT_TRUE(got.LaunchAtLoginOff && got.HideDockIcon && got.LaunchAtLoginAttempted);
  EXPECT_EQ(got.Model, "");
}

TEST(PreferencesBridge, ApplySettingsWithholdsTypedSecrets) {
  struct Case {
    const char* name;
    std::string errText;
    std::string modelKey;
    SpeechKeys speech;
    bool withheld;
  };
  // A typed secret is matched as a substring of the error text, and it is trimmed first, so "
  // sk-9\n" still matches "bad key sk-9". Empty or blank secrets are skipped. Otherwise a single
  // space secret would match "a  b", and an empty one would match any text.
  std::vector<Case> cases = {
      {"model key in the text", "probe failed: sk-live-123 rejected", "sk-live-123", {}, true},
      {"trimmed model key in the text", "bad key sk-9", "  sk-9\n", {}, true},
      {"speech key in the text", "doubao said abc-key", "", {{"doubao.api_key", "abc-key"}}, true},
      {"no secret in the text", "network down", "sk-1", {{"doubao.api_key", "zz"}}, false},
      {"empty secrets never match", "anything", "", {{"doubao.api_key", ""}}, false},
      {"blank secrets never match", "a  b", "  ", {{"x.y", " "}}, false},
  };
  for (const Case& c : cases) {
    for (const char* lang : {"en", "zh"}) {
      SCOPED_TRACE(std::string(c.name) + " " + lang);
      Bridge b;
      b.app->localization->current.Set(lang);
      // The hook fails while still asking for a restart. ApplySettings must keep that flag whether
      // or not the text is withheld.
      b.app->Preferences()->apply = [&](Config, std::string, SpeechKeys) {
        return FlagResult{true, qv::New(c.errText)};
      };
      FlagResult r = b.app->ApplySettings(Config{}, c.modelKey, c.speech);
      EXPECT_TRUE(r.Value) << "the restart flag is returned in both cases";
      EXPECT_EQ(r.Err.Text(),
                c.withheld ? "设置保存失败；详细原因已省略，因为它包含凭据" : c.errText);
    }
  }
  Bridge ok;
  SpeechKeys seen;
  ok.app->Preferences()->apply = [&](Config, std::string, SpeechKeys k) {
    seen = k;
    // A null Error means success, so r.Err below tests false.
    return FlagResult{false, nullptr};
  };
  FlagResult r = ok.app->ApplySettings(Config{}, "sk", {{"a.b", "c"}});
  EXPECT_FALSE(r.Err);
  // The speech keys reach the apply hook unchanged.
  EXPECT_EQ(seen, (SpeechKeys{{"a.b", "c"}}));
}

TEST(PreferencesBridge, SameSettingsComparesWhatASaveChanges) {
  Config a;
  a.TTSVoices = {{"minimax", {"z", "e"}}};
  a.SensitivePaths = {"/a", "/b"};
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    bool same;
  };
  // The two marks and the revision are ignored by the comparison. Every voice, region, path and
  // the rest counts. Path lists are compared in order, so the same paths in a different order
  // differ.
  std::vector<Case> cases = {
      {"identical", [](Config&) {}, true},
      {"login attempt mark", [](Config& c) { c.LaunchAtLoginAttempted = true; }, true},
      {"consent edit mark", [](Config& c) { c.DictationConsentEdited = true; }, true},
      {"revision", [](Config& c) { c.DictationPreferenceRevision = 7; }, true},
      {"voice of a provider", [](Config& c) { c.TTSVoices["minimax"].En = "x"; }, false},
      {"extra voice entry", [](Config& c) { c.TTSVoices["doubao"] = {}; }, false},
      {"region", [](Config& c) { c.SpeechRegions["doubao"] = "intl"; }, false},
      {"path order",
       [](Config& c) {
         c.SensitivePaths = {"/b", "/a"};
       },
       false},
      {"hotwords", [](Config& c) { c.ASRHotwords = {"x"}; }, false},
      {"currency", [](Config& c) { c.UsageCurrency = "usd"; }, false},
      {"max tasks", [](Config& c) { c.MaxTasks = 3; }, false},
      {"tips", [](Config& c) { c.GuideTipsSeen = true; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config b = a;
    c.change(b);
    EXPECT_EQ(sameSettings(a, b), c.same);
    // Checked in both directions, so the comparison must be symmetric.
    EXPECT_EQ(sameSettings(b, a), c.same);
  }
}

TEST(PreferencesBridge, SpeechKeyVendors) {
  struct Case {
    const char* asr;
    const char* tts;
    std::vector<std::string> want;
  };
  // When the recogniser and the voice service need the same vendor, it appears once. "local", an
  // empty id and unknown services add nothing.
  std::vector<Case> cases = {
      {"local", "local", {}},
      {"doubao", "doubao", {"doubao"}},
      {"deepgram", "minimax", {"deepgram", "minimax"}},
      {"quenlith", "quenlith", {}},
      {"", "unknown-service", {}},
      {"local", "elevenlabs", {"elevenlabs"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.asr) + "/" + c.tts);
    EXPECT_EQ(speechKeyVendors(c.asr, c.tts), c.want);
  }
}

TEST(PreferencesBridge, CredentialProblemText) {
  const i18n::Messages& en = i18n::En();
  EXPECT_EQ(CredentialProblemText(nullptr, en), "");
  // A sign-in refusal is found through the wrap with "load" and is answered with the catalog text
  // of the given language.
  EXPECT_EQ(CredentialProblemText(Wrap(Error(settings::ErrSubscriptionAuth), "load"), en),
            en.Settings.SubscriptionAuthUnsupported);
  EXPECT_EQ(CredentialProblemText(qv::New("keychain locked"), en), "keychain locked");
}

// A keyring item that answers `err` to every call; with `readable`, a read finds nothing instead.
class refusingItem final : public settings::KeyStore {
 public:
  // With readable set, Get answers ErrKeyNotFound, so a Load finds nothing to read and a later
  // Save reaches Set, which fails with err.
  explicit refusingItem(Error err, bool readable = false)
      : err_(std::move(err)), readable_(readable) {}
  Result<std::string> Get() override {
    if (readable_) return settings::ErrKeyNotFound;
    return err_;
  }
  Error Set(const std::string&) override { return err_; }
  Error Delete() override { return err_; }

 private:
  Error err_;
  bool readable_;
};

TEST(PreferencesBridge, CredentialProblemsAreTheStoresFixedTextsInEveryLanguage) {
  using Op = settings::KeyringError::Op;
  const std::string unread = "凭据读取失败，请在设置中重新读取密钥环";
  struct Case {
    std::string name;
    std::function<Error()> problem;  // what the credential store reports
    std::string want;                // in an English and in a Chinese window alike
  };
  // The keys as the program loads them: the vault's credentials entry over one keyring item.
  auto throughTheVault = [](std::function<std::unique_ptr<settings::KeyStore>()> item) {
    return [item] {
      auto vault = settings::NewVault([item](const std::string&) { return item(); }, {});
      (void)vault->Load();  // as start-up does
      settings::CredentialStore store(vault->Blob("credentials"));
      return store.Load().Problem;
    };
  };
  auto refusing = [](Error err) { return [err] { return std::make_unique<refusingItem>(err); }; };
  auto holding = [](std::string text) {
    return [text] {
      std::unique_ptr<settings::KeyStore> item = settings::NewMemoryKeyStore();
      (void)item->Set(text);
      return item;
    };
  };
  // Every keyring refusal and the newer vault version give the same unread text. A credentials
  // document of an unknown version gives a different text. The last three cases take Save's error
  // instead of Load's Problem.
  const std::vector<Case> cases = {
      {"the service refuses the read",
       throughTheVault(
           refusing(settings::keychainError(Op::Read, settings::keyringStatusNoService))),
       unread},
      {"locked",
       throughTheVault(refusing(settings::keychainError(Op::Read, settings::keyringStatusLocked))),
       unread},
      {"no keyring set up", throughTheVault(refusing(qv::New(settings::errUnavailableText))),
       unread},
      {"a vault of a newer version", throughTheVault(holding(R"({"version":4,"blobs":{}})")),
       unread},
      {"a credentials document this version cannot read",
       throughTheVault(holding(R"({"version":3,"blobs":{"credentials":"{\"version\":7}"}})")),
       "密钥环凭据格式无效或版本不支持，原数据未修改"},
      {"a save over keys that were never read",
       [] {
         settings::CredentialStore store(std::make_shared<refusingItem>(qv::New("refused")));
         (void)store.Load();
         // The earlier Load failed, so the store refuses to overwrite credentials it never read.
         return store.Save({"svc", "sk-1", {}});
       },
       "请先重新读取密钥环，不能覆盖尚未读取的凭据"},
      {"a save the store kept pending",
       [] {
         settings::CredentialStore store(std::make_shared<refusingItem>(
             settings::keychainError(Op::Store, settings::keyringStatusDenied), true));
         (void)store.Load();
         // Load found no key, so Save reaches the denied store call. The key is then kept only for
         // this run.
         return store.Save({"svc", "sk-1", {}});
       },
       "凭据未能保存到密钥环"},
      {"a model key without its service",
       [] {
         settings::CredentialStore store(settings::NewMemoryKeyStore());
         (void)store.Load();
         // A model key with an empty service name is refused.
         return store.Save({"", "sk-1", {}});
       },
       "凭据未保存"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error problem = c.problem();
    ASSERT_TRUE(problem);
    EXPECT_EQ(CredentialProblemText(problem, i18n::En()), c.want);
    // The same text in both catalogs: these are the store's fixed texts, passed through as they
    // are.
    EXPECT_EQ(CredentialProblemText(problem, i18n::Zh()), c.want);
  }
}

TEST(PreferencesBridge, JobErrorsReachTheErrorLineAsTheHooksGaveThem) {
  // A reload or a save answers its hook's error as it came, a credential problem included,
  // whatever the window's language.
  const Error unread = WrapText(Error(settings::ErrCredentialsUnread).Text(),
                                {Error(settings::ErrCredentialsUnread), qv::New("no service")});
  struct Case {
    Error err;
    std::string want;
  };
  const std::vector<Case> cases = {
      {unread, "凭据读取失败，请在设置中重新读取密钥环"},
      {settings::ErrCredentialsMalformed, "密钥环凭据格式无效或版本不支持，原数据未修改"},
      {qv::New("runtime: the new model did not start"), "runtime: the new model did not start"},
  };
  for (const Case& c : cases) {
    for (const char* lang : {"en", "zh"}) {
      SCOPED_TRACE(std::string(lang) + ": " + c.want);
      Bridge b;
      b.app->localization->current.Set(lang);
      // The reload hook's restart flag and error must come back unchanged, whatever the window
      // language.
      b.app->SetCredentialReload([err = c.err] { return FlagResult{true, err}; });
      FlagResult reload = b.app->ReloadCredentials();
      EXPECT_TRUE(reload.Value);
      EXPECT_EQ(reload.Err.Text(), c.want);
      b.app->Preferences()->apply = [err = c.err](Config, std::string, SpeechKeys) {
        return FlagResult{false, err};
      };
      FlagResult save = b.app->ApplySettings(Config{}, "", {});
      EXPECT_EQ(save.Err.Text(), c.want);
      // Is shows the save answers the hook's error itself, so callers can still match the
      // sentinel, not just a copy of its text.
      EXPECT_TRUE(Is(save.Err, c.err));
    }
  }
}

TEST(PreferencesBridge, HooksUnderTheirLocks) {
  Bridge b;
  b.app->SetCredentialStatus("locked", true);
  // The status pair set here is read back unchanged.
  EXPECT_EQ(b.app->CredentialStatus(), (CredentialStatus{"locked", true}));
  b.app->SetVoiceKeyStatus("fill in");
  EXPECT_EQ(b.app->VoiceKeyStatus(), "fill in");
  b.app->SetCredentialReload([] { return FlagResult{true, nullptr}; });
  EXPECT_TRUE(b.app->ReloadCredentials().Value);
  std::string voice;
  b.app->SetVoicePreview([&](const Context&, Config, std::string v, std::string, SpeechKeys) {
    voice = v;
    return Error();
  });
  EXPECT_FALSE(b.app->PreviewVoice(Background(), Config{}, "alloy", "en", {}));
  EXPECT_EQ(voice, "alloy");
  GuideDeps g;
  g.LLMKeySet = [] { return true; };
  b.app->SetGuide(g);
  ASSERT_TRUE(b.app->Guide().LLMKeySet);
  EXPECT_TRUE(b.app->Guide().LLMKeySet());
  // Passing null hooks to SetMemory clears them, and MemoryFolder falls back to its fixed text.
  b.app->SetMemory([] { return MemoryView(); }, [] { return Result<std::string>("/m"); }, nullptr);
  EXPECT_EQ(*b.app->MemoryFolder(), "/m");
  b.app->SetMemory(nullptr, nullptr, nullptr);
  EXPECT_EQ(b.app->MemoryFolder().error().Text(), "记忆目录尚未配置");
}

}  // namespace
}  // namespace qv::desktop
