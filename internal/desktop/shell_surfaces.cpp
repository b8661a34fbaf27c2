// The shell's calls into the surfaces that their own files build: the voice panel and the tray
// page. Until the panel exists these are its plain forms: no panel.

#include "internal/desktop/shell.h"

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
  // The two images are part of the program: a failure here stops start-up.
  if (Error err = iconCache.prepare(iconAccent(accent))) return err;
  trayPNG = iconCache.images.tray;
  return nullptr;
}

bool shell::wantsGuide() {
  // No model endpoint is configured without preferences, so the guide is wanted while nothing
  // can start: no session and neither conversation nor dictation ready.
  core::Snapshot s = app->state->Snapshot();
  return !s.SessionOpen && !s.Ready && !s.DictationReady;
}

}  // namespace qv::desktop
