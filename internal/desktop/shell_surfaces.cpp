// The shell's calls into the surfaces that their own files build: the tray page. The voice panel
// is panel_window.cpp.

#include "internal/desktop/shell.h"

namespace qv::desktop {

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
