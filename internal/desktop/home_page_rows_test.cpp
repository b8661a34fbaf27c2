// The home page's missing-piece rows over the guide's services as start-up installs them: the
// shell fills the page's hooks from the App's guide, so a local recogniser whose packs are
// missing offers the same download row as the Models tab, and its button starts the guide's job.
// Also the shortcut rows' registration errors and notes on what the desktop bound.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/base/gofmt.h"
#include "internal/desktop/pages/home_page.h"
#include "internal/desktop/settings_page_fixture_test.h"
#include "internal/desktop/ui/accelerator.h"
#include "internal/desktop/ui/desktop_picture_test.h"
#include "internal/testing/services.h"

namespace qv::desktop {
namespace {

using Names = std::vector<std::string>;
constexpr int64_t MiB = 1048576;

class HomeRowsTest : public SettingsPageTest, protected guideStandIn {
 protected:
  // The guide's services with "asr" missing, "tts" outdated and the rest installed.
  void Guide(bool withFeature) {
    reports = {{"vad", "installed", 10, 0, 0},
               {"asr", "missing", 150 * MiB, 0, 0},
               {"tts", "outdated", 80 * MiB, 0, 0},
               {"guard", "installed", 5 * MiB, 0, 0},
               {"cleanup", "installed", 400 * MiB, 0, 0}};
    app->SetGuide(Deps(true, withFeature, false));
  }
};

TEST_F(HomeRowsTest, MissingPacksAreDownloadedFromTheHomePage) {
  MakeApp(OpenAI());  // on-device recogniser and voice
  Guide(true);
  MakeShell();
  state->SetCapabilities(false, true, false);
  ui::Recorder r = TabPage(&shell::settingsHomePage);
  r.Frame();
  const i18n::SettingsText& s = En().Settings;
  ASSERT_TRUE(r.Has("Download · about 150MB total")) << "dictation: the recogniser";
  ASSERT_TRUE(r.Has("Download · about 80MB total")) << "reading: the outdated voice, whole";
  EXPECT_TRUE(r.Has(std::string(s.DictationDownloadHint)));
  EXPECT_FALSE(r.Has("Open voice")) << "the rows download instead of sending to the Voice tab";

  ASSERT_TRUE(r.Click("Download · about 150MB total"));
  r.Frame();
  EXPECT_TRUE(sh->guideBusy);
  ASSERT_TRUE(RunJob());
  std::lock_guard lock(mu);
  ASSERT_EQ(features.size(), 1u);
  EXPECT_EQ(features[0], (Names{"asr"})) << "only the row's missing pack";
}

TEST_F(HomeRowsTest, WithoutTheGuidesDownloadTheRowsSendToTheVoiceTab) {
  MakeApp(OpenAI());
  Guide(false);
  MakeShell();
  EXPECT_FALSE(sh->home.Reports);
  state->SetCapabilities(false, true, false);
  ui::Recorder r = TabPage(&shell::settingsHomePage);
  r.Frame();
  EXPECT_FALSE(r.Has("Download · about 150MB total"));
  ASSERT_TRUE(r.Click("Open voice"));
  EXPECT_EQ(sh->tab, tabVoice);
}

// The reports the page reads: only "installed" counts, the other states and unknown packs are
// missing.
TEST_F(HomeRowsTest, ThePageReadsTheGuidesReports) {
  MakeApp(OpenAI());
  Guide(true);
  MakeShell();
  ASSERT_TRUE(sh->home.Reports && sh->home.DownloadFeature);
  EXPECT_TRUE(missingPackages(sh->home, {"asr"}));
  EXPECT_TRUE(missingPackages(sh->home, {"tts"}));
  EXPECT_FALSE(missingPackages(sh->home, {"guard", "cleanup"}));
  sh->home.DownloadFeature("tts");
  EXPECT_TRUE(sh->guideBusy);
  ASSERT_TRUE(RunJob());
  std::lock_guard lock(mu);
  ASSERT_EQ(features.size(), 1u);
  EXPECT_EQ(features[0], (Names{"tts"}));
}

// Where the desktop binds the keys itself (a Wayland session), each shortcut row says what it
// made of them: the keys it bound, or that it binds none and the command a desktop shortcut can
// run instead. Where the program grabs the keys (X11) the rows say nothing more.
TEST_F(HomeRowsTest, ShortcutRowsSayWhatTheDesktopBound) {
  Build();
  using Kind = ui::ShortcutState::Kind;
  const std::string command = "dbus-send --session ... string:dictation";
  platform.shortcuts.states["Alt+V"] = {Kind::Bound, "Super+V", ""};
  platform.shortcuts.states["Ctrl+Alt+D"] = {Kind::Unsupported, "", command};
  app->SetHotkey("Alt+V");
  app->SetDictationKey("Ctrl+Alt+D");
  sh->shortcuts = &platform.shortcuts;
  sh->registerHotkey();
  sh->registerDictationHotkey();
  EXPECT_EQ(platform.shortcuts.names["Alt+V"], "conversation");
  EXPECT_EQ(platform.shortcuts.names["Ctrl+Alt+D"], "dictation");

  ui::Recorder r = TabPage(&shell::settingsHomePage);
  r.Frame();
  const i18n::HomeText& h = En().Home;
  const std::string bound = Sprintf(h.ShortcutBoundFmt, "Super+V");
  EXPECT_TRUE(r.Has(bound));
  EXPECT_TRUE(
      r.Has(std::string(h.ShortcutNoGlobal) + " " + Sprintf(h.ShortcutCommandFmt, command)));

  platform.shortcuts.states["Ctrl+Alt+D"] = {Kind::Refused, "", ""};
  r.Frame();
  EXPECT_TRUE(r.Has(std::string(h.ShortcutRefused))) << "without a command, the refusal alone";

  platform.shortcuts.states.clear();
  r.Frame();
  EXPECT_FALSE(r.Has(bound));
  EXPECT_FALSE(r.Has(std::string(h.ShortcutRefused)));
}

// A shortcut the program could not register: its row shows the registration error as the
// shortcut service said it, in either language of the window, until a registration succeeds.
TEST_F(HomeRowsTest, AShortcutRowShowsItsRegistrationError) {
  const std::string taken = "desktop: another program already uses Ctrl+Alt+D";
  for (const char* lang : {"en", "zh"}) {
    SCOPED_TRACE(lang);
    Build();
    sh->messagesOverride = std::string_view(lang) == "zh" ? i18n::Zh() : i18n::En();
    platform.shortcuts.refuse["Ctrl+Alt+D"] = WrapText(taken, ui::ErrShortcutTaken);
    app->SetHotkey("Alt+V");
    app->SetDictationKey("Ctrl+Alt+D");
    sh->shortcuts = &platform.shortcuts;
    sh->registerHotkey();
    sh->registerDictationHotkey();
    ui::Recorder r = TabPage(&shell::settingsHomePage);
    r.Frame();
    EXPECT_TRUE(r.Has(taken));

    platform.shortcuts.refuse.clear();
    sh->registerDictationHotkey();
    r.Frame();
    EXPECT_FALSE(r.Has(taken));
    EXPECT_TRUE(platform.shortcuts.Registered("Ctrl+Alt+D"));
  }
}

// The rows' notes as a person sees them, in both languages (pictures in the artifacts).
TEST_F(HomeRowsTest, ShortcutNotesArePhotographedInBothLanguages) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "Qt is not built for the race detector";
#endif
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  Result<std::unique_ptr<ui::Platform>> qt = ui::NewQtPlatform({});
  ASSERT_TRUE(qt) << qt.error().Text();
  Build();
  using Kind = ui::ShortcutState::Kind;
  platform.shortcuts.states["Alt+V"] = {Kind::Bound, "Super+V", ""};
  platform.shortcuts.states["Ctrl+Alt+D"] = {
      Kind::Unsupported, "",
      "dbus-send --session --type=method_call --dest=io.quenlith.Voice /io/quenlith/Voice "
      "io.quenlith.Voice.Press string:dictation"};
  app->SetHotkey("Alt+V");
  app->SetDictationKey("Ctrl+Alt+D");
  sh->shortcuts = &platform.shortcuts;
  sh->registerHotkey();
  sh->registerDictationHotkey();
  for (const char* lang : {"en", "zh"}) {
    SCOPED_TRACE(lang);
    sh->messagesOverride = std::string_view(lang) == "zh" ? i18n::Zh() : i18n::En();
    Result<std::string> png = DrawPicture(
        [&](ui::Ctx& c) {
          c.Root().Background(sh->palette().bg);
          sh->settingsHomePage(c, sh->palette());
        },
        560, 700, qv::testing::ArtifactPath(std::string("home-shortcut-notes-") + lang + ".png"));
    ASSERT_TRUE(png) << png.error().Text();
    EXPECT_GT(png->size(), 10000u);
  }
}

}  // namespace
}  // namespace qv::desktop
