#pragma once
// The X11 CLIPBOARD selection, served and read by a connection and thread of our own.
//
// On X11 the clipboard is not a store: its owner answers every request for its contents. So
// whatever this program puts on the clipboard (a dictated text, or the user's contents given
// back) is served from here, by one worker thread that owns an XCB connection and a hidden
// window. The worker also reads other owners' contents (every target they offer, with the INCR
// protocol for large data), counts changes of the clipboard's owner through XFixes, and when it
// stops while holding the clipboard hands the contents to a clipboard manager if one runs.
//
// A save is all or nothing: each target may take as long as its owner keeps sending (INCR
// pieces included; a pause of `saveStallLimit` without one ends it), the whole save no longer
// than its deadline, and a save that could not read every target says so instead of handing
// back part of the clipboard. A target the owner itself refuses to convert is not part of what
// it can give, and is left out.
//
// Threads: every public method is safe from any thread; it hands its work to the worker and
// waits for the answer (each bounded: a save by its deadline, one round trip for the rest). Nothing
// is held while the worker runs a request; the worker serves other clients in between and while it
// waits for them. After the X connection fails every method answers "nothing".

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dictation/native/shims.h"

namespace qv::dictation::native {

// One target of the clipboard and its data, as its owner served it.
struct ClipItem {
  uint32_t Target = 0;  // atom of the target ("UTF8_STRING", "image/png", ...)
  uint32_t Type = 0;    // atom of the data's type
  uint8_t Format = 8;   // 8, 16 or 32 bits per item
  std::shared_ptr<const std::string> Data;
};
using ClipContents = std::vector<ClipItem>;

class Clipboard {
 public:
  // Connects to $DISPLAY; null without an X server or its XFixes extension.
  static std::unique_ptr<Clipboard> Open();
  // Stops the worker (handing held contents to a clipboard manager) and joins it.
  ~Clipboard();
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  // Every target the current owner offers, with its data (empty when nobody owns the
  // clipboard); nothing when any target could not be read whole by `until` or the owner
  // changed meanwhile.
  std::optional<ClipContents> Save(std::chrono::steady_clock::time_point until);
  // Takes the clipboard with the text as UTF-8 plain text; true when it is ours.
  bool SetText(std::string_view text);
  // The change count: one step for each change of the clipboard's owner (ours included) and
  // each owner that went away. -1 after the connection failed.
  int64_t Change();
  // Takes the clipboard with `contents` only when the change count is still `change`; true
  // when written back.
  bool RestoreIf(int64_t change, ClipContents contents);
  // The name of an atom of this server ("image/png"), for tests and diagnostics.
  std::string AtomName(uint32_t atom);

  class Worker;

 private:
  explicit Clipboard(std::unique_ptr<Worker> w);
  std::unique_ptr<Worker> w_;
};

}  // namespace qv::dictation::native
