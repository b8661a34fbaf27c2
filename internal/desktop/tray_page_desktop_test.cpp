// The tray page on a real desktop (Xvfb with openbox and trayer, started by
// scripts/with-services.sh): a click on the tray icon opens the page under it, a picture of the
// page is kept as a test artifact, and a press elsewhere on the screen, seen by the XInput2
// watcher, closes it; then the main window's home page is photographed too. The loop runs on this
// test's main thread; the checks on a second thread.

#include <gtest/gtest.h>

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

std::string at(int x, int y) { return std::to_string(x) + " " + std::to_string(y); }

class TrayPageOnTheDesktop : public DesktopTest {};

TEST_F(TrayPageOnTheDesktop, OpensUnderTheIconAndClosesOnAPressElsewhere) {
  QV_NEED_SERVICES("QV_TEST_DISPLAY", "QV_TEST_WINDOW_MANAGER", "QV_TEST_TRAY");
  ASSERT_NO_FATAL_FAILURE(OpenDesktop());
  state->SetCapabilities(true, true, true);
  MakeApp();
  shell sh(app.get(), platform.get());

  std::string shot = qv::testing::ArtifactPath("tray-page.png");
  std::string homeShot = qv::testing::ArtifactPath("home-page.png");
  std::string failure;
  auto check = [&] {
    ui::Platform& p = *platform;
    ui::Rect icon = SettledTrayIcon(sh);
    if (icon.Empty()) {
      failure = "the tray host never took the icon in";
      return;
    }
    // The main window opened at start-up is out of the way of the page.
    p.RunOnMain([&] {
      if (sh.settings) sh.settings->Hide();
    });
    ui::Rect frame;
    uint64_t id = 0;
    bool open = false, visible = false;
    auto opened = [&](std::chrono::seconds limit) {
      return Eventually(
          [&] {
            p.RunOnMain([&] {
              open = sh.trayPageOpen;
              if (sh.trayPage) {
                frame = sh.trayPage->Frame();
                id = sh.trayPage->NativeHandle();
                visible = sh.trayPage->Visible();
              }
            });
            return open && visible && frame.Width == trayPageW;
          },
          limit);
    };
    RunCommand("xdotool mousemove " + at(icon.X + icon.Width / 2, icon.Y + icon.Height / 2) +
               " click 1");
    // A press the host took while it was still laying out its panel never reaches the icon; one
    // more on where the icon settled since. A loaded machine can take seconds to bring a press to
    // the icon and the page up, so the second press waits for long enough that the first would
    // have opened the page (a second press on an open page would close it again).
    if (!opened(std::chrono::seconds(20)) && !open) {
      ui::Rect again = SettledTrayIcon(sh);
      RunCommand("xdotool mousemove " + at(again.X + again.Width / 2, again.Y + again.Height / 2) +
                 " click 1");
      opened(std::chrono::seconds(60));
    }
    bool panel = false;
    ui::Rect now;
    p.RunOnMain([&] {
      panel = sh.panelOpen;
      now = sh.tray->Geometry();
    });
    ASSERT_TRUE(open) << "the icon's click did not open the page (icon settled at " << icon.X << ","
                      << icon.Y << ", now at " << now.X << "," << now.Y << " " << now.Width << "x"
                      << now.Height << "; voice panel open: " << panel << ")";
    EXPECT_EQ(frame.Width, 320);
    EXPECT_EQ(frame.Height, 273);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(PhotographWindow(id, shot), "");

    // A press inside the page leaves it open (on its title, where nothing reacts).
    RunCommand("xdotool mousemove " + at(frame.X + 40, frame.Y + 28) + " click 1");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    p.RunOnMain([&] { open = sh.trayPageOpen; });
    EXPECT_TRUE(open) << "a press inside the page closed it";

    // A press far from the page and the icon closes it.
    int x = frame.X > 400 ? 100 : frame.X + frame.Width + 100;
    RunCommand("xdotool mousemove " + at(x, 500) + " click 1");
    EXPECT_TRUE(Eventually([&] {
      p.RunOnMain([&] { open = sh.trayPageOpen; });
      return !open;
    })) << "a press elsewhere did not close the page";
    p.RunOnMain([&] { EXPECT_FALSE(sh.stopTrayClicks); });

    // The home page, kept as a picture beside the page's.
    uint64_t main = OpenMainWindow(sh, tabHome);
    ASSERT_NE(main, 0u) << "the main window did not open";
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(PhotographWindow(main, homeShot), "");
  };
  Error runErr = RunShell(sh, check);
  EXPECT_FALSE(runErr) << runErr.Text();
  ASSERT_TRUE(failure.empty()) << failure;
}

}  // namespace
}  // namespace qv::desktop
