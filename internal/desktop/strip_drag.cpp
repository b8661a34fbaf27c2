// Dragging the voice strip and following display changes. A strip the user dragged keeps its
// place for the rest of the run (in memory only) until it no longer overlaps any display; when
// displays come and go, the strip is moved back into a work area.

#include <cstdlib>

#include "internal/desktop/shell.h"
#include "internal/desktop/voice/strip.h"

namespace qv::desktop {

std::pair<ui::Rect, bool> shell::currentWorkArea() {
  if (!ops.screens) return {{}, false};
  auto [areas, cursor] = ops.screens();
  if (areas.empty()) return {{}, false};
  return {stripWorkArea({}, false, cursor, areas), true};
}

bool shell::dragVoiceStrip(const ui::PointerEvent& ev) {
  if (!strip || !strip->visible || strip->joined || windowsDestroyed || !ops.screens) return false;
  if (ev.Kind != ui::PointerKind::Move && ev.Button != 1) return false;
  voiceStrip& s = *strip;
  switch (ev.Kind) {
    case ui::PointerKind::Press: {
      auto [areas, cursor] = ops.screens();
      if (areas.empty()) return false;
      s.dragging = true;
      s.dragMoved = false;
      s.dragPointer = cursor;
      s.dragRect = s.rect;
      return true;
    }
    case ui::PointerKind::Release: {
      bool was = s.dragging;
      s.dragging = false;
      return was;
    }
    case ui::PointerKind::Move: {
      if (!s.dragging) return false;
      auto [areas, cursor] = ops.screens();
      if (areas.empty()) {
        s.dragging = false;
        return true;
      }
      int dx = cursor.X - s.dragPointer.X;
      int dy = cursor.Y - s.dragPointer.Y;
      // A small wobble of the hand while clicking is not a drag.
      if (s.dragMoved || std::abs(dx) > stripDragThreshold || std::abs(dy) > stripDragThreshold) {
        s.dragMoved = true;
        s.manualPosition = true;
        ui::Rect work = stripWorkArea({}, false, cursor, areas);
        ui::Rect moved = s.dragRect;
        moved.X += dx;
        moved.Y += dy;
        placeVoiceStrip(clampStripRect(moved, work), work);
      }
      return true;
    }
    default:
      return false;
  }
}

namespace {

// The default place near the bottom of `work`.
ui::Rect defaultPlace(const voiceStrip& s, ui::Rect work, bool panelOpen) {
  int want = s.want > 0 ? s.want : stripW;
  return settleStripFit(stripRect({}, false, work, stripW, stripH), work, want, s.plan, panelOpen);
}

}  // namespace

std::pair<ui::Rect, ui::Rect> shell::manualStripPlacement() {
  voiceStrip& s = *strip;
  if (!ops.screens) return {s.rect, s.targetWork};
  auto [areas, cursor] = ops.screens();
  if (areas.empty()) return {s.rect, s.targetWork};
  // The display the strip overlaps most, else the one under the pointer, else the nearest.
  ui::Rect work = stripWorkArea(s.rect, true, cursor, areas);
  if (s.rect.Intersect(work).Area() > 0) return {clampStripRect(s.rect, work), work};
  s.manualPosition = false;
  s.targetField = {};
  s.hasTarget = false;
  return {defaultPlace(s, work, panelOpen), work};
}

void shell::voiceDisplaysChanged() {
  if (!strip || windowsDestroyed || !ops.screens) return;
  voiceStrip& s = *strip;
  if (!s.visible && !s.manualPosition && !panelOpen) return;
  s.dragging = false;
  auto [areas, cursor] = ops.screens();
  if (areas.empty()) return;
  ui::Rect r, work;
  if (s.manualPosition) {
    std::tie(r, work) = manualStripPlacement();
  } else {
    work = stripWorkArea(s.rect, true, cursor, areas);
    if (s.rect.Intersect(work).Area() > 0) {
      r = clampStripRect(s.rect, work);
    } else {
      r = defaultPlace(s, work, panelOpen);
      s.targetField = {};
      s.hasTarget = false;
    }
  }
  if (s.visible) {
    placeVoiceStrip(r, work);
    return;
  }
  s.rect = r;
  s.targetWork = work;
  s.hasTargetWork = work.Width > 0 && work.Height > 0;
  if (panelOpen) placeVoicePanel();
}

}  // namespace qv::desktop
