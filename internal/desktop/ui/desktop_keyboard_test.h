#pragma once
// The test desktop's keyboard and windows as its X server sees them (Xvfb with openbox, started
// by scripts/with-services.sh): the window with the input focus, the keys held down, and, for a
// failure's message, where the keyboard goes and what the window manager lists.
//
// Keys are sent through the XTest extension alone (`xdotool key` without `--window`): each press
// and its release then go through the server's own keyboard. Never `xdotool key --window ID`: it
// sends each event through XTest while ID has the focus and as a plain sent event otherwise, so a
// window that closes on a key's press (a dialog that Escape answers, a field that takes the
// focus elsewhere) gets the press through XTest and the release as a sent event that the server's
// keyboard never sees. That key then stays down, and the server repeats it into every window
// focused after it: the next dialog is answered before anyone sees it, the next field gets an
// Escape nobody typed, and with repeats off the next real press of that key is lost.
//
// A test waits until the window it means holds the focus (AwaitFocus, by the window's native id)
// before it sends keys; the keys then reach that window and no other.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "internal/testing/command.h"
#include "internal/testing/eventually.h"

namespace qv::desktop::ui {

namespace desktopkeys {

// One connection to $DISPLAY for one question; null when the display cannot be opened.
struct connection {
  connection() : c(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(c) != 0) {
      xcb_disconnect(c);
      c = nullptr;
    }
  }
  ~connection() {
    if (c != nullptr) xcb_disconnect(c);
  }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
  xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root; }
  xcb_connection_t* c;
};

inline std::string output(const std::string& command) {
  return qv::testing::RunCommand(command, {qv::testing::Capture::kOutputAndErrors, true}).output;
}

}  // namespace desktopkeys

// The keycodes the X server holds down now.
inline std::vector<int> KeysDown() {
  desktopkeys::connection x;
  std::vector<int> down;
  if (x.c == nullptr) return down;
  std::unique_ptr<xcb_query_keymap_reply_t, decltype(&free)> keys(
      xcb_query_keymap_reply(x.c, xcb_query_keymap(x.c), nullptr), &free);
  for (int k = 0; keys != nullptr && k < 256; ++k) {
    if ((keys->keys[k / 8] & (1u << (k % 8))) != 0) down.push_back(k);
  }
  return down;
}

// The window that holds the input focus (0 for none, 1 for the pointer's root).
inline uint64_t FocusedWindow() {
  desktopkeys::connection x;
  if (x.c == nullptr) return 0;
  std::unique_ptr<xcb_get_input_focus_reply_t, decltype(&free)> f(
      xcb_get_input_focus_reply(x.c, xcb_get_input_focus(x.c), nullptr), &free);
  return f != nullptr ? f->focus : 0;
}

// Waits until `window` (a native id) holds the input focus, which the window manager gives a new
// window once it has mapped and framed it; false at `limit`.
inline bool AwaitFocus(uint64_t window, std::chrono::nanoseconds limit = std::chrono::seconds(60)) {
  return window != 0 && qv::testing::Eventually([&] { return FocusedWindow() == window; }, limit,
                                                std::chrono::milliseconds(20));
}

// One window as the X server and the window manager see it: its names, class, process, map
// state and frame, on one line.
inline std::string WindowReport(uint64_t window) {
  const std::string id = std::to_string(window);
  std::string props = desktopkeys::output("xprop -id " + id +
                                          " WM_NAME _NET_WM_NAME WM_CLASS _NET_WM_PID WM_STATE");
  std::string map;
  std::istringstream info(desktopkeys::output("xwininfo -frame -id " + id));
  for (std::string line; std::getline(info, line);) {
    if (line.find("Map State:") != std::string::npos || line.find("Width:") != std::string::npos ||
        line.find("Absolute upper-left") != std::string::npos) {
      map += line + ";";
    }
  }
  for (char& ch : props) {
    if (ch == '\n' || ch == '\t') ch = ' ';
  }
  return "window " + id + ": " + props + map;
}

// Where the keyboard goes and what the window manager lists, for a failure's message: the
// focused window, whether a client holds an active keyboard grab (keys then go to that client),
// the keys held down, and each client of _NET_CLIENT_LIST with its names and map state.
inline std::string DesktopReport() {
  std::string grab = "unknown";
  {
    desktopkeys::connection x;
    if (x.c != nullptr) {
      std::unique_ptr<xcb_grab_keyboard_reply_t, decltype(&free)> g(
          xcb_grab_keyboard_reply(x.c,
                                  xcb_grab_keyboard(x.c, 0, x.root(), XCB_CURRENT_TIME,
                                                    XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                  nullptr),
          &free);
      if (g != nullptr) {
        grab = g->status == XCB_GRAB_STATUS_SUCCESS ? "none" : "held by another client";
        if (g->status == XCB_GRAB_STATUS_SUCCESS) xcb_ungrab_keyboard(x.c, XCB_CURRENT_TIME);
      }
    }
  }
  std::string down;
  for (int k : KeysDown()) down += (down.empty() ? "" : " ") + std::to_string(k);
  std::string out = "focus: " + std::to_string(FocusedWindow()) + "; keyboard grab: " + grab +
                    "; keys down: " + (down.empty() ? "none" : down) + "\nclients:";
  std::string list = desktopkeys::output("xprop -root _NET_CLIENT_LIST");
  const size_t at = list.find('#');
  std::istringstream ids(at == std::string::npos ? std::string() : list.substr(at + 1));
  for (std::string id; std::getline(ids, id, ',');) {
    const uint64_t window = std::strtoull(id.c_str(), nullptr, 16);
    if (window != 0) out += "\n  " + WindowReport(window);
  }
  return out;
}

}  // namespace qv::desktop::ui
