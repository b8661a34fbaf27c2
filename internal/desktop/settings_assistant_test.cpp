// The Assistant tab: presets, length hints, memory status lines and the memory folder's
// address as pure functions, and the tab on a shell that is built but not running.

#include "internal/desktop/settings/settings_assistant.h"

#include <gtest/gtest.h>

#include "internal/base/strings.h"
#include "internal/desktop/settings_page_fixture_test.h"

namespace qv::desktop {
namespace {

using settings::Config;

// The butler preset's role text; the tests compare presets against it byte for byte in every
// window language.
const std::string butler =
    "扮成一位老派管家：措辞有礼，称呼用户「您」；办事先报结果；做不到就直说哪一步没成。";
// The role an English window once wrote for the butler: now the user's own text.
const std::string butlerEn =
    "Play an old-school butler: courteous wording, addressing the user formally; report the "
    "result before anything else; when something cannot be done, say plainly which step failed.";

// Expects seven presets with an empty role at index 0. Role texts must be the same across
// languages while the labels differ.
TEST(PersonaPresets, LabelsFollowTheLanguageAndRoleTextsDoNot) {
  const i18n::Messages& en = i18n::En();
  const i18n::Messages& zh = i18n::Zh();
  std::vector<personaPreset> presets = personaPresets(en);
  ASSERT_EQ(presets.size(), 7u);
  EXPECT_EQ(presets[0].Label, "No role");
  EXPECT_EQ(presets[0].Text, "");
  EXPECT_EQ(presets[5].Label, "Butler");
  EXPECT_EQ(presets[5].Text, butler);
  std::vector<personaPreset> presetsZh = personaPresets(zh);
  ASSERT_EQ(presetsZh.size(), presets.size());
  for (size_t i = 0; i < presets.size(); ++i) {
    SCOPED_TRACE(presets[i].Label);
    EXPECT_EQ(presetsZh[i].Text, presets[i].Text) << "one role text in every window";
  }
  EXPECT_EQ(presetsZh[5].Label, "管家");
  struct Case {
    const i18n::Messages* m;
    std::string role, want;
  };
  // personaLabelFor matches the role exactly: a trailing blank or a dropped final character gives
  // Custom, and the English role text is never taken as a preset.
  for (const Case& c : std::vector<Case>{
           {&en, "", "No role"},
           {&en, butler, "Butler"},
           {&zh, butler, "管家"},
           {&en, butler + " ", "Custom"},  // no trimming
           {&en, butler.substr(0, butler.size() - std::string("。").size()), "Custom"},
           {&en, std::string(presets[6].Text), "Cat"},
           // A role in another language is the user's own text, in either window.
           {&en, butlerEn, "Custom"},
           {&zh, butlerEn, "自定义"},
       }) {
    SCOPED_TRACE(c.role);
    EXPECT_EQ(personaLabelFor(c.role, *c.m), c.want);
  }
  // Applying by the label of the current language gives the one role text; an unknown label
  // changes nothing.
  Config cfg;
  // A name is set so the test can check that applying a preset touches only the role.
  cfg.PersonaName = "Ada";
  applyPersonaPreset(cfg, "Butler", en);
  EXPECT_EQ(cfg.Persona, butler);
  // Custom, and the other language's labels, are not presets, so the role stays as it was.
  applyPersonaPreset(cfg, "Custom", en);
  EXPECT_EQ(cfg.Persona, butler);
  cfg.Persona.clear();
  applyPersonaPreset(cfg, "管家", zh);
  EXPECT_EQ(cfg.Persona, butler);
  applyPersonaPreset(cfg, "Butler", zh);  // the other language's label is no label here
  EXPECT_EQ(cfg.Persona, butler);
  // The no-role preset clears the role and leaves the name.
  applyPersonaPreset(cfg, std::string(zh.Settings.PresetNone), zh);
  EXPECT_EQ(cfg.Persona, "");
  EXPECT_EQ(cfg.PersonaName, "Ada");
}

// Length is counted in code points after trimming, so 24 multi-byte characters count the same as
// 24 ASCII ones. Past the limits of 24 for a name and 600 for a role, the hint turns from a count
// into an over-by warning.
TEST(PersonaHints, CountsCodePointsAfterTrimmingAndWarnsAtTheBounds) {
  const i18n::Messages& en = i18n::En();
  struct Case {
    std::string name;
    std::string text;
    bool role;
    std::string want;
  };
  std::vector<Case> cases = {
      {"24-character name", Repeat("名", 24), false, "24 / 24"},
      {"25-character name", Repeat("a", 25), false,
       "1 characters over; the save will be refused. A name is at most 24 characters."},
      {"blanks around do not count", "  " + Repeat("a", 24) + "\n", false, "24 / 24"},
      {"empty name", "", false, "0 / 24"},
      {"600-character role", Repeat("猫", 600), true, "600 / 600"},
      {"650-character role", Repeat("x", 650), true,
       "50 characters over; the save will be refused. The description is at most 600 "
       "characters."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.role ? personaTextHelp(c.text, en) : personaNameHelp(c.text, en), c.want);
  }
}

TEST(MemoryStatusLine, LinesInOrderInBothLanguages) {
  // Noon UTC: the same calendar day in every zone from UTC-11 to UTC+11.
  Time tidied = FromUnixNano(int64_t{1765800000} * 1000000000);  // 2025-12-15T12:00:00Z
  struct Case {
    std::string name;
    MemoryView v;
    bool zh;
    std::string want;
  };
  // MemoryView fields, in the order these cases fill them: configured, fact count, record count,
  // day window, last tidy, write error, tidy error, deferred count.
  MemoryView counted{true, 5, 12, 30, Time{}, "", "", 0};
  MemoryView failing{true, 0, 0, 30, Time{}, "disk full", "", 0};
  MemoryView everything{true, 1, 2, 30, tidied, "disk full", "no model", 3};
  // A view that is not configured gives an empty line whatever else it holds. Otherwise the lines
  // come in this order: counts or nothing-yet, write failure, tidy failure, last tidy or not
  // tidied yet, deferred count.
  std::vector<Case> cases = {
      {"not configured", MemoryView{false, 5, 12, 30, tidied, "x", "y", 3}, false, ""},
      {"counts, never tidied", counted, false,
       "Remembered 5 preferences and facts; 12 records in the last 30 days.\nNot tidied yet."},
      {"counts in Chinese put the days first", counted, true,
       "记住 5 条偏好与事实；近 30 天 12 条记录。\n还没整理过。"},
      {"nothing yet but a failed write", failing, false,
       "Nothing has been remembered yet.\nThe last memory write failed: disk full\nNot tidied "
       "yet."},
      {"every line", everything, false,
       "Remembered 1 preferences and facts; 2 records in the last 30 days.\nThe last memory "
       "write failed: disk full\nThe last tidy-up failed: no model\nLast tidied: 2025-12-15\n3 "
       "more were left for tomorrow."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(memoryStatusLine(c.v, c.zh ? i18n::Zh() : i18n::En()), c.want);
  }
}

// Slashes and plain bytes are kept; a space, #, ?, % and each byte of a non-ASCII character become
// %XX.
TEST(FolderURL, EveryByteThatIsNotPlainIsEncoded) {
  struct Case {
    std::string path, want;
  };
  for (const Case& c : std::vector<Case>{
           {"/home/ada/memory", "file:///home/ada/memory"},
           {"/home/ada/My Notes/#1?x", "file:///home/ada/My%20Notes/%231%3Fx"},
           {"/tmp/100%/记忆", "file:///tmp/100%25/%E8%AE%B0%E5%BF%86"},
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(folderURL(c.path), c.want);
  }
}

// Builds the shell from a config that has a workspace, so the picker test can check the starting
// folder; Page renders the Assistant tab.
class AssistantTabTest : public SettingsPageTest {
 public:
  void SetUp() override {
    Config c;
    c.Workspace = "/home/ada/work";
    Build(c);
  }
  ui::Recorder Page() { return TabPage(&shell::settingsAssistantPage); }
};

// Picking a preset fills the draft's role, and the picker's choice follows the role text. One
// typed character turns it to Custom, and discarding the draft returns both to No role.
TEST_F(AssistantTabTest, ThePickerFollowsTheRoleTextAndAPresetFillsIt) {
  sh->draft.PersonaName = "Ada";
  ui::Recorder r = Page();
  r.Frame();
  EXPECT_EQ(sh->personaChoice, "No role");
  // Open the preset list (the row's label text carries the same name) and pick from it.
  ASSERT_TRUE(ClickOn(r, Control(r, "Preset", ui::Role::ComboBox))) << r.Dump();
  r.Frame();
  ASSERT_TRUE(r.Click("Butler")) << r.Dump();
  r.Frame();
  EXPECT_EQ(sh->draft.Persona, butler) << "the same role text in an English window";
  EXPECT_EQ(sh->draft.PersonaName, "Ada");
  // The choice is checked after one more frame, once the page has read the new role.
  r.Frame();
  EXPECT_EQ(sh->personaChoice, "Butler");
  EXPECT_EQ(Control(r, "Role", ui::Role::TextArea).value, butler);
  EXPECT_TRUE(sh->dirty()) << "a preset is drafted";
  sh->draft.Persona += "!";  // one character typed into the role
  r.Frame();
  EXPECT_EQ(sh->personaChoice, "Custom");
  sh->discardDraft();
  r.Frame();
  EXPECT_EQ(sh->personaChoice, "No role");
  EXPECT_EQ(sh->draft.Persona, "");
}

// A role saved in English by an earlier version is the user's own text: the tab shows it as
// Custom, leaves it in the draft and the Role field untouched, and Cancel after trying a preset
// brings it back.
TEST_F(AssistantTabTest, AnEnglishRoleSavedEarlierStaysTheUsersOwn) {
  // Rebuilds the shell from a saved English role, so that the draft and the saved settings start
  // out equal.
  Config saved;
  saved.Workspace = "/home/ada/work";
  saved.Persona = butlerEn;
  Build(saved);
  ui::Recorder r = Page();
  r.Frame();
  r.Frame();
  EXPECT_EQ(sh->personaChoice, "Custom");
  EXPECT_EQ(sh->draft.Persona, butlerEn);
  EXPECT_EQ(Control(r, "Role", ui::Role::TextArea).value, butlerEn);
  EXPECT_FALSE(sh->dirty()) << "showing it changes nothing";
  ASSERT_TRUE(ClickOn(r, Control(r, "Preset", ui::Role::ComboBox))) << r.Dump();
  r.Frame();
  ASSERT_TRUE(r.Click("Butler")) << r.Dump();
  r.Frame();
  EXPECT_EQ(sh->draft.Persona, butler);
  sh->discardDraft();
  r.Frame();
  EXPECT_EQ(sh->draft.Persona, butlerEn);
  EXPECT_EQ(sh->personaChoice, "Custom");
}

// Without memory hooks, both buttons record the same not-configured error. After the hooks are
// set, the folder opens as an encoded file URL, the opener's failure lands only when pending
// platform work runs, and each error line is cleared only by its own button.
TEST_F(AssistantTabTest, MemoryRowsShowTheViewAndTheirOwnErrors) {
  ui::Recorder r = Page();
  r.Frame();
  EXPECT_EQ(Control(r, "Open folder", ui::Role::Button).description, "") << "no view, no hint";
  // Without hooks both actions say the memory is not configured, each under its own row, in
  // their fixed words (the window speaks English here).
  ASSERT_TRUE(r.Click("Open folder"));
  ASSERT_TRUE(r.Click("Tidy"));
  r.Frame();
  EXPECT_EQ(sh->memoryFolderError, "记忆目录尚未配置");
  EXPECT_EQ(sh->memoryConsolidateError, "记忆目录尚未配置");
  EXPECT_EQ(Control(r, "Open folder", ui::Role::Button).error, "记忆目录尚未配置");
  EXPECT_TRUE(platform.openedURLs.empty());

  // A folder name with a blank and a # checks the encoding of the URL handed to the opener.
  std::string folder = "/home/ada/.local/share/qv/my memory#1";
  Error tidyErr = qv::New("memory: no model");
  int tidied = 0;
  app->SetMemory([] { return MemoryView{true, 5, 12, 30, Time{}, "", "", 0}; },
                 [folder]() -> Result<std::string> { return folder; },
                 [&] {
                   ++tidied;
                   return tidyErr;
                 });
  // The opener is made to fail so that its posted completion sets the folder error.
  platform.openError = qv::New("xdg-open: no handler");
  r.Frame();
  EXPECT_EQ(Control(r, "Open folder", ui::Role::Button).description,
            "Remembered 5 preferences and facts; 12 records in the last 30 days.\nNot tidied yet.");
  ASSERT_TRUE(r.Click("Open folder"));
  ASSERT_TRUE(r.Click("Tidy"));
  r.Frame();
  EXPECT_EQ(sh->memoryFolderError, "") << "cleared by the click";
  EXPECT_EQ(platform.openedURLs,
            std::vector<std::string>{"file:///home/ada/.local/share/qv/my%20memory%231"});
  EXPECT_EQ(sh->memoryConsolidateError, "memory: no model");
  EXPECT_EQ(tidied, 1);
  platform.RunPending();  // the opener's completion, posted back
  EXPECT_EQ(sh->memoryFolderError, "Could not open it; go there yourself: " + folder);
  // With no tidy error, the next Tidy clears its own line while the folder line stays.
  tidyErr = nullptr;
  ASSERT_TRUE(r.Click("Tidy"));
  r.Frame();
  EXPECT_EQ(sh->memoryConsolidateError, "");
  EXPECT_EQ(sh->memoryFolderError, "Could not open it; go there yourself: " + folder)
      << "each line stays until its own button";
}

// With no picker installed, the Choose button is disabled. Each case installs a picker that
// answers an error, an empty path (cancel) or a folder; every call starts from the current
// workspace, which changes only in the last case.
TEST_F(AssistantTabTest, TheWorkspacePickerIsInjectable) {
  ui::Recorder r = Page();
  r.Frame();
  EXPECT_FALSE(Control(r, "Choose…", ui::Role::Button).enabled) << "no picker, no button";
  struct Case {
    std::string name;
    Result<std::string> answer;
    std::string wantWorkspace, wantErr;
  };
  std::vector<Case> cases = {
      {"picker fails", qv::New("desktop: no display"), "/home/ada/work", "desktop: no display"},
      {"cancelled: nothing changes and the old error goes", std::string(), "/home/ada/work", ""},
      {"a folder", std::string("/home/ada/projects"), "/home/ada/projects", ""},
  };
  std::vector<std::string> starts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer is captured by value so each case's picker keeps its own result; starts records
    // the folder each call opened at.
    sh->pickFolder = [&, answer = c.answer](std::string_view title, std::string_view start) {
      EXPECT_EQ(title, "Workspace");
      starts.emplace_back(start);
      return answer;
    };
    r.Frame();
    ASSERT_TRUE(r.Click("Choose…"));
    r.Frame();
    EXPECT_EQ(sh->draft.Workspace, c.wantWorkspace);
    EXPECT_EQ(sh->workspaceError, c.wantErr);
  }
  EXPECT_EQ(starts,
            (std::vector<std::string>{"/home/ada/work", "/home/ada/work", "/home/ada/work"}));
  EXPECT_TRUE(sh->dirty()) << "the workspace is drafted";
}

// Both switches start on. Flipping them changes only the shell's drafted flags, while the applied
// settings still have ForgetTasks off.
TEST_F(AssistantTabTest, SwitchesAreDrafted) {
  ui::Recorder r = Page();
  r.Frame();
  for (std::string row : {"Remember what I did", "Confirm before destructive actions"}) {
    SCOPED_TRACE(row);
    EXPECT_TRUE(Control(r, row, ui::Role::Switch).checked);
    ASSERT_TRUE(Flip(r, row));
    r.Frame();
    EXPECT_FALSE(Control(r, row, ui::Role::Switch).checked);
  }
  EXPECT_FALSE(sh->rememberOn);
  EXPECT_FALSE(sh->confirmOn);
  EXPECT_TRUE(sh->dirty());
  EXPECT_FALSE(app->Settings().ForgetTasks);
}

}  // namespace
}  // namespace qv::desktop
