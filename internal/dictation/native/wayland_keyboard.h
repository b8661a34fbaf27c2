#pragma once
// Ctrl+V in a Wayland session, through a keyboard of our own: the compositor's virtual-keyboard
// protocol (zwp_virtual_keyboard_manager_v1), which wlroots compositors (sway, Hyprland, ...)
// offer to their clients. The keys reach the client with the keyboard focus, Wayland or X.
//
// The keyboard is made when the connection opens and kept while it lives, so that applications
// already know it (they bind a keyboard only once the seat has one) when a paste is posted.
// Its keymap is the US layout, for Ctrl+V; to type a text without the clipboard it takes a
// keymap of its own whose keys are the text's characters (a few hundred at a time, the most a
// keymap that X clients can read holds), types them, and goes back to the US layout.
//
// Private to the native layer. Every method is safe from any thread: one mutex guards the
// connection, held across each paste's requests and its round trip.

#include <memory>
#include <mutex>
#include <string_view>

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
  // Types `text` (UTF-8; line breaks as Return, tabs as Tab) key by key; false for a text that
  // is not valid UTF-8 or holds other control characters (nothing is typed then), or when the
  // compositor did not take every event.
  bool TypeKeys(std::string_view text);

  struct Impl;

 private:
  explicit WaylandKeyboard(std::unique_ptr<Impl> impl);
  std::mutex mu_;
  std::unique_ptr<Impl> impl_;  // guarded by mu_
};

}  // namespace qv::dictation::native
