// The main window's frame and the settings action bar through the recording backend, on a shell
// that is built but not running.

#include <gtest/gtest.h>

#include "internal/desktop/settings_page_fixture_test.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/ui/recorder.h"

namespace qv::desktop {
namespace {

using settings::Config;

class FrameTest : public SettingsPageTest {
 protected:
  void SetUp() override {
    MakeApp(OpenAI());
    app->Preferences()->apply = [this](Config c, std::string, SpeechKeys) {
      app->CommitSettings({}, c);
      return FlagResult{};
    };
    MakeShell();
  }

  ui::Recorder Frame(float width = 760, float height = 740) {
    return ui::Recorder(
        [this](ui::Ctx& c) {
          instrumentPalette p = sh->palette();
          sh->settingsView(c, vm, p);
        },
        width, height);
  }

  ViewModel vm;
};

// A shell built over an app made with no settings object must draw one line and nothing else: not
// the sidebar, the title or the action bar.
TEST_F(FrameTest, WithoutSettingsOnlyTheNotWiredLine) {
  auto bare = New(nullptr, state.get());
  // The fixture app's localization is copied so that the expected sentence comes out in English.
  bare->localization = app->localization;
  shell s(bare.get(), &platform, clock);
  // This recorder uses the default size, because the check is only on which texts are drawn.
  ui::Recorder r([&](ui::Ctx& c) { s.settingsView(c, vm, s.palette()); });
  r.Frame();
  EXPECT_EQ(r.Texts(), std::vector<std::string>{"Settings cannot be saved yet."});
}

TEST_F(FrameTest, TitlesAndPageWidthsByTab) {
  // Each case's tab must be one of these eleven indexes. Otherwise its "page N" stub is never
  // drawn and the ASSERT on the found page fails.
  for (int t = 0; t < 11; ++t) {
    sh->pages[t] = [t](ui::Ctx& c, const instrumentPalette&) {
      c.Text("page " + std::to_string(t)).FillWidth();
    };
  }
  struct Case {
    int tab;
    std::string title;
    float maxWidth;
  };
  // Every page is capped at 560 wide, except Dictation at 880. An empty title means the case
  // asserts no title.
  std::vector<Case> cases = {
      {tabHome, "", 560},        {tabConversation, "", 560},   {tabDictation, "", 880},
      {tabVocabulary, "", 560},  {tabGeneral, "General", 560}, {tabVoice, "Voice", 560},
      {tabModel, "Models", 560}, {tabAssistant, "Agent", 560}, {tabExtensions, "Plugins", 560},
      {tabUsage, "", 560},  // the page titles itself, beside its currency choice
      {tabFeedback, "", 560},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tab);
    sh->tab = c.tab;
    // The 1400-wide window is wider than any cap, so the page is held to its column cap and not to
    // the window. For a 560 cap, a width of 520 passes and 480 fails the next check.
    ui::Recorder r = Frame(1400, 740);
    r.Frame();
    ui::Recorder::Found page = r.Find("page " + std::to_string(c.tab));
    ASSERT_TRUE(page);
    EXPECT_LE(page.bounds.W, c.maxWidth);
    EXPECT_GT(page.bounds.W, c.maxWidth - 60) << "the page fills its column";
    if (!c.title.empty()) {
      // The title sits in the page area (right of the sidebar), above the page.
      bool above = false;
      // FindAll is used because a title word can also be drawn in the sidebar. Only a copy at X of
      // 200 or more that sits higher than the page counts.
      for (const ui::Recorder::Found& f : r.FindAll(c.title)) {
        above = above || (f.bounds.X >= 200 && f.bounds.Y < page.bounds.Y);
      }
      EXPECT_TRUE(above);
    }
  }
}

// The notices badge appears only when there are notices and shows their count. Its popover opens
// and closes with each click on the badge.
TEST_F(FrameTest, NoticesBadgeAndPopover) {
  ui::Recorder r = Frame();
  r.Frame();
  EXPECT_TRUE(r.FindContaining("⚠").empty()) << "no notices, no button";
  std::vector<i18n::Phrase> five;
  for (const char* n : {"one", "two", "three", "four", "five"})
    five.push_back(i18n::Phrase::Words(n));
  // The current settings are committed again unchanged, so only the notice list changes.
  app->CommitSettings(five, app->Settings());
  r.Frame();
  ui::Recorder::Found b = r.Find("Notifications 5");
  ASSERT_TRUE(b);
  // Before the popover opens, the badge carries only the count and none of the notice texts.
  EXPECT_FALSE(r.Has("three"));
  ASSERT_TRUE(r.Click("Notifications 5"));
  r.Frame();
  EXPECT_TRUE(sh->noticesOpen);
  for (const char* n : {"one", "two", "three", "four", "five"}) EXPECT_TRUE(r.Has(n)) << n;
  ASSERT_TRUE(r.Click("Notifications 5"));
  r.Frame();
  // The second click on the same badge closes the popover and clears the shell's flag.
  EXPECT_FALSE(sh->noticesOpen);
  EXPECT_FALSE(r.Has("three"));
}

TEST_F(FrameTest, ActionBarShowsWhatTheDraftAndTheJobsLeft) {
  const i18n::SettingsText& s = En().Settings;
  struct Case {
    const char* name;
    int tab;
    std::function<void(shell&)> setup;
    std::vector<std::string> lines;  // texts of the bar, in order
    bool buttons;
  };
  std::vector<Case> cases = {
      {"clean", tabGeneral, [](shell&) {}, {}, false},
      {"edited",
       tabGeneral,
       [](shell& sh) { sh.draft.Persona = "p"; },
       {std::string(s.WindowUnsavedApply)},
       true},
      {"edited on a page without buttons",
       tabUsage,
       [](shell& sh) { sh.draft.Persona = "p"; },
       {},
       false},
      {"error lines joined",
       tabVocabulary,
       [](shell& sh) { sh.errText = "first\nsecond\nthird"; },
       {"first；second；third"},  // with "；" in every window, this English one too
       false},
      {"restart note",
       tabHome,
       [](shell& sh) { sh.restartRequired = true; },
       {std::string(s.WindowRestartRequired)},
       true},
      {"error beats the restart note",
       tabHome,
       [](shell& sh) {
         sh.restartRequired = true;
         sh.errText = "boom";
       },
       {"boom"},
       true},
      {"keychain problem and pending key",
       tabModel,
       [](shell& sh) { sh.app->SetCredentialStatus("locked", true); },
       {"Keyring: locked", std::string(s.WindowCredentialPending)},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp is run again so that each case gets a new app and shell, and one case's draft or error
    // text does not carry into the next. The first case therefore runs on a second setup.
    SetUp();
    sh->tab = c.tab;
    c.setup(*sh);
    ui::Recorder r = Frame();
    r.Frame();
    for (const std::string& line : c.lines) EXPECT_TRUE(r.Has(line)) << line;
    // Save and Cancel are always expected together: drawn on Home, General and Models when the
    // case needs them, and never on Usage or Vocabulary.
    EXPECT_EQ(r.Has(std::string(s.WindowSave)), c.buttons);
    EXPECT_EQ(r.Has(std::string(s.WindowCancel)), c.buttons);
  }
}

TEST_F(FrameTest, CancelAndSaveFromTheBar) {
  const i18n::SettingsText& s = En().Settings;
  sh->tab = tabGeneral;
  // A pending key alone makes Save clickable even on a clean draft, while Cancel stays disabled.
  app->SetCredentialStatus("", true);
  ui::Recorder r = Frame();
  r.Frame();
  EXPECT_FALSE(r.Find(std::string(s.WindowCancel)).enabled) << "nothing to discard";
  EXPECT_TRUE(r.Find(std::string(s.WindowSave)).enabled) << "the pending key may be saved again";
  // Clearing the pending flag makes Save's presence below depend on the draft alone.
  app->SetCredentialStatus("", false);

  // Changing the draft turns on Cancel. Cancel puts the draft back to the saved settings, so the
  // name returns to "" and Save goes away.
  sh->draft.PersonaName = "Ada";
  r.Frame();
  EXPECT_TRUE(r.Find(std::string(s.WindowCancel)).enabled);
  ASSERT_TRUE(r.Click(std::string(s.WindowCancel)));
  r.Frame();
  EXPECT_EQ(sh->draft.PersonaName, "");
  EXPECT_FALSE(r.Has(std::string(s.WindowSave)));

  sh->draft.PersonaName = "Ada";
  r.Frame();
  ASSERT_TRUE(r.Click(std::string(s.WindowSave)));
  // Clicking sets the saving flag at once and queues the save as a job, not running it in the
  // click.
  EXPECT_TRUE(sh->saving);
  r.Frame();
  EXPECT_FALSE(r.Find(std::string(s.WindowSave)).enabled);
  // While saving, the bar keeps the unsaved note with a saving marker and disables Save.
  EXPECT_TRUE(r.Has("Unsaved · Saving"));
  std::optional<job> j = sh->jobs.TryRecv();
  ASSERT_TRUE(j);
  // The queued job runs here on the test thread. The fixture's apply hook commits the submitted
  // config into the app.
  EXPECT_FALSE((*j)());
  r.Frame();
  EXPECT_EQ(app->Settings().PersonaName, "Ada");
  // After the commit, the draft equals the saved settings, so the bar has nothing to offer.
  EXPECT_FALSE(r.Has(std::string(s.WindowSave))) << "saved as submitted: nothing left to save";
}

TEST_F(FrameTest, EndpointStatus) {
  struct Case {
    const char* endpoint;
    const char* want;
  };
  for (const Case& c :
       std::vector<Case>{{"", "not set"}, {"   ", "not set"}, {"http://x", "set"}}) {
    sh->draft.Endpoint = c.endpoint;
    EXPECT_EQ(sh->endpointStatus(), c.want) << "\"" << c.endpoint << "\"";
  }
}

TEST_F(FrameTest, ReloadKeychainButtonFollowsItsBlock) {
  int reloads = 0;
  app->SetCredentialReload([&] {
    reloads++;
    return FlagResult{};
  });
  std::string block = "busy";
  // `block` is captured by reference, so clearing it between frames changes what the next frame
  // draws.
  ui::Recorder r([&](ui::Ctx& c) { sh->reloadKeychainButton(c, block, En()); });
  r.Frame();
  // A non-empty block text disables the button.
  EXPECT_FALSE(r.Find("Reload keyring").enabled);
  block.clear();
  r.Frame();
  ASSERT_TRUE(r.Click("Reload keyring"));
  // Like Save, the reload sets the saving flag and queues a job. Running the job calls the reload
  // hook once and clears the flag.
  EXPECT_TRUE(sh->saving);
  std::optional<job> j = sh->jobs.TryRecv();
  ASSERT_TRUE(j);
  EXPECT_FALSE((*j)());
  EXPECT_EQ(reloads, 1);
  EXPECT_FALSE(sh->saving);
}

}  // namespace
}  // namespace qv::desktop
