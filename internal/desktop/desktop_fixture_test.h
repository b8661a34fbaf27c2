#pragma once
// Tests on the test desktop (Xvfb with a window manager, started by scripts/with-services.sh):
// the real toolkit's platform, an English App around a fresh core state, and the frame these
// tests share, where the UI loop runs on the test's main thread and the checks on a second
// thread that ends the loop once they return.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "internal/desktop/app/english_app_test.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/ui/platform.h"
#include "internal/testing/eventually.h"
#include "internal/testing/services.h"

namespace qv::desktop {

// A test on the test desktop. It names the services it needs (QV_NEED_SERVICES), then opens the
// desktop, builds the App and runs its checks with `RunShell` or `RunLoop`.
class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "Qt is not built for the race detector; what this test drives is tested on "
                    "the fake platform";
#endif
  }

  // Takes the desktop for this test alone, sets the theme the pictures are taken in and opens
  // the real toolkit's platform. Call it under ASSERT_NO_FATAL_FAILURE.
  void OpenDesktop(bool dark = false) {
    TakeDesktop(dark);
    OpenPlatform();
  }
  // The two halves of `OpenDesktop`, for a test that sets up more in between.
  void TakeDesktop(bool dark) {
    lock.emplace("desktop");
    setenv("QV_DESKTOP_DARK", dark ? "1" : "0", 1);
  }
  void OpenPlatform() {
    Result<std::unique_ptr<ui::Platform>> made = ui::NewQtPlatform({});
    ASSERT_TRUE(made) << made.error().Text();
    platform = std::move(*made);
  }

  // The English App around `state`, which the test may have prepared.
  void MakeApp(std::shared_ptr<runnerActions> runner = nullptr) {
    app = EnglishApp(std::move(runner), state.get());
  }

  // Runs `loop`, the UI loop, on this thread; once it runs, `checks` run on a second thread and
  // then `stop` ends the loop from there. The loop's error.
  Error RunWithChecks(const std::function<Error()>& loop, const std::function<void()>& checks,
                      const std::function<void()>& stop) {
    std::thread second;
    platform->Post([&] {
      second = std::thread([&] {
        checks();
        stop();
      });
    });
    Error err = loop();
    if (second.joinable()) second.join();
    return err;
  }
  // The shell's loop with `checks` beside it; the shell stops once they return.
  Error RunShell(shell& sh, const std::function<void()>& checks) {
    return RunWithChecks([&] { return sh.run(); }, checks,
                         [&] { platform->RunOnMain([&] { sh.stop(); }); });
  }
  // The platform's own loop with `checks` beside it; it quits once they return.
  Error RunLoop(const std::function<void()>& checks) {
    return RunWithChecks([&] { return platform->Run([] {}); }, checks, [&] { platform->Quit(); });
  }

  // From the checks' thread: opens the main window on `tab` and waits for it to show; `shown`
  // then runs once on the UI thread. With `closePanel` the voice panel, the first surface while
  // nothing can start, is closed first so that it does not lie over the window's pictures. The
  // window's native id; 0 when it never showed.
  uint64_t OpenMainWindow(shell& sh, int tab, bool closePanel = false,
                          const std::function<void()>& shown = {}) {
    platform->RunOnMain([&] {
      if (closePanel) sh.closePanel();
      sh.openMainWindow(tab);
    });
    uint64_t id = 0;
    qv::testing::Eventually([&] {
      platform->RunOnMain([&] {
        if (sh.settings && sh.settings->Visible()) {
          id = sh.settings->NativeHandle();
          if (shown) shown();
        }
      });
      return id != 0;
    });
    return id;
  }

  // From the checks' thread: where the tray host shows the shell's icon once it has taken it in
  // and settled its own panel (the host moves and resizes the panel as icons come and go): the
  // icon lies whole on the screen and has not moved for a few reads. Empty when it never
  // settled.
  ui::Rect SettledTrayIcon(shell& sh) {
    ui::Rect last, icon;
    int same = 0;
    qv::testing::Eventually(
        [&] {
          ui::Rect screen;
          platform->RunOnMain([&] {
            icon = sh.tray ? sh.tray->Geometry() : ui::Rect{};
            if (!platform->Screens().empty()) screen = platform->Screens()[0].Bounds;
          });
          bool whole = !icon.Empty() && screen.Intersect(icon) == icon;
          same = whole && icon == last ? same + 1 : 0;
          last = icon;
          return same >= 3;
        },
        std::chrono::seconds(15), std::chrono::milliseconds(100));
    return same >= 3 ? icon : ui::Rect{};
  }

  std::optional<qv::testing::ServiceLock> lock;
  std::unique_ptr<ui::Platform> platform;
  std::unique_ptr<core::State> state = core::NewState();
  std::unique_ptr<App> app;
};

}  // namespace qv::desktop
