#pragma once
// Ctrl+V in a Wayland session, through a keyboard of our own: the compositor's virtual-keyboard
// protocol (zwp_virtual_keyboard_manager_v1), which wlroots compositors (sway, Hyprland, ...)
// offer to their clients. The keys reach the client with the keyboard focus, Wayland or X.
//
// The keyboard is made when the connection opens and kept while it lives, so that applications
// already know it (they bind a keyboard only once the seat has one) when a paste is posted.
//
// Private to the native layer. Every method is safe from any thread: one mutex guards the
// connection, held across each paste's requests and its round trip.

#include <memory>
#include <mutex>

namespace qv::dictation::native {

class WaylandKeyboard {
 public:
  // Connects to the compositor WAYLAND_DISPLAY names; null without one, or when it does not
  // offer the virtual-keyboard protocol.
  static std::unique_ptr<WaylandKeyboard> Open();
  ~WaylandKeyboard();
  WaylandKeyboard(const WaylandKeyboard&) = delete;
  WaylandKeyboard& operator=(const WaylandKeyboard&) = delete;

  // Posts Ctrl+V; true when the compositor took every event.
  bool PasteKeys();

  struct Impl;

 private:
  explicit WaylandKeyboard(std::unique_ptr<Impl> impl);
  std::mutex mu_;
  std::unique_ptr<Impl> impl_;  // guarded by mu_
};

}  // namespace qv::dictation::native
