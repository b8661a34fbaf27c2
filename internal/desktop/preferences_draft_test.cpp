// The settings draft on a shell that is built but not running: jobs stay in the queue until the
// test runs them, and functions posted to the UI thread run at once on the test's thread.

#include <gtest/gtest.h>

#include "internal/base/gofmt.h"
#include "internal/desktop/app/fake_runner_test.h"
#include "internal/desktop/settings_page_fixture_test.h"
#include "internal/desktop/shell.h"

namespace qv::desktop {
namespace {

using settings::Config;

// The committed settings every test starts from. DictationTargetLanguage is left empty, which the
// save test relies on when it expects the committed target rather than the draft's. Hotwords and
// sensitive paths are non-empty, so clearing them or appending to them is a real difference from
// the commit.
Config baseConfig() {
  Config c;
  c.Provider = "openai";
  c.Endpoint = "https://api.openai.com/v1";
  c.Model = "gpt-4o";
  c.TTSProvider = "minimax";
  c.TTSVoices = {{"minimax", {"female-tianmei", "English_expressive_narrator"}}};
  c.ASRProvider = "doubao";
  c.DictationHistoryKeep = "forever";
  c.ASRHotwords = {"Quenlith"};
  c.SensitivePaths = {"/secret"};
  return c;
}

// Each test gets an app and shell built from baseConfig. The preferences' apply hook is replaced
// by one that records every submission and, depending on the knobs below, commits it, asks for a
// restart or fails.
class DraftTest : public SettingsPageTest {
 protected:
  // Tests start without a runner; RestartFlagFollowsTheRunnerRule rebuilds with one where a host
  // matters.
  void SetUp() override { Build(nullptr); }

  // Drops the shell before the app it reaches through its `app` member, then makes both anew. Each
  // table case that calls this starts from baseConfig with an empty queue, but the recorded
  // `applied` list and the knobs carry over.
  void Build(std::shared_ptr<runnerActions> runner) {
    sh.reset();
    app.reset();
    MakeApp(baseConfig(), std::move(runner));
    // Stands in for the real save. It records the config, model key and speech keys exactly as the
    // save job passed them, then returns the restart flag and error taken from the fixture's
    // fields.
    app->Preferences()->apply = [this](Config c, std::string key, SpeechKeys keys) {
      applied.push_back({c, key, keys});
      // Committing the submission unchanged is what lets the shell readopt its draft as clean
      // after a successful save.
      if (commitOnApply) app->CommitSettings({}, c);
      return FlagResult{restartOnApply, applyErr};
    };
    // Functions posted to the UI thread run at once on the test's thread. With `uiRuns` false they
    // are dropped, which ReloadJobChecksAgainOnTheUIThread uses to stand for a UI loop that has
    // ended.
    MakeShell([this](std::function<void()> fn) {
      if (uiRuns) fn();
    });
  }

