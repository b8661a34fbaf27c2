#pragma once
// Global shortcuts of a Wayland session, over the session bus.
//
// A Wayland compositor lets no client grab keys. Where the desktop offers the global-shortcut
// portal (org.freedesktop.portal.GlobalShortcuts), the registry opens one portal session and
// binds every registered shortcut there, by its stable name, with the accelerator as the
// preferred trigger; the desktop (and the user, in its dialog) decides the keys, and what it
// bound is kept per shortcut (`State`). Each change of the registered set binds the whole set
// again, once the changes have settled. An Activated signal of the session runs the shortcut's
// handler; a second Activated before its Deactivated does not (a held key fires once).
//
// In any case the registry offers the method `Press` (one string argument, the shortcut's name)
// on the session bus under `hotkeyBusName`, so that a shortcut of the desktop's own can press
// the program's hotkey where the desktop has no portal:
//   dbus-send --session --type=method_call --dest=io.quenlith.Voice
//     /io/quenlith/Voice io.quenlith.Voice.Press string:dictation
// (one line).
// Only a caller of the same user is served: the bus tells the caller's user
// (GetConnectionUnixUser), and any other is refused with AccessDenied.
//
// Threads. The registry is used on the UI thread like every ShortcutRegistry. One worker thread
// owns the bus connection; it reads the registered set under `mu` (the one lock, never held
// while a handler, a listener or the bus runs) and hands handlers and change notices to the UI
// thread through `Post`. The destructor stops and joins the worker; notices already posted
// find the registry's shared state still alive and do nothing once it is closed.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/desktop/ui/platform.h"

namespace qv::desktop::ui {

inline constexpr std::string_view hotkeyBusName = "io.quenlith.Voice";
inline constexpr std::string_view hotkeyObjectPath = "/io/quenlith/Voice";
inline constexpr std::string_view hotkeyInterface = "io.quenlith.Voice";

struct BusShortcutsOptions {
  // The bus to use (a D-Bus address); empty for the session bus.
  std::string Address;
  // Runs a function on the UI thread later (the platform's Post). Required.
  std::function<void(std::function<void()>)> Post;
  // The user whose calls of `Press` are served; -1 for the user running the program.
  int64_t OwnUID = -1;
  // How long the registered set must stay unchanged before it is bound (a capture unregisters
  // and registers both shortcuts in quick succession).
  int SettleMillis = 150;
};

// The registry; it never fails to be made: without a bus every shortcut is Unsupported.
std::unique_ptr<ShortcutRegistry> NewBusShortcuts(BusShortcutsOptions opts);

// Whether this is a Wayland session (WAYLAND_DISPLAY set, or XDG_SESSION_TYPE "wayland").
bool WaylandSession();

}  // namespace qv::desktop::ui
