// The General tab on a shell that is built but not running: the page through the recording
// backend, the login and Dock jobs run by the test as the worker would.

#include <gtest/gtest.h>

#include "internal/desktop/settings_page_fixture_test.h"

namespace qv::desktop {
namespace {

using settings::Config;

// Every SetUp builds a fresh shell whose committed settings have login off, a light appearance and
// a violet accent. It also records each theme source the shell passes to setSource.
class GeneralTabTest : public SettingsPageTest {
 public:
  void SetUp() override {
    // Loops call SetUp again for each case, so the recorded sources start empty each time.
    sources.clear();
    Config c;
    c.LaunchAtLoginOff = true;
    c.Appearance = "light";
    c.Accent = "violet";
    Build(c);
    // chooseAppearance calls setSource only after SetAppearance succeeds, so a failed case records
    // nothing.
    sh->setSource = [this](std::string_view s) { sources.emplace_back(s); };
  }

  ui::Recorder Page() { return TabPage(&shell::settingsGeneralPage, 900); }
  static ui::Recorder::Found SwitchOf(const ui::Recorder& r, std::string_view row) {
    return Control(r, row, ui::Role::Switch);
  }

  // Takes one queued job and runs it as the worker would, returning false when the queue is empty.
  // The startup job always returns no error and posts its outcome to the main thread instead.
  bool RunJob() {
    std::optional<job> j = sh->jobs.TryRecv();
    if (!j) return false;
    Error err = (*j)();
    EXPECT_FALSE(err) << "a startup job reports under its row, not on the error line";
    return true;
  }

  preferences& Prefs() { return *app->Preferences(); }
  localization& Loc() { return *app->localization; }

