// Watches the test desktop's tray host (trayer) from the X server's own notifications, so a
// test or benchmark sees the moment an icon is taken in instead of finding it a poll later.
#pragma once

#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace qv::cmd {

class TrayWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to $DISPLAY and finds the tray host's panel (class "panel", "trayer").
  static Result<std::unique_ptr<TrayWatch>> Open() {
    auto w = std::unique_ptr<TrayWatch>(new TrayWatch());
    w->c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(w->c_) != 0) return New("tray watch: cannot open the display");
    w->root_ = xcb_setup_roots_iterator(xcb_get_setup(w->c_)).data->root;
    w->panel_ = w->find(w->root_);
    if (w->panel_ == XCB_WINDOW_NONE) return New("tray watch: the tray host's panel is not there");
    const uint32_t rootMask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(w->c_, w->root_, XCB_CW_EVENT_MASK, &rootMask);
    const uint32_t panelMask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(w->c_, w->panel_, XCB_CW_EVENT_MASK, &panelMask);
    w->width_ = w->geometryWidth(w->panel_);
    if (w->width_ < 0) return New("tray watch: the panel has no geometry");
    return w;
  }

  ~TrayWatch() {
    if (c_ != nullptr) xcb_disconnect(c_);
  }
  TrayWatch(const TrayWatch&) = delete;
  TrayWatch& operator=(const TrayWatch&) = delete;

  // The panel's width as last seen.
  int Width() const { return width_; }

  // Waits until the panel is wider than `than` (it grows by an icon's width when it takes an
  // icon in); answers when it grew, or nothing at `limit`. Notes when the tray host reparented
  // a window into itself on the way (`Docked`).
  std::optional<Clock::time_point> AwaitWider(int than, std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
      drain();
      if (width_ > than) return grew_;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || xcb_connection_has_error(c_) != 0) return std::nullopt;
      pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
  }

  // When a window was last reparented into the panel, if one was since Open.
  std::optional<Clock::time_point> Docked() const { return docked_; }

 private:
  TrayWatch() = default;

  void drain() {
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
      const Clock::time_point at = Clock::now();
      const uint8_t type = e->response_type & 0x7f;
      if (type == XCB_CONFIGURE_NOTIFY) {
        auto* ev = reinterpret_cast<xcb_configure_notify_event_t*>(e);
        if (ev->window == panel_ && ev->width != width_) {
          width_ = ev->width;
          grew_ = at;
        }
      } else if (type == XCB_REPARENT_NOTIFY) {
        auto* ev = reinterpret_cast<xcb_reparent_notify_event_t*>(e);
        if (inPanel(ev->parent)) docked_ = at;
      }
      std::free(e);
    }
  }

  int geometryWidth(xcb_window_t w) {
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr);
    if (g == nullptr) return -1;
    const int width = g->width;
    std::free(g);
    return width;
  }

  // Whether `w` is the panel or lies inside it.
  bool inPanel(xcb_window_t w) {
    for (int depth = 0; w != XCB_WINDOW_NONE && w != root_ && depth < 16; ++depth) {
      if (w == panel_) return true;
      xcb_query_tree_reply_t* t = xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr);
      if (t == nullptr) return false;
      w = t->parent;
      std::free(t);
    }
    return false;
  }

  // The first window under `w` (depth first) whose class is "panel", "trayer".
  xcb_window_t find(xcb_window_t w) {
    static const char kClass[] = "panel\0trayer";
    xcb_get_property_reply_t* p = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64), nullptr);
    if (p != nullptr) {
      const int n = xcb_get_property_value_length(p);
      const bool match = n >= static_cast<int>(sizeof(kClass) - 1) &&
                         std::memcmp(xcb_get_property_value(p), kClass, sizeof(kClass) - 1) == 0;
      std::free(p);
      if (match) return w;
    }
    xcb_query_tree_reply_t* t = xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr);
    if (t == nullptr) return XCB_WINDOW_NONE;
    std::vector<xcb_window_t> children(xcb_query_tree_children(t),
                                       xcb_query_tree_children(t) + xcb_query_tree_children_length(t));
    std::free(t);
    for (xcb_window_t child : children) {
      if (xcb_window_t found = find(child); found != XCB_WINDOW_NONE) return found;
    }
    return XCB_WINDOW_NONE;
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = XCB_WINDOW_NONE, panel_ = XCB_WINDOW_NONE;
  int width_ = -1;
  Clock::time_point grew_{};
  std::optional<Clock::time_point> docked_;
};

}  // namespace qv::cmd
