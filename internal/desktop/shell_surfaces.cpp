// The shell's calls into the surfaces that their own files build: the voice panel and the tray
// page. Until those exist these are their plain forms: no panel, and a tray icon drawn from the
// accent.

#include "internal/desktop/icons.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/ui/render.h"

namespace qv::desktop {

Error shell::newPanelAnchor() { return nullptr; }
Error shell::newPanel() { return nullptr; }
bool shell::openPanel() { return false; }

void shell::closePanel() {
  if (!panelOpen) return;
  panelOpen = false;
  if (panel) panel->Hide();
  if (panelAnchor) panelAnchor->Hide();
}

Error shell::prepareIcons() {
  // The tray icon: the accent's rounded square with the microphone in white.
  ui::Color tint = iconAccent(accent);
  Result<ui::Bitmap> bmp = ui::RenderPaint(36, 36, 1, [&](ui::Painter& p) {
    p.FillRoundedRect({2, 2, 32, 32}, ui::Corners::All(8), ui::Brush(tint));
    p.DrawIcon(icons().iconMic, {8, 8, 20, 20}, ui::Color::RGB(255, 255, 255));
  });
  if (!bmp) return bmp.error();
  Result<std::string> png = ui::EncodePNG(*bmp);
  if (!png) return png.error();
  trayPNG = std::move(*png);
  return nullptr;
}

bool shell::wantsGuide() {
  // No model endpoint is configured without preferences, so the guide is wanted while nothing
  // can start: no session and neither conversation nor dictation ready.
  core::Snapshot s = app->state->Snapshot();
  return !s.SessionOpen && !s.Ready && !s.DictationReady;
}

}  // namespace qv::desktop
