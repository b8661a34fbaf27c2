// The shell on a real desktop: Xvfb with openbox and trayer, started by
// scripts/with-services.sh. The program's tray icon is taken in by the tray host with its
// tooltip, the main window opens at its size, and pictures of both are kept as test artifacts.
// The loop runs on this test's main thread; the checks run on a second thread.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/desktop/desktop_fixture_test.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/ui/desktop_picture_test.h"
#include "internal/testing/command.h"
#include "internal/testing/eventually.h"
#include "internal/testing/services.h"

namespace qv::desktop {
namespace {

using qv::testing::RunCommand;
using qv::testing::ShellQuote;

using qv::testing::Eventually;

class ShellOnTheDesktop : public DesktopTest {};

TEST_F(ShellOnTheDesktop, TrayIconAndMainWindowAppearAndArePhotographed) {
  QV_NEED_SERVICES("QV_TEST_DISPLAY", "QV_TEST_WINDOW_MANAGER", "QV_TEST_TRAY");
  ASSERT_NO_FATAL_FAILURE(OpenDesktop());
  MakeApp();
  app->SetHotkey("Ctrl+Alt+F9");
  shell sh(app.get(), platform.get());

  std::string windowShot = qv::testing::ArtifactPath("main-window.png");
  int height = 0;
  std::string trayShot = qv::testing::ArtifactPath("tray.png");
  std::string failure;
  auto check = [&] {
    ui::Platform& p = *platform;
    ui::Rect icon = SettledTrayIcon(sh);
    if (icon.Empty()) {
      failure = "the tray host never took the icon in";
      return;
    }
    std::string tip;
    p.RunOnMain([&] { tip = sh.tray->Tooltip(); });
    EXPECT_EQ(tip, "Quenlith Voice · Not ready yet");
    // Nothing can start yet, so the first surface was the panel; the main window opens on asking.
    p.RunOnMain([&] { sh.openMainWindow(tabHome); });
    // As high as the screen's work area leaves room for (the tray host's panel takes some).
    p.RunOnMain([&] { height = mainWindowFirstHeight(p.Screens()); });
    ui::Rect frame;
    uint64_t id = 0;
    bool visible = false;
    Eventually([&] {
      p.RunOnMain([&] {
        if (sh.settings) {
          frame = sh.settings->Frame();
          id = sh.settings->NativeHandle();
          visible = sh.settings->Visible();
        }
      });
      return visible && frame.Width == 760 && frame.Height == height;
    });
    EXPECT_TRUE(visible) << "the main window did not open";
    EXPECT_EQ(frame.Width, 760);
    EXPECT_EQ(frame.Height, height);
    EXPECT_EQ(PhotographWindow(id, windowShot), "");
    // The tray with the pointer resting on the icon, so its tooltip shows.
    RunCommand("xdotool mousemove " + std::to_string(icon.X + icon.Width / 2) + " " +
               std::to_string(icon.Y + icon.Height / 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto r = RunCommand("import -window root -crop 480x120+800+0 " + ShellQuote(trayShot));
    EXPECT_EQ(r.ExitCode(), 0) << r.output;
  };
  Error runErr = RunShell(sh, check);
  EXPECT_FALSE(runErr) << runErr.Text();
  ASSERT_TRUE(failure.empty()) << failure;

  ExpectWindowPicture(windowShot, 760, height, "main window");
  Picture t = Measure(trayShot);
  EXPECT_EQ(t.width, 480);
  EXPECT_GT(t.colours, 2) << "the tray's picture is blank";
}

TEST_F(ShellOnTheDesktop, SettingsFrameWithADraftedChangeIsPhotographed) {
  QV_NEED_SERVICES("QV_TEST_DISPLAY", "QV_TEST_WINDOW_MANAGER", "QV_TEST_TRAY");
  ASSERT_NO_FATAL_FAILURE(OpenDesktop());
  MakeApp();
  settings::Config cfg;
  cfg.Provider = "openai";
  cfg.Endpoint = "https://api.openai.com/v1";
  cfg.Model = "gpt-4o";
  app->ConfigureSettings({i18n::Phrase::Words("The keychain was read from a backup.")}, nullptr,
                         cfg);
  shell sh(app.get(), platform.get());

  std::string shot = qv::testing::ArtifactPath("settings-draft.png");
  std::string failure;
  int height = 0;
  Error runErr = RunShell(sh, [&] {
    ui::Platform& p = *platform;
    // Nothing can start yet, so the first surface is the panel; the main window opens on asking.
    uint64_t id = OpenMainWindow(sh, tabGeneral, /*closePanel=*/false, [&] {
      // A drafted change on the General tab brings up the action bar.
      sh.tab = tabGeneral;
      sh.draft.PersonaName = "Ada";
      sh.invalidate();
    });
    if (id == 0) {
      // Without a window to photograph, import would wait for a click on one.
      failure = "the main window did not open";
      return;
    }
    p.RunOnMain([&] { height = mainWindowFirstHeight(p.Screens()); });
    bool bar = false;
    p.RunOnMain([&] { bar = sh.dirty(); });
    if (!bar) failure = "the draft is not dirty";
    if (std::string e = PhotographWindow(id, shot); !e.empty()) failure = e;
  });
  EXPECT_FALSE(runErr) << runErr.Text();
  ASSERT_TRUE(failure.empty()) << failure;
  ExpectWindowPicture(shot, 760, height, "settings window");
}

}  // namespace
}  // namespace qv::desktop