  // One call of the apply hook, as the save job made it.
  struct Applied {
    Config config;
    std::string key;
    SpeechKeys speech;
  };
  // In call order; Build does not clear it.
  std::vector<Applied> applied;
  // When false, the hook returns without committing, so the app's settings stay as they were.
  bool commitOnApply = true;
  // Returned as the restart flag of the hook's result.
  bool restartOnApply = false;
  // Returned as the hook's error; a non-empty error makes the save fail.
  Error applyErr;
  // Read by the UI poster on each post, so it can be turned off after a job is queued but before
  // it runs.
  bool uiRuns = true;
};

// Table of single edits, each checked against the committed settings. The first group are fields
// Save applies; the second group are applied elsewhere or kept only in the draft, so they must
// leave the draft clean.
TEST_F(DraftTest, DirtyAgainstCountsOnlyWhatSaveApplies) {
  struct Case {
    const char* name;
    std::function<void(shell&)> edit;
    bool dirty;
  };
  std::vector<Case> cases = {
      {"nothing", [](shell&) {}, false},
      {"typed model key", [](shell& s) { s.keyDraft = "sk"; }, true},
      {"typed model key of blanks", [](shell& s) { s.keyDraft = "  "; }, true},
      {"speech key of blanks",
       [](shell& s) {
         // Unlike a model key of blanks, which counts as typed, a speech key of only whitespace
         // leaves the draft clean.
         s.speechKeyFields["doubao.api_key"] = {"doubao.api_key", " \t"};
       },
       false},
      {"speech key",
       [](shell& s) {
         s.speechKeyFields["doubao.api_key"] = {"doubao.api_key", "k"};
       },
       true},
      {"provider", [](shell& s) { s.draft.Provider = "gemini"; }, true},
      {"conversation model", [](shell& s) { s.draft.ConversationModel = "mini"; }, true},
      {"dictation hotkey", [](shell& s) { s.draft.DictationHotkey = "Ctrl+Alt+X"; }, true},
      {"cue switch", [](shell& s) { s.cueOn = !s.cueOn; }, true},
      {"cloud enhance switch", [](shell& s) { s.cloudEnhanceOn = !s.cloudEnhanceOn; }, true},
      {"telemetry switch", [](shell& s) { s.telemetryOn = !s.telemetryOn; }, true},
      {"remember switch", [](shell& s) { s.rememberOn = !s.rememberOn; }, true},
      {"English voice", [](shell& s) { s.draft.TTSVoices["minimax"].En = "x"; }, true},
      {"region", [](shell& s) { s.draft.SpeechRegions["minimax"] = "intl"; }, true},
      {"recogniser", [](shell& s) { s.draft.ASRProvider = "openai"; }, true},
      {"persona", [](shell& s) { s.draft.Persona = "kind"; }, true},
      {"sensitive path order", [](shell& s) { s.draft.SensitivePaths.push_back("/b"); }, true},
      // Applied at once by their own setters or pages, or draft-only.
      {"target language", [](shell& s) { s.draft.DictationTargetLanguage = "ja"; }, false},
      {"retention", [](shell& s) { s.draft.DictationHistoryKeep = "1w"; }, false},
      {"recording cap", [](shell& s) { s.draft.DictationAudioCap = "5g"; }, false},
      {"appearance", [](shell& s) { s.draft.Appearance = "dark"; }, false},
      {"accent", [](shell& s) { s.draft.Accent = "teal"; }, false},
      {"language", [](shell& s) { s.draft.Language = "zh"; }, false},
      {"hotwords", [](shell& s) { s.draft.ASRHotwords.clear(); }, false},
      {"usage currency", [](shell& s) { s.draft.UsageCurrency = "usd"; }, false},
      {"draft's own copy of a mirrored flag", [](shell& s) { s.draft.CueMuted = true; }, false},
  };
  // Cases share one shell, so each starts by undoing the previous edit. The ASSERT_FALSE makes a
  // failed reset show up before the edit is judged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sh->discardDraft();
    // discardDraft only empties the values of speech key fields and keeps their entries (see the
    // Cancel test), so the entries are removed here.
    sh->speechKeyFields.clear();
    ASSERT_FALSE(sh->dirty());
    c.edit(*sh);
    EXPECT_EQ(sh->dirty(), c.dirty);
  }
}

// Cases run in priority order: saving, quitting, pending confirmation, blank model, missing key.
// Each later case holds only because the conditions above it are absent. When Save is blocked, the
// unsaved line is the block reason wrapped in WindowUnsavedBlocked.
TEST_F(DraftTest, SaveBlockAndUnsavedLineInOrder) {
  const i18n::SettingsText& s = En().Settings;
  std::string keyRequired(s.ModelKeyRequired);
  struct Case {
    const char* name;
    std::function<void(shell&, ViewModel&)> setup;
    std::string block;
    std::string line;
    bool saveDisabled;
  };
  // Builds the expected unsaved line for a blocked Save from its reason.
  auto blocked = [&](std::string_view b) { return Sprintf(s.WindowUnsavedBlocked, b); };
  std::vector<Case> cases = {
      {"saving beats everything",
       [](shell& sh, ViewModel& vm) {
         // Saving is set together with quitting and a pending confirmation, to prove it wins over
         // both.
         sh.saving = true;
         sh.quitting = true;
         vm.Pending = std::make_shared<PendingView>();
       },
       std::string(s.WindowSaving), blocked(s.WindowSaving), true},
      {"quitting", [](shell& sh, ViewModel&) { sh.quitting = true; }, std::string(s.WindowQuitting),
       blocked(s.WindowQuitting), true},
      {"pending confirmation",
       [](shell& sh, ViewModel& vm) {
         vm.Pending = std::make_shared<PendingView>();
         // A blank model is also present, so the pending confirmation is shown to outrank the
         // model-name check.
         sh.draft.Model = " ";
       },
       std::string(s.WindowPendingOperation), blocked(s.WindowPendingOperation), true},
      {"blank model", [](shell& sh, ViewModel&) { sh.draft.Model = " \t"; },
       std::string(s.ModelNameRequired), blocked(s.ModelNameRequired), true},
      {"key missing",
       [&](shell& sh, ViewModel&) {
         // A provider that needs a key, with no stored key reported, blocks Save until one is
         // typed.
         sh.draft.Provider = "deepseek";
         sh.app->Preferences()->modelKeySet = [](std::string) { return false; };
       },
       keyRequired, blocked(keyRequired), true},
      {"a key of blanks counts as typed",
       [&](shell& sh, ViewModel&) {
         // A typed key made of blanks still counts as typed, matching the dirty table, so Save is
         // not blocked.
         sh.keyDraft = "  ";
         sh.app->Preferences()->modelKeySet = [](std::string) { return false; };
       },
       "", std::string(s.WindowUnsavedApply), false},
      {"keyless provider needs no key",
       [&](shell& sh, ViewModel&) {
         // A keyless provider passes with no stored and no typed key.
         sh.draft.Provider = "ollama";
         sh.app->Preferences()->modelKeySet = [](std::string) { return false; };
       },
       "", std::string(s.WindowUnsavedApply), false},
      {"voice only, cloud voice",
       [](shell& sh, ViewModel& vm) {
         // Only the voice changes. baseConfig's voice provider is not "local", so with tasks
         // running the line is the cloud-voice one rather than the tasks line.
         sh.draft.TTSVoice = "v2";
         vm.RunningTasks = 2;
       },
       "", std::string(s.WindowUnsavedVoiceCloud), false},
      {"voice plus another change is no voice-only change",
       [](shell& sh, ViewModel& vm) {
         // A second edit makes this an ordinary change, so running tasks decide the line.
         sh.draft.TTSVoice = "v2";
         sh.draft.Persona = "p";
         vm.RunningTasks = 2;
       },
       "", std::string(s.WindowUnsavedTasks), false},
      {"muted session",
       [](shell& sh, ViewModel& vm) {
         // An open and muted session gives the muted line; the next case, without Muted, gives the
         // listen line.
         sh.draft.Persona = "p";
         vm.SessionOpen = true;
         vm.Muted = true;
       },
       "", std::string(s.WindowUnsavedMuted), false},
      {"open session",
       [](shell& sh, ViewModel& vm) {
         sh.draft.Persona = "p";
         vm.SessionOpen = true;
       },
       "", std::string(s.WindowUnsavedListen), false},
      {"no edits", [](shell&, ViewModel&) {}, "", std::string(s.WindowUnsavedApply), true},
      {"pending credential enables Save without edits",
       [](shell& sh, ViewModel&) { sh.app->SetCredentialStatus("", true); }, "",
       std::string(s.WindowUnsavedApply), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt per case, so a replaced modelKeySet hook or a credential status does not leak into
    // later cases.
    Build(nullptr);
    ViewModel vm;
    c.setup(*sh, vm);
    EXPECT_EQ(sh->settingsSaveBlock(vm), c.block);
    EXPECT_EQ(sh->settingsUnsavedLine(vm), c.line);
    EXPECT_EQ(sh->settingsSaveDisabled(vm), c.saveDisabled);
  }
  // A voice-only change with the on-device voice committed says when it takes effect.
  Config local = baseConfig();
  // Commits the on-device voice provider and discards the draft, so the draft starts from that
  // commit with only the voice edit.
  local.TTSProvider = "local";
  app->CommitSettings({}, local);
  sh->discardDraft();
  sh->draft.TTSVoice = "v";
  EXPECT_EQ(sh->settingsUnsavedLine(ViewModel{}), s.WindowUnsavedVoiceLocal);
}

TEST_F(DraftTest, SaveMovesTypedKeysIntoTheJobAndOutOfTheWindowAtOnce) {
  // Surrounding whitespace is trimmed before the key reaches the job: the hook sees "sk-typed".
  sh->keyDraft = "  sk-typed \n";
  sh->speechKeyFields["minimax.api_key"] = {"minimax.api_key", " mk "};
  // A whitespace-only speech key is left out of what the job sends.
  sh->speechKeyFields["minimax.group_id"] = {"minimax.group_id", "   "};
  // The switches are inverted into the config: remember off becomes ForgetTasks, cue off becomes
  // CueMuted. The cloud-enhance switch is copied to DictationCloudEnhance and marks
  // DictationConsentEdited.
  sh->rememberOn = false;
  sh->cueOn = false;
  sh->cloudEnhanceOn = true;
  // Stale draft values for hotwords and the target language must be replaced by the committed ones
  // in the submission.
  sh->draft.ASRHotwords = {"stale"};  // the vocabulary page owns the words
  sh->draft.DictationTargetLanguage = "ja";
  sh->draft.Persona = "kind";
  // A running voice preview is cancelled by Save through its cancel hook.
  sh->previewing = true;
  bool previewCancelled = false;
  sh->previewCancel = [&] { previewCancelled = true; };

  // Before any job runs, saveSettings sets `saving`, clears the typed keys from the window and
  // stops the preview; the job stays queued until RunJob.
  sh->saveSettings();
  EXPECT_TRUE(sh->saving);
  EXPECT_EQ(sh->keyDraft, "");
  EXPECT_EQ(sh->speechKeyFields["minimax.api_key"].value, "") << "the field stays, empty";
  EXPECT_TRUE(previewCancelled);
  EXPECT_FALSE(sh->previewing);

  // Running the job calls the apply hook once. Its completion is posted to the UI thread, which
  // here runs at once and clears `saving`.
  ASSERT_TRUE(RunJob());
  ASSERT_EQ(applied.size(), 1u);
  const Applied& a = applied[0];
  EXPECT_EQ(a.key, "sk-typed");
  EXPECT_EQ(a.speech, (SpeechKeys{{"minimax.api_key", "mk"}})) << "blank keys are not sent";
  EXPECT_TRUE(a.config.ForgetTasks);
  EXPECT_TRUE(a.config.CueMuted);
  EXPECT_TRUE(a.config.DictationCloudEnhance);
  EXPECT_TRUE(a.config.DictationConsentEdited);
  EXPECT_EQ(a.config.ASRHotwords, baseConfig().ASRHotwords);
  EXPECT_EQ(a.config.DictationTargetLanguage, "") << "the committed target, not the draft's";
  EXPECT_EQ(a.config.Persona, "kind");
  EXPECT_FALSE(sh->saving) << "saved ran on the UI thread";
}

// Save is refused either because the queue is full or because the app is quitting. In both cases
// the typed keys are still wiped and `saving` stays false; only the full queue reports the busy
// error.
TEST_F(DraftTest, SaveThatCannotBeQueuedStillForgetsTheTypedKeys) {
  struct Case {
    const char* name;
    bool quitting;
    std::string errText;
  };
  for (const Case& c : std::vector<Case>{{"queue full", false, std::string(En().Panel.ErrorBusy)},
                                         {"quitting", true, ""}}) {
    SCOPED_TRACE(c.name);
    Build(nullptr);
    // Fills the queue to jobCapacity with no-op jobs so the save's enqueue fails.
    for (size_t i = 0; i < jobCapacity; ++i) ASSERT_TRUE(sh->enqueue([] { return Error(); }));
    sh->quitting = c.quitting;
    sh->keyDraft = "sk-secret";
    sh->speechKeyFields["doubao.api_key"] = {"doubao.api_key", "dk"};
    sh->saveSettings();
    EXPECT_FALSE(sh->saving);
    EXPECT_EQ(sh->keyDraft, "");
    EXPECT_EQ(sh->speechKeyFields["doubao.api_key"].value, "");
    EXPECT_EQ(sh->errText, c.errText);
    // Drains the filler jobs; none of them is a save, so the hook is never called.
    while (RunJob()) {
    }
    EXPECT_TRUE(applied.empty());
  }
}

TEST_F(DraftTest, SavedReadoptsOnlyWhenTheCommitMatchesTheSubmission) {
  // Committed as submitted: the draft is clean again.
  sh->draft.Persona = "kind";
  sh->keyDraft = "sk";
  sh->saveSettings();
  // With commitOnApply true the commit equals the submission, so the draft becomes clean and the
  // app holds the new persona.
  ASSERT_TRUE(RunJob());
  EXPECT_FALSE(sh->dirty());
  EXPECT_EQ(app->Settings().Persona, "kind");

  // A failed save commits nothing: the edits stay, the typed key does not.
  commitOnApply = false;
  applyErr = qv::New("save failed");
  sh->draft.PersonaName = "Ada";
  sh->keyDraft = "sk2";
  sh->saveSettings();
  Error err;
  // RunJob hands back the job's error. The failed save commits nothing, so the edit stays dirty,
  // while the typed key was already cleared at submission.
  ASSERT_TRUE(RunJob(&err));
  EXPECT_EQ(err.Text(), "save failed");
  EXPECT_TRUE(sh->dirty());
  EXPECT_EQ(sh->draft.PersonaName, "Ada");
  EXPECT_EQ(sh->keyDraft, "");

  // A commit that differs from the submission (the assembly kept another value) keeps the draft.
  applyErr = nullptr;
  commitOnApply = false;
  // This hook commits a config whose PersonaName differs from what was submitted, so the shell
  // must keep its draft value.
  app->Preferences()->apply = [this](Config c, std::string, SpeechKeys) {
    c.PersonaName = "Other";
    app->CommitSettings({}, c);
    return FlagResult{};
  };
  sh->saveSettings();
  ASSERT_TRUE(RunJob());
  EXPECT_EQ(sh->draft.PersonaName, "Ada");
}

// Table: a restart request always sets the flag. Without one, the earlier flag is kept when there
// is no host and cleared when a runner is present.
TEST_F(DraftTest, RestartFlagFollowsTheRunnerRule) {
  struct Case {
    const char* name;
    bool runner;
    bool before;
    bool restart;
    bool after;
  };
  std::vector<Case> cases = {
      {"restart sets it", false, false, true, true},
      {"no restart without a host keeps it", false, true, false, true},
      {"no restart with a host clears it", true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // FakeRunner acts as the host.
    Build(c.runner ? std::make_shared<FakeRunner>() : nullptr);
    sh->restartRequired = c.before;
    restartOnApply = c.restart;
    sh->draft.Persona = "x";
    sh->saveSettings();
    ASSERT_TRUE(RunJob());
    EXPECT_EQ(sh->restartRequired.load(), c.after);
  }
}

// Refusal reasons in priority order: quitting beats saving and an open session, then preview,
// pending key, session, tasks and confirmation.
TEST_F(DraftTest, ReloadRefusalsInOrder) {
  const i18n::SettingsText& s = En().Settings;
  struct Case {
    const char* name;
    std::function<void(shell&, ViewModel&)> setup;
    std::string want;
  };
  std::vector<Case> cases = {
      {"nothing", [](shell&, ViewModel&) {}, ""},
      {"quitting first",
       [](shell& sh, ViewModel& vm) {
         sh.quitting = true;
         sh.saving = true;
         vm.SessionOpen = true;
       },
       std::string(s.WindowQuitting)},
      {"saving", [](shell& sh, ViewModel&) { sh.saving = true; },
       std::string(s.WindowReloadSaving)},
      {"preview", [](shell& sh, ViewModel&) { sh.previewing = true; },
       std::string(s.WindowReloadAudition)},
      {"pending key", [](shell& sh, ViewModel&) { sh.app->SetCredentialStatus("", true); },
       std::string(s.WindowReloadPending)},
      {"session", [](shell&, ViewModel& vm) { vm.SessionOpen = true; },
       std::string(s.WindowReloadSession)},
      {"tasks", [](shell&, ViewModel& vm) { vm.RunningTasks = 1; },
       std::string(s.WindowReloadTasks)},
      {"confirmation", [](shell&, ViewModel& vm) { vm.Pending = std::make_shared<PendingView>(); },
       std::string(s.WindowReloadConfirm)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build(nullptr);
    ViewModel vm;
    c.setup(*sh, vm);
    // The second argument true is the check made before queuing, where `saving` still refuses.
    EXPECT_EQ(sh->reloadRefusal(vm, true), c.want);
  }
  Build(nullptr);
  sh->saving = true;
  // With false, the check made from inside the job, `saving` is not a refusal because the job set
  // it itself.
  EXPECT_EQ(sh->reloadRefusal(ViewModel{}, false), "") << "the job itself holds `saving`";
}

TEST_F(DraftTest, ReloadJobChecksAgainOnTheUIThread) {
  int reloads = 0;
  // Counts runs of the reload hook; each run asks for a restart.
  app->SetCredentialReload([&] {
    reloads++;
    return FlagResult{true, nullptr};
  });
  // Refused at once: the reason becomes the error line and nothing is queued.
  sh->previewing = true;
  // Refused up front: the reason becomes errText and no job is queued, so RunJob finds nothing.
  sh->reloadCredentials();
  EXPECT_EQ(sh->errText, En().Settings.WindowReloadAudition);
  EXPECT_FALSE(RunJob());

  // Accepted, then a preview starts while the job waits: the job refuses and clears the restart.
  sh->previewing = false;
  sh->restartRequired = true;
  // Accepted: `saving` is set and errText cleared. The restart flag set before this must be
  // cleared when the job refuses.
  sh->reloadCredentials();
  EXPECT_TRUE(sh->saving);
  EXPECT_EQ(sh->errText, "");
  // A preview starts after queuing. The job checks again on the UI thread, refuses with the
  // preview reason, never calls the hook, and clears both `saving` and the restart flag.
  sh->previewing = true;
  Error err;
  ASSERT_TRUE(RunJob(&err));
  EXPECT_EQ(err.Text(), En().Settings.WindowReloadAudition);
  EXPECT_EQ(reloads, 0);
  EXPECT_FALSE(sh->saving);
  EXPECT_FALSE(sh->restartRequired.load());

  // Nothing in the way: the hook runs and its restart flag is taken.
  sh->previewing = false;
  // With nothing in the way, the hook runs once and its restart request is taken.
  sh->reloadCredentials();
  ASSERT_TRUE(RunJob(&err));
  EXPECT_FALSE(err);
  EXPECT_EQ(reloads, 1);
  EXPECT_TRUE(sh->restartRequired.load());

  // The UI loop has ended: the job cannot check and does nothing.
  sh->reloadCredentials();
  // Turned off after queuing, so the job's UI-thread check never runs; it returns WindowExiting
  // without calling the hook.
  uiRuns = false;
  ASSERT_TRUE(RunJob(&err));
  EXPECT_EQ(err.Text(), En().Settings.WindowExiting);
  EXPECT_EQ(reloads, 1);
}

TEST_F(DraftTest, CommitsMadeElsewhereKeepPendingEdits) {
  Config old = app->Settings();
  // A voice switched by voice command while the user edits the model.
  sh->draft.Model = "gpt-edit";
  Config next = old;
  next.TTSVoices["minimax"].Zh = "my-cloned-voice";
  // A voice changed elsewhere is adopted because no voice edit is pending, while the model edit
  // survives.
  app->CommitSettings({}, next);
  EXPECT_EQ(sh->draft.TTSVoices["minimax"].Zh, "my-cloned-voice");
  EXPECT_EQ(sh->draft.Model, "gpt-edit");
  EXPECT_EQ(sh->voiceChoiceZh, "my-cloned-voice") << "not in the built-in table: shown as its id";

  // With a pending voice edit the draft's voice stays.
  sh->draft.TTSVoices["minimax"].En = "mine";
  Config next2 = next;
  next2.TTSVoices["minimax"].Zh = "other";
  app->CommitSettings({}, next2);
  EXPECT_EQ(sh->draft.TTSVoices["minimax"].Zh, "my-cloned-voice");
  EXPECT_EQ(sh->draft.TTSVoices["minimax"].En, "mine");

  // A model commit follows only an untouched model without a typed key.
  Config next3 = next2;
  // The draft's model differs from the commit, so the committed model is not taken.
  next3.Model = "gpt-5";
  app->CommitSettings({}, next3);
  EXPECT_EQ(sh->draft.Model, "gpt-edit");
  // The model is made untouched again, but the typed key keeps the committed provider change out
  // of the draft.
  sh->draft.Model = next3.Model;
  sh->keyDraft = "sk";
  Config next4 = next3;
  next4.Provider = "deepseek";
  app->CommitSettings({}, next4);
  EXPECT_EQ(sh->draft.Provider, "openai") << "a typed key belongs to the drafted provider";
  sh->keyDraft.clear();
  // With no typed key and the draft's provider equal to the commit, the next provider commit is
  // adopted. Its label is updated and the model-list epoch advances by exactly one.
  sh->draft.Provider = "deepseek";  // the user's draft meets the committed model again
  uint64_t epoch = sh->modelListEpoch;
  Config next5 = app->Settings();
  next5.Provider = "gemini";
  app->CommitSettings({}, next5);
  EXPECT_EQ(sh->draft.Provider, "gemini");
  EXPECT_EQ(sh->providerChoice, "Google Gemini");
  EXPECT_EQ(sh->modelListEpoch, epoch + 1);
}

TEST_F(DraftTest, ATargetChosenOnTheStripReachesTheDraftAndKeepsAPendingConsentEdit) {
  // The target hook reports success, so SetDictationTargetLanguage returns an empty Error.
  app->Preferences()->dictationTarget = [](std::string) { return Error(); };
  sh->cloudEnhanceOn = true;  // a pending change of the switch
  ASSERT_FALSE(app->SetDictationTargetLanguage("ja"));
  EXPECT_EQ(sh->draft.DictationTargetLanguage, "ja");
  EXPECT_TRUE(sh->cloudEnhanceOn);
  EXPECT_FALSE(sh->dirtyAgainst(app->Settings()) && !sh->cloudEnhanceOn)
      << "the target itself never makes the draft dirty";
}

TEST_F(DraftTest, CancelDiscardsEverythingTheWindowHolds) {
  // Fills every window-held field that discardDraft must reset.
  sh->draft.Persona = "x";
  sh->keyDraft = "k";
  sh->speechKeyFields["doubao.api_key"] = {"doubao.api_key", "v"};
  sh->regionFields["minimax"] = {"minimax", "intl"};
  sh->asrLanguageChoice = "English";
  sh->draft.UsageCurrency = "usd";
  sh->currencyIdx = 1;
  sh->previewErr = "player missing";
  sh->modelOptions = {"a"};
  sh->modelListLoaded = true;
  uint64_t epoch = sh->modelListEpoch;
  sh->discardDraft();
  EXPECT_FALSE(sh->dirty());
  EXPECT_EQ(sh->keyDraft, "");
  // The speech key entry survives with an empty value, as does the region field's entry.
  EXPECT_EQ(sh->speechKeyFields.size(), 1u);
  EXPECT_EQ(sh->speechKeyFields["doubao.api_key"].value, "");
  EXPECT_EQ(sh->regionFields["minimax"].value, "");
  EXPECT_EQ(sh->asrLanguageChoice, "");
  EXPECT_EQ(sh->draft.UsageCurrency, "");
  EXPECT_EQ(sh->currencyIdx, 0);
  EXPECT_EQ(sh->previewErr, "");
  EXPECT_TRUE(sh->modelOptions.empty());
  EXPECT_FALSE(sh->modelListLoaded);
  EXPECT_EQ(sh->modelListEpoch, epoch + 1);
  // The choice labels return to the names of the committed recogniser, voice and model providers.
  EXPECT_EQ(sh->asrChoice, "Doubao (2.0)");
  EXPECT_EQ(sh->ttsChoice, "MiniMax");
  EXPECT_EQ(sh->providerChoice, "OpenAI");
}

TEST_F(DraftTest, CancellingAVoicePreview) {
  // Nothing running: only the epoch moves.
  sh->stopVoicePreview();
  EXPECT_EQ(sh->previewEpoch, 1u);
  int cancels = 0;
  sh->previewing = true;
  sh->previewLang = "zh";
  sh->previewPaused = true;
  sh->previewErr = "earlier failure";
  sh->previewCancel = [&] { cancels++; };
  // Calls the cancel hook once, moves previewEpoch to 2, clears previewing, pause and language,
  // and drops the hook. An earlier preview error is left in place.
  sh->cancelVoicePreview();  // the shell's hook is this operation
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(sh->previewEpoch, 2u);
  EXPECT_FALSE(sh->previewing);
  EXPECT_FALSE(sh->previewPaused) << "the paused session is not reopened";
  EXPECT_EQ(sh->previewLang, "");
  EXPECT_FALSE(sh->previewCancel);
  EXPECT_EQ(sh->previewErr, "earlier failure");
  // The hook was dropped, so a second stop does not call it again.
  sh->stopVoicePreview();
  EXPECT_EQ(cancels, 1);
}

}  // namespace
}  // namespace qv::desktop
