#pragma once
// The clipboard of a Wayland session, through the compositor's data-control protocol
// (ext_data_control_manager_v1, or zwlr_data_control_manager_v1 on wlroots compositors), which
// lets a client read and set the seat's selection without a window or the keyboard focus.
//
// As on X11, the clipboard is not a store: its owner's client answers each request for its
// contents over a pipe. So whatever this program puts on the clipboard (a dictated text, or the
// user's contents given back) is served from here, by one worker thread that owns a Wayland
// connection of its own. The worker also reads the current owner's contents (every MIME type
// offered, each through a pipe) and counts the changes of the selection. What this program
// holds is gone when it exits: the compositor drops a selection whose client has left.
//
// A save is all or nothing: each type may take as long as its owner keeps sending (a pause of
// `saveStallLimit` without a byte ends it), the whole save no longer than its deadline, and a
// save that could not read every type says so instead of handing back part of the clipboard.
//
// Threads: every public method is safe from any thread; it hands its work to the worker and
// waits for the answer (a save until its deadline at most, the rest one round trip). The
// worker keeps serving other clients while it reads. After the connection fails every method
// answers "nothing".

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dictation/native/shims.h"

namespace qv::dictation::native {

// One MIME type of the clipboard and its data, as its owner served it.
struct MimeItem {
  std::string Mime;  // "text/plain;charset=utf-8", "image/png", ...
  std::shared_ptr<const std::string> Data;
};
using MimeContents = std::vector<MimeItem>;

class WaylandClipboard {
 public:
  // Connects to the compositor WAYLAND_DISPLAY names; null without one, or when it offers no
  // data-control protocol.
  static std::unique_ptr<WaylandClipboard> Open();
  // Stops the worker and joins it.
  ~WaylandClipboard();
  WaylandClipboard(const WaylandClipboard&) = delete;
  WaylandClipboard& operator=(const WaylandClipboard&) = delete;

  // Every MIME type the current owner offers, with its data (empty when the clipboard is
  // empty); nothing when any type could not be read whole by `until` or the selection changed
  // meanwhile.
  std::optional<MimeContents> Save(std::chrono::steady_clock::time_point until);
  // Takes the clipboard with the text as UTF-8 plain text; true when it is ours.
  bool SetText(std::string_view text);
  // The change count: one step for each new selection (ours included). -1 after the
  // connection failed.
  int64_t Change();
  // Takes the clipboard with `contents` only when the change count is still `change`; true
  // when written back.
  bool RestoreIf(int64_t change, MimeContents contents);

  class Worker;

 private:
  explicit WaylandClipboard(std::unique_ptr<Worker> w);
  std::unique_ptr<Worker> w_;
};

}  // namespace qv::dictation::native
