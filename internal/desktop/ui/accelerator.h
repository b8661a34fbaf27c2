#pragma once
// Accelerator texts ("Alt+V", "Ctrl+Alt+D") taken apart for the desktop's shortcut services: the
// modifiers and the X keysym name of the key, and the trigger text of the desktop's
// global-shortcut portal ("CTRL+ALT+d"). Pure functions, safe from any thread.

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace qv::desktop::ui {

struct Accelerator {
  bool Ctrl = false;
  bool Alt = false;
  bool Shift = false;
  bool Super = false;  // "Cmd", "Super", "Meta"
  std::string Keysym;  // the key's X keysym name: "d", "F5", "space", "Return"
};

// Why a shortcut service did not take an accelerator, compared by identity through the
// service's own line, which names the accelerator and is what the home page shows.
inline constinit const Sentinel ErrNotShortcut{"desktop: not a shortcut"};
inline constinit const Sentinel ErrShortcutTaken{"desktop: another program already uses the keys"};
inline constinit const Sentinel ErrShortcutTwice{"desktop: the keys are already registered"};
inline constinit const Sentinel ErrShortcutNoKey{"desktop: the keyboard has no such key"};
inline constinit const Sentinel ErrShortcutsUnavailable{
    "desktop: global shortcuts are not available"};

// One or more distinct modifiers and one key, joined by "+"; fails with ErrNotShortcut
// (`desktop: "<text>" is not a shortcut`) otherwise.
Result<Accelerator> ParseAccelerator(std::string_view accelerator);

// The trigger text the desktop's shortcut portal takes: its modifier names in capitals, then the
// keysym ("CTRL+ALT+d").
std::string PortalTrigger(const Accelerator& a);

}  // namespace qv::desktop::ui
