#pragma once
// The accessibility side of the desktop functions: an AT-SPI 2 client that finds the focused
// element of the front application, reads its role and text, inserts text through its
// editable-text interface and reports its frame.
//
// Private to the native layer. libatspi is one client per process with global state and is not
// thread-safe, so there is one `Accessibility` for the process and every call is serialised by
// its one lock, held across the library calls (each bounded by a 0.3 s reply time-out). The
// library's connection is attached to a main context of our own, which nothing else runs and
// which is drained after each call, so a toolkit loop on another thread never touches it.
// The library is started only once the accessibility bus is known to answer: started without
// one, it would end the process at its first call.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/dictation/native/shims.h"

namespace qv::dictation::native {

class X11Desktop;

class Accessibility {
 public:
  // The process's client.
  static Accessibility& Get();

  // Whether the accessibility bus answers; connects on the first success. `x` helps find the
  // bus address the way the library does (the root window's AT_SPI_BUS), and may be null.
  bool Available(X11Desktop* x);
  // Whether the bus answered once: a later failure to answer is then the bus being slow.
  bool Reached();

  // The focused element among the applications of `pids` (most likely front first; at most 4
  // asked, 1 s in all): the first whose active window has a focused element. With no pids, the
  // applications on the bus in their order, except `ownPid`, where only those with an active
  // window count toward the 4. `attempt` 0 is the first try; each later one doubles the
  // request and search limits (up to four times). `slow` (may be null) is set when no element
  // was found and some request got no answer in time or the search ran out of time: the bus
  // was slow, so asking again may find one; so is an answer that no application has an active
  // window, on the first two tries (window states follow the focus a moment late); otherwise
  // the answer is that nothing has the focus.
  Element Focused(const std::vector<int>& pids, int ownPid, int attempt = 0, bool* slow = nullptr);
  // The process of the element's application, or 0.
  int PidOf(Element e);
  std::string Role(Element e);
  // The fingerprint of the element's text, -1, or `fingerprintNoAnswer`.
  int64_t FingerprintOf(Element e);
  void Release(Element e);
  // Inserts the text at the caret or over the selection of the element (text_insert.h):
  // `Secure` for a password field, `NotInserted` when it is not editable, its text did not
  // change or it did not say in time where its selection or caret is, `Failed` when the text cannot
  // be passed or the element refused it, `Unanswered` when the write or a read of the text around
  // it got no answer in time, or the text could not be read before the write; a selection then left
  // standing is described in `left` (may be null).
  InsertCode InsertInto(Element e, std::string_view text, std::optional<SelectionLeft>* left);
  // Deletes a selection that `InsertInto` left, while the element's text still holds its words
  // in their range with `text` right after them (text_insert.h); true when it was deleted.
  bool DeleteSelectionLeft(Element e, const SelectionLeft& s, std::string_view text);
  // The start and end of the element's first selection, in its toolkit's units, when it has one
  // that is not empty.
  std::optional<std::pair<int, int>> SelectionOf(Element e);
  // The element's frame on the screen when it is a text field of non-zero size.
  Frame FrameOf(Element e);

 private:
  Accessibility() = default;
  struct Impl;

  std::mutex mu_;
  bool broken_ = false;  // guarded by mu_: the library failed to start and must not be called
  bool probed_ = false;  // guarded by mu_, with probedAt_: when the bus was last looked for
  std::chrono::steady_clock::time_point probedAt_;
  Impl* impl_ = nullptr;  // guarded by mu_; made on the first successful connection, kept
                          // for the life of the process as the library is
};

}  // namespace qv::dictation::native