  std::vector<std::string> sources;
};

// Each case wires a hook or leaves it out, then clicks a segment. On failure the choose method
// restores the index from the committed settings, so the draft, the committed value and the index
// stay in agreement.
TEST_F(GeneralTabTest, InterfaceChoicesApplyAtOnceOrSpringBack) {
  struct Case {
    std::string name;
    std::function<void(GeneralTabTest&)> wire;
    std::string click;
    int nth;  // which control of that name ("Follow system" is on two)
    std::string wantErr;
    // After the click: the committed value and the draft's, the index, the theme source calls.
    std::function<std::string(const Config&)> field;
    std::string want;
    std::function<int(shell&)> index;
    int wantIndex;
    std::vector<std::string> wantSources;
  };
  auto appearance = [](const Config& c) { return c.Appearance; };
  auto accent = [](const Config& c) { return c.Accent; };
  auto language = [](const Config& c) { return c.Language; };
  auto appearanceIdx = [](shell& s) { return s.appearanceIdx; };
  auto accentIdx = [](shell& s) { return s.accentIdx; };
  auto languageIdx = [](shell& s) { return s.languageIdx; };
  std::vector<Case> cases = {
      {"dark applied",
       [](GeneralTabTest& t) { t.Prefs().appearance = [](std::string) { return Error(); }; },
       "Dark",
       0,
       "",
       appearance,
       "dark",
       appearanceIdx,
       2,
       {"dark"}},
      {"appearance hook fails",
       [](GeneralTabTest& t) {
         // The appearance hook's own error text is copied to the error line as is.
         t.Prefs().appearance = [](std::string) { return qv::New("settings: disk full"); };
       },
       "Dark",
       0,
       "settings: disk full",
       appearance,
       "light",
       appearanceIdx,
       1,
       {}},
      {"appearance not wired",
       [](GeneralTabTest&) {},
       "Follow system",
       1,
       "外观设置尚未装配",
       appearance,
       "light",
       appearanceIdx,
       1,
       {}},
      {"teal applied",
       [](GeneralTabTest& t) { t.Prefs().accent = [](std::string) { return Error(); }; },
       "Teal",
       0,
       "",
       accent,
       "teal",
       accentIdx,
       3,
       {}},
      {"accent not wired",
       [](GeneralTabTest&) {},
       "Teal",
       0,
       "The theme colour was not saved",
       accent,
       "violet",
       accentIdx,
       2,
       {}},
      {"accent hook's own text is not shown",
       [](GeneralTabTest& t) {
         // Unlike appearance, the accent hook's text is replaced by a fixed message.
         t.Prefs().accent = [](std::string) { return qv::New("settings: disk full"); };
       },
       "Mono",
       0,
       "The theme colour was not saved",
       accent,
       "violet",
       accentIdx,
       2,
       {}},
      {"english applied",
       [](GeneralTabTest& t) { t.Loc().write = [](std::string) { return Error(); }; },
       "English",
       0,
       "",
       language,
       "en",
       languageIdx,
       2,
       {}},
      {"language write fails",
       [](GeneralTabTest& t) {
         // The language stays empty and the index falls back to 0, the automatic segment.
         t.Loc().write = [](std::string) { return qv::New("settings: disk full"); };
       },
       "English",
       0,
       "The language setting could not be saved",
       language,
       "",
       languageIdx,
       0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds the shell so that hooks from the previous case are gone.
    SetUp();
    c.wire(*this);
    // A stale error lets each successful case show that the choose method clears it.
    sh->errText = "an earlier error";
    ui::Recorder r = Page();
    r.Frame();
    ASSERT_TRUE(r.Click(c.click, c.nth)) << r.Dump();
    r.Frame();
    r.Frame();
    if (c.wantErr.empty()) {
      EXPECT_EQ(sh->errText, "");
    } else {
      // rfind with position 0 checks only that the error starts with the wanted text; anything
      // after it passes.
      EXPECT_EQ(sh->errText.rfind(c.wantErr, 0), 0u) << sh->errText;
    }
    EXPECT_EQ(c.field(app->Settings()), c.want);
    EXPECT_EQ(c.field(sh->draft), c.want) << "the draft follows the committed value";
    // Every choose method writes the draft as well as the committed value, so nothing shows as
    // unsaved.
    EXPECT_FALSE(sh->dirty()) << "an immediate choice is never an unsaved edit";
    EXPECT_EQ(c.index(*sh), c.wantIndex);
    EXPECT_EQ(sources, c.wantSources);
  }
}

TEST_F(GeneralTabTest, LanguageSegmentsFollowTheirOrder) {
  // 1 is Chinese and 2 English, both when the window opens and when a choice springs back.
  for (auto [value, idx] :
       std::vector<std::pair<std::string, int>>{{"zh", 1}, {"en", 2}, {"auto", 0}, {"fr", 0}}) {
    SCOPED_TRACE(value);
    Config c = app->Settings();
    c.Language = value;
    app->CommitSettings({}, c);
    // Rebuilding the window reads the committed Language into languageIdx. An unknown value such
    // as "fr" gets index 0, the same as "auto".
    sh->buildSettingsWindow();
    EXPECT_EQ(sh->languageIdx, idx);
  }
}

// A click asks the installed hook for the opposite of the committed state and records what the
// hook reports, error or not, under the row. Without a hook, chooseStartupPreference finishes at
// once with the StartupUnavailable text and queues nothing.
TEST_F(GeneralTabTest, StartupJobsRecordWhatIsInEffect) {
  struct Case {
    std::string name;
    bool login;
    std::function<FlagResult(bool)> hook;  // null: not installed
    bool wantOn;
    std::string wantErr;
  };
  std::vector<Case> cases = {
      {"login on", true,
       [](bool on) {
         return FlagResult{on, nullptr};
       },
       true, ""},
      {"login refused", true,
       [](bool) {
         return FlagResult{false, qv::New("login item: not allowed")};
       },
       false, "login item: not allowed"},
      {"login without its hook", true, nullptr, false,
       "Opening at login needs the installed program. Run the program scripts/run.sh builds."},
      {"dock hidden", false,
       [](bool on) {
         return FlagResult{on, nullptr};
       },
       false, ""},
      {"dock hook fails but reports the state", false,
       [](bool) {
         return FlagResult{true, qv::New("dock: failed")};
       },
       true, "dock: failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    sh->dockIconRow = true;  // a desktop with a dock of running applications
    // Both rows start with an old problem, so each case shows it replaced, even by an empty text.
    Prefs().launchAtLoginProblem = "an old problem";
    sh->startupDockError = "an old problem";
    std::vector<bool> asked;
    // The wrapper records each value the hook is asked for and then returns what the case's hook
    // says.
    if (c.hook) {
      auto hook = c.hook;
      (c.login ? Prefs().launchAtLogin : Prefs().dockVisibility) = [&asked, hook](bool on) {
        asked.push_back(on);
        return hook(on);
      };
    }
    ui::Recorder r = Page();
    r.Frame();
    std::string row = c.login ? "Open at login" : "Show Dock icon";
    ASSERT_TRUE(Flip(r, row)) << r.Dump();
    r.Frame();
    // Only a case with a hook queues a job. The others have already finished inside the click.
    if (c.hook) {
      EXPECT_TRUE(sh->startupPreferenceBusy);
      r.Frame();
      // startupPreferenceBusy disables both switches, not just the one that was clicked.
      EXPECT_FALSE(SwitchOf(r, "Open at login").enabled) << "both switches wait for the job";
      EXPECT_FALSE(SwitchOf(r, "Show Dock icon").enabled);
      ASSERT_TRUE(RunJob());
      EXPECT_EQ(asked, std::vector<bool>{c.login});  // login on, or the Dock icon hidden
    }
    EXPECT_FALSE(sh->startupPreferenceBusy);
    Config committed = app->Settings();
    // The dock case whose hook fails still records the state the hook reports, so the switch shows
    // on with the error beneath it.
    bool on = c.login ? !committed.LaunchAtLoginOff : !committed.HideDockIcon;
    EXPECT_EQ(on, c.wantOn);
    EXPECT_EQ(c.login ? Prefs().launchAtLoginProblem : sh->startupDockError, c.wantErr);
    EXPECT_FALSE(sh->dirty());
    r.Frame();
    EXPECT_EQ(SwitchOf(r, row).checked, c.wantOn);
    EXPECT_TRUE(SwitchOf(r, row).enabled);
  }
}

// dockIconRow is false in this fixture, so the row and every text mentioning Dock are absent,
// while the committed HideDockIcon is left as it was.
TEST_F(GeneralTabTest, TheDockRowIsNotShownOnLinuxAndItsKeyStays) {
  Config c = app->Settings();
  c.HideDockIcon = true;
  app->CommitSettings({}, c);
  ui::Recorder r = Page();
  r.Frame();
  EXPECT_TRUE(SwitchOf(r, "Open at login")) << r.Dump();
  EXPECT_FALSE(r.Has("Show Dock icon"));
  EXPECT_TRUE(r.FindContaining("Dock").empty());
  EXPECT_TRUE(app->Settings().HideDockIcon);
}

// The first call queues the Dock job and sets busy. The second call returns early because busy is
// set, so only one hook runs and login stays off.
TEST_F(GeneralTabTest, OneStartupJobAtATimeAndNoneAfterQuitting) {
  int calls = 0;
  Prefs().launchAtLogin = [&](bool on) {
    ++calls;
    return FlagResult{on, nullptr};
  };
  Prefs().dockVisibility = [&](bool on) {
    ++calls;
    return FlagResult{on, nullptr};
  };
  sh->chooseStartupPreference(false, false);
  sh->chooseStartupPreference(true, true);  // ignored: the Dock job runs
  ASSERT_TRUE(RunJob());
  EXPECT_FALSE(RunJob());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(app->Settings().LaunchAtLoginOff);

  // Quitting while the job waits: the hook is not called and the outcome is not recorded.
  sh->chooseStartupPreference(true, true);
  // The job has been queued before quitting is set. It skips the hook and posts the old state, and
  // finishStartupPreference clears busy but returns before recording anything.
  sh->quitting = true;
  ASSERT_TRUE(RunJob());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(sh->startupPreferenceBusy);
  EXPECT_TRUE(app->Settings().LaunchAtLoginOff);
  // And none starts once quitting.
  sh->chooseStartupPreference(true, true);
  // chooseStartupPreference returns at once while quitting, so the queue stays empty.
  EXPECT_FALSE(RunJob());
}

// With the queue full, enqueue fails, and finishStartupPreference runs at once with the
// SettingsBusy text, the previous state and busy cleared.
TEST_F(GeneralTabTest, AFullQueueLeavesTheSwitchAsItWas) {
  Prefs().launchAtLogin = [](bool on) { return FlagResult{on, nullptr}; };
  // Fills every slot with a job that does nothing, so the next enqueue has no room.
  for (size_t i = 0; i < jobCapacity; ++i) ASSERT_TRUE(sh->jobs.TrySend([] { return Error(); }));
  sh->chooseStartupPreference(true, true);
  EXPECT_FALSE(sh->startupPreferenceBusy);
  EXPECT_EQ(Prefs().launchAtLoginProblem, "Settings are being saved. Try again shortly.");
  EXPECT_TRUE(app->Settings().LaunchAtLoginOff);
}

// The usage switch only edits telemetryOn, which makes the window dirty but commits nothing.
// discardDraft restores it from the committed settings.
TEST_F(GeneralTabTest, UsageCountingIsDraftedAndCancelRestoresIt) {
  ui::Recorder r = Page();
  r.Frame();
  ASSERT_TRUE(SwitchOf(r, "Anonymous usage counting").checked);
  ASSERT_TRUE(Flip(r, "Anonymous usage counting"));
  r.Frame();
  EXPECT_FALSE(sh->telemetryOn);
  EXPECT_TRUE(sh->dirty());
  EXPECT_FALSE(app->Settings().TelemetryOff) << "nothing applied before Save";
  sh->discardDraft();
  r.Frame();
  EXPECT_TRUE(SwitchOf(r, "Anonymous usage counting").checked);
  EXPECT_FALSE(sh->dirty());
}

}  // namespace
}  // namespace qv::desktop
