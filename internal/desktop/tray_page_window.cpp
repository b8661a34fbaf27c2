// The tray page's window: created hidden under the tray icon at start-up, opened and closed by
// the icon's clicks, kept in step with the plan by the paint cycle, and closed by a press
// anywhere outside the page and the icon.

#include "internal/desktop/shell.h"

namespace qv::desktop {

namespace {

// The page hangs this far below the tray icon.
constexpr int trayPageGapBelowIcon = 4;

}  // namespace

void shell::newTrayPage() {
  desktop::trayOps& o = trayOps;
  if (!o.show) o.show = [](ui::Window* w) { w->Show(false); };
  if (!o.hide) o.hide = [](ui::Window* w) { w->Hide(); };
  if (!o.resize) o.resize = [](ui::Window* w, int width, int height) { w->SetSize(width, height); };
  if (!o.bounds) o.bounds = [](ui::Window* w) { return w->Frame(); };
  if (!o.iconBounds) {
    o.iconBounds = [this] { return tray ? tray->Geometry() : ui::Rect{}; };
  }
  if (!o.pointer) o.pointer = [this] { return platform->Cursor(); };
  if (!o.watchClicks) {
    o.watchClicks = [this](std::function<void()> onPress) {
      ui::Platform* p = platform;
      return watchOutsidePresses(std::move(onPress),
                                 [p](std::function<void()> fn) { p->Post(std::move(fn)); });
    };
  }
  trayPageH = trayPageHeight(currentTrayPage());
  ui::WindowOptions w;
  w.Title = std::string(appName);
  w.Width = trayPageW;
  w.Height = trayPageH;
  w.Frameless = true;
  w.Transparent = true;
  w.AlwaysOnTop = true;
  w.Focusable = false;
  w.Resizable = false;
  w.Shadow = true;
  w.AnchorToTray = true;
  w.Placement = ui::FlyoutPlacement::Bottom;
  w.Gap = trayPageGapBelowIcon;
  w.View = [this](ui::Ctx& c) { trayPageView(c); };
  trayPage = platform->NewWindow(std::move(w));
  // The system's close command never destroys the page: it only closes it.
  trayPage->SetCloseHandler([this] {
    closeTrayPage();
    return false;
  });
  refreshTrayPage = [this](Time now) { refreshTrayPageAt(now); };
}

desktop::trayPage shell::currentTrayPage() {
  core::Snapshot snap = app->state->Snapshot();
  Time now = clock();
  State st = phaser.State(snap, permission(snap), now);
  i18n::Messages m = messages();
  ViewModel vm = Project(snap, m);
  return planTrayPage(st, snap, vm, m, now);
}

void shell::toggleTrayPage() {
  core::Snapshot snap = app->state->Snapshot();
  State st = phaser.State(snap, permission(snap), clock());
  if (st == State::StateUnready || (guideHoldsPanel && guideHoldsPanel())) {
    // Nothing is set up yet: the icon leads to the guide in the voice panel.
    closeTrayPage();
    if (panelOpen) {
      closePanel();
    } else {
      showPanel();
    }
    return;
  }
  if (trayPageOpen) {
    closeTrayPage();
  } else {
    openTrayPage();
  }
}

void shell::openTrayPage() {
  if (!trayPage || trayPageOpen) return;
  trayPageOpen = true;
  uint64_t epoch = ++trayPageEpoch;
  trayPagePlan = currentTrayPage();
  trayPageH = trayPageHeight(trayPagePlan);
  trayOps.resize(trayPage.get(), trayPageW, trayPageH);
  trayOps.show(trayPage.get());
  stopTrayClicks = trayOps.watchClicks([this, epoch] { trayPagePressed(epoch); });
}

void shell::trayPagePressed(uint64_t epoch) {
  // A press armed for an earlier opening arrives late: that page is gone.
  if (!trayPageOpen || epoch != trayPageEpoch || !trayPage) return;
  ui::Point at = trayOps.pointer();
  if (trayOps.bounds(trayPage.get()).Contains(at)) return;
  // The icon's own click handler decides about presses on the icon (it closes an open page).
  if (trayOps.iconBounds().Contains(at)) return;
  closeTrayPage();
}

void shell::closeTrayPage() {
  if (!trayPageOpen) return;
  trayPageOpen = false;
  if (stopTrayClicks) {
    std::function<void()> stop = std::move(stopTrayClicks);
    stopTrayClicks = nullptr;
    stop();
  }
  if (trayPage) {
    if (trayOps.hide) {
      trayOps.hide(trayPage.get());
    } else {
      trayPage->Hide();
    }
  }
}

void shell::refreshTrayPageAt(Time) {
  if (!trayPageOpen || !trayPage) return;
  desktop::trayPage next = currentTrayPage();
  if (next == trayPagePlan) return;
  trayPagePlan = std::move(next);
  int h = trayPageHeight(trayPagePlan);
  if (h != trayPageH) {
    trayPageH = h;
    trayOps.resize(trayPage.get(), trayPageW, trayPageH);
  }
  trayPage->Invalidate();
}

void shell::trayGoPanel(bool audit) {
  closeTrayPage();
  if (audit) detailOpen = true;
  showPanel();
}

void shell::showPanel() {
  if (openPanelHook) {
    openPanelHook();
    return;
  }
  if (panelOpen && panel) {
    panel->Show(true);
    panel->Focus();
    return;
  }
  openPanel();
}

void shell::trayOpenWindow(int t) {
  closeTrayPage();
  openMainWindow(t);
}

}  // namespace qv::desktop
