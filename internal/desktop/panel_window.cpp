// The voice panel's two windows: an invisible 1×1 carrier on every workspace and the focusable
// 420 × 524 flyout hanging from it, placed so that it covers the strip's row and grows upward
// from it (or downward when the row is near the top of the screen). Strip and panel read as one
// surface: while the panel is open the strip's own windows hide and the panel draws the row.
// Opening and closing only show and hide the windows; a close from the window system is a hide.

#include "internal/desktop/shell.h"
#include "internal/desktop/voice/strip.h"

namespace qv::desktop {

Error shell::newPanelAnchor() {
  panelAnchor = platform->NewWindow(carrierWindow("Quenlith Voice panel"));
  // Clicks pass through the carrier; it only holds the place the panel hangs from.
  panelAnchor->SetIgnoreMouse(true);
  return nullptr;
}

Error shell::newPanel() {
  ui::WindowOptions o = floatingWindow(std::string(appName), panelW, panelJoinedH);
  o.Parent = panelAnchor.get();
  o.Anchor = {0, 0, 1, 1};
  o.Placement = ui::FlyoutPlacement::Top;
  o.Gap = voiceFlyoutGap;
  o.Focusable = true;
  o.Shadow = true;
  o.View = [this](ui::Ctx& c) { panelView(c); };
  panel = platform->NewWindow(std::move(o));
  panel->SetCloseHandler([this] {
    // The windows live until the UI ends; the window system's close only hides them.
    hidePanelWindows();
    panelClosed();
    return false;
  });
  return nullptr;
}

void shell::hidePanelWindows() {
  if (ops.hide) {
    ops.hide(panel.get());
  } else {
    onMain([this] {
      if (panel) panel->Hide();
    });
  }
  onMain([this] {
    if (panelAnchor) panelAnchor->Hide();
  });
}

shell::cardJoin shell::stripCardJoin() {
  cardJoin j;
  ui::Rect rect;
  bool visible = false;
  if (strip) {
    rect = strip->rect;
    visible = strip->visible;
    if (strip->hasTargetWork && !strip->targetWork.Empty()) j.work = strip->targetWork;
  }
  if (j.work.Empty()) {
    if (!ops.screens) return j;
    auto [areas, cursor] = ops.screens();
    if (areas.empty()) return j;
    j.work = stripWorkArea({}, false, cursor, areas);
  }
  // A hidden strip is joined where it would first appear.
  j.row = !rect.Empty() && visible ? rect : stripRect({}, false, j.work, stripWJoined, stripH);
  j.ok = true;
  return j;
}

bool shell::stripRowOnTop() {
  if (panelOpen) return panelRowOnTop;
  cardJoin j = stripCardJoin();
  if (!j.ok) return false;
  return panelJoinedRect(j.row, j.work, panelW, panelJoinedH).second;
}

bool shell::placeVoicePanel() {
  if (!panel || !panelAnchor) return false;
  cardJoin j = stripCardJoin();
  if (!j.ok) return false;
  auto [rect, rowOnTop] = panelJoinedRect(j.row, j.work, panelW, panelJoinedH);
  if (rowOnTop != panelRowOnTop) {
    // The corners and the order of the rows follow the side.
    panelRowOnTop = rowOnTop;
    if (ops.invalidate) {
      ops.invalidate(panel.get());
    } else {
      panel->Invalidate();
    }
  }
  panelRect = rect;
  placeVoiceWindow(panel.get(), panelAnchor.get(), rect);
  return true;
}

bool shell::openPanel() {
  hideVoiceVisual();
  panelOpen = true;
  refreshStripForPaint(clock());
  if (!placeVoicePanel()) {
    panelOpen = false;
    refreshStripForPaint(clock());
    return false;
  }
  onMain([this] {
    if (!panel || !panelAnchor || !panelOpen) return;
    panelAnchor->Show(false);
    panel->Show(true);
    panel->Focus();
  });
  return true;
}

void shell::closePanel() {
  if (!panel) return;
  hidePanelWindows();
  panelClosed();
}

void shell::panelClosed() {
  if (!panelOpen) return;
  panelOpen = false;
  // The orb comes back where it was rather than where the panel pushed the strip.
  if (strip && strip->visual) strip->visual->preservePosition = true;
  refreshStripForPaint(clock());
}

}  // namespace qv::desktop
