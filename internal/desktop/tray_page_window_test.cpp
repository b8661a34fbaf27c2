// The tray page's window on the fake platform: opening and closing by the icon, the press
// watcher's rules, the epoch of late presses, and the per-tick refresh.

#include <gtest/gtest.h>

#include "internal/desktop/shell_fixture_test.h"

namespace qv::desktop {
namespace {

class TrayPageTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    // With the first surface off, a test starts with no page shown and opens the page itself
    // through the tray icon.
    platform.openedAtLogin = true;  // no first surface: the tests open what they need
    state->SetCapabilities(true, true, true);
    // The watcher keeps only the latest press callback. The stopper it returns counts a stop and
    // drops that callback, so a press after closing finds `press` empty and pressAt's ASSERT_TRUE
    // fails.
    sh->trayOps.watchClicks = [this](std::function<void()> onPress) {
      watches++;
      press = std::move(onPress);
      return std::function<void()>([this] {
        stops++;
        press = nullptr;
      });
    };
    sh->openPanelHook = [this] { panels++; };
  }
  // The one window hanging from the tray icon.
  ui::FakeWindow* page() {
    for (ui::FakeWindow* w : platform.Windows()) {
      if (w->opts.AnchorToTray) return w;
    }
    return nullptr;
  }
  // A press at `at` as the watcher reports it.
  void pressAt(ui::Point at, std::function<void()> cb = nullptr) {
    // The cursor is set before the callback runs, so the press is judged at `at`.
    ui([&] {
      platform.cursor = at;
      // Without an explicit callback, the press goes to the latest opening's watcher. A test
      // passes an older callback to send a late press from an earlier opening.
      if (!cb) cb = press;
      ASSERT_TRUE(cb);
      cb();
    });
  }
  bool open() {
    bool o = false;
    ui([&] { o = sh->trayPageOpen; });
    return o;
  }

  std::function<void()> press;
  int watches = 0, stops = 0, panels = 0;
};

TEST_F(TrayPageTest, IconClicksOpenAndCloseAndTheWatcherRunsExactlyWhileOpen) {
  Start();
  ui([&] {
    ui::FakeWindow* w = page();
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(w->visible) << "created hidden";
    EXPECT_EQ(w->opts.Placement, ui::FlyoutPlacement::Bottom);
    EXPECT_EQ(w->opts.Gap, 4);
    EXPECT_FALSE(w->opts.Focusable);
    EXPECT_EQ(w->opts.Width, 320);
    EXPECT_EQ(w->opts.Height, 273) << "idle and ready: both starts, no cards";
    platform.Tray()->Click();
    EXPECT_TRUE(sh->trayPageOpen);
    EXPECT_TRUE(w->visible);
    EXPECT_FALSE(w->activated) << "the page never takes the focus";
    EXPECT_EQ(watches, 1);
    platform.Tray()->Click();
    EXPECT_FALSE(sh->trayPageOpen);
    EXPECT_FALSE(w->visible);
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(sh->stopTrayClicks);
    // The system's close command only closes the page.
    platform.Tray()->Click();
    w->RequestClose();
    EXPECT_FALSE(sh->trayPageOpen);
    EXPECT_NE(page(), nullptr);
    EXPECT_EQ(stops, 2);
  });
}

TEST_F(TrayPageTest, PressesOutsideThePageAndTheIconClose) {
  Start();
  struct Case {
    const char* name;
    ui::Point at;
    bool staysOpen;
  };
  // The page at (1000, 28) 320 wide, 273 high; the icon at (1200, 0) 24 by 24.
  for (const Case& k :
       {Case{"inside the page", {1100, 100}, true}, Case{"on the icon", {1210, 10}, true},
        Case{"on the page's right edge", {1320, 100}, false},
        Case{"on the page's bottom edge", {1100, 28 + 273}, false},
        Case{"in another application", {200, 500}, false}}) {
    SCOPED_TRACE(k.name);
    ui([&] {
      platform.Tray()->Click();
      // The frame is fixed after the click so every case is hit-tested against the same rectangle.
      page()->frame = {1000, 28, 320, 273};
    });
    ASSERT_TRUE(open());
    pressAt(k.at);
    EXPECT_EQ(open(), k.staysOpen);
    // A page that stayed open is closed by the icon, so the next case's click opens it again
    // instead of closing it.
    if (open()) ui([&] { platform.Tray()->Click(); });
    EXPECT_FALSE(open()) << "the icon's own click closes the page";
  }
}

TEST_F(TrayPageTest, WithoutATrayIconOnlyThePageProtectsPresses) {
  Start();
  ui([&] {
    // An empty icon rectangle leaves only the page as a protected area, so a press at (0, 0)
    // closes it.
    platform.Tray()->geometry = {};
    platform.Tray()->Click();
    page()->frame = {1000, 28, 320, 273};
  });
  pressAt({0, 0});
  EXPECT_FALSE(open());
}

TEST_F(TrayPageTest, ALatePressOfAnEarlierOpeningIsIgnored) {
  Start();
  ui([&] { platform.Tray()->Click(); });
  // This callback belongs to the first opening. The next two clicks close the page and open it
  // again with a new watcher.
  std::function<void()> old = press;
  ui([&] {
    platform.Tray()->Click();
    platform.Tray()->Click();
    page()->frame = {1000, 28, 320, 273};
  });
  ASSERT_TRUE(open());
  pressAt({10, 10}, old);
  EXPECT_TRUE(open()) << "armed for the first opening";
  pressAt({10, 10});
  EXPECT_FALSE(open());
}

TEST_F(TrayPageTest, ANewCardGrowsThePageInTheSameCycle) {
  Start();
  ui([&] {
    platform.Tray()->Click();
    ui::FakeWindow* w = page();
    int before = w->invalidations;
    // With nothing changed, refresh keeps the height at 273 and adds exactly one invalidation.
    sh->refresh();
    EXPECT_EQ(w->frame.Height, 273);
    EXPECT_EQ(w->invalidations, before + 1) << "only refresh's own repaint: the plan is the same";
    state->SetCreditExhausted(true);
    // One refreshAt after credit runs out adds one row of 106, so the page grows to 273+106=379 in
    // the same call.
    sh->refreshAt(sh->clock());
    EXPECT_EQ(sh->trayPageH, 273 + 106);
    EXPECT_EQ(w->frame.Height, 273 + 106);
    EXPECT_EQ(sh->trayPagePlan.Rows.size(), 1u);
  });
}

TEST_F(TrayPageTest, UnreadyIconClickTogglesThePanelInstead) {
  // The capabilities are set before Start, so the first icon click already goes to the panel hook
  // and no watcher starts.
  state->SetCapabilities(false, false, false);
  Start();
  ui([&] {
    platform.Tray()->Click();
    EXPECT_FALSE(sh->trayPageOpen);
    EXPECT_EQ(panels, 1);
    EXPECT_EQ(watches, 0);
  });
}

TEST_F(TrayPageTest, OpeningBeforeThePageExistsDoesNothing) {
  // Without Start no page window exists, so opening leaves the flag false and starts no watcher.
  sh->openTrayPage();
  EXPECT_FALSE(sh->trayPageOpen);
  EXPECT_EQ(watches, 0);
}

}  // namespace
}  // namespace qv::desktop
