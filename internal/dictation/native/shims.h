#pragma once
// The desktop functions that dictation delivery and the desktop shell need: the front
// application, its focused element, insertion through accessibility, the clipboard with a saved
// slot, a synthetic paste, the focused field's frame and windows that never take the focus.
//
// `Shims` is the one place where the dictation code touches the desktop. `NewSystemShims` gives
// the implementation of this machine: on an X11 session AT-SPI 2 for the focused element and
// its text, the window manager's active window for the front application, the CLIPBOARD
// selection (served by the shims' own X connection and thread) and XTest for Ctrl+V. In a
// Wayland session the front application is the one whose active window has the accessibility
// focus, and text goes in through the accessibility bus; the clipboard is the compositor's
// through its data-control protocol where offered, else the X server's (which the compositor
// shares with Wayland clients as far as it chooses: sway only for the X window with the
// focus), and Ctrl+V goes through a virtual keyboard where
// the compositor offers one, else through the desktop's remote-desktop portal (which asks the
// user once). Without either no paste can be posted, so a field that takes no text through
// accessibility gets it on the clipboard ("copied"). The virtual keyboard can also type a text
// key by key with a keymap of its own, for when the clipboard must not be used.
//
// Every operation is safe from any thread and bounded in time: accessibility requests give up
// after 0.3 s each and the focused-element search after 1 s and 4 applications; clipboard
// transfers have their own limits. Operations given a `Deadline` may try again until then: an
// accessibility bus that did not answer in time (a busy machine) is asked again, with longer
// limits, as long as the deadline allows, and so, twice, is one in which no application has an
// active window (its state follows the focus a moment late); an answer that names no focused
// element otherwise is final. A
// missing element, attribute or application gives each operation's "nothing" answer (an empty
// string, -1, `noElement`, `InsertCode::NotInserted`), never an error text: the callers decide
// what that means.
//
// The saved slot holds at most one saved clipboard, and only a whole one: a save that could not
// read every type the owner offers leaves the slot empty and says so, so that nothing partial is
// ever written back over the user's clipboard. A later save replaces what an earlier one left,
// and a restore consumes it whether or not it wrote anything back. Make one `Shims` per process.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/dictation/deliver.h"

namespace qv::dictation::native {

// A focused element handed to a caller. It holds the element until `ReleaseElement`, which each
// handle must be given exactly once; a released or unknown handle is ignored.
using Element = uint64_t;
inline constexpr Element noElement = 0;

// The answer of `InsertSelected`, in the order the conditions are decided.
enum class InsertCode {
  Inserted = 0,     // the text went in and the field's text changed
  NotInserted = 1,  // no element, not editable, the text did not change, or the field did not
                    // say in time where its selection or caret is: paste instead
  Secure = 2,       // secure input is on (the keyboard is grabbed, or a password field)
  Failed = 3,       // the text could not be passed or the field refused it
  Untrusted = 4,    // no accessibility bus or no synthetic input
  Unanswered = 5,   // the text was sent, but the application did not answer the write or a
                    // read of the field around it in time (or the field could not be read
                    // before it): it may have gone in, so the caller reads the field back
                    // before doing anything else
};

// A selection that an insertion went in just after and left standing, because the field did not
// answer in time whether the text went in: its range, in the units the field's toolkit counts,
// and the field's text read before the write, which holds the selected words (none when the field
// could not be read then). The caller deletes it once it sees the text in the field
// (`DeleteSelectionLeft`).
struct SelectionLeft {
  int Start = 0;
  int End = 0;
  std::optional<std::string> Before;
};

// `ElementFingerprint`'s answer when the application did not answer in time (a busy machine),
// as opposed to -1 for a text that cannot be read at all.
inline constexpr int64_t fingerprintNoAnswer = sampleNoAnswer;

// When an operation that may try again must have answered. The zero value (long past) allows
// one try.
using Deadline = std::chrono::steady_clock::time_point;

// The answer of `ClipboardSave`.
enum class SaveCode {
  Empty = 0,       // nobody owns the clipboard, or it offers nothing: the slot is empty
  Saved = 1,       // every type the owner offers was read: the slot holds them all
  Incomplete = 2,  // the owner has contents that could not all be read in time (or are too
                   // large to keep): the slot is empty, and the clipboard must be left alone
};

// Bounds on saving another owner's clipboard: how long the owner may pause without sending a
// byte before its type counts as lost, and the most a save keeps, all types together (a larger
// clipboard is not saved, and so is left alone).
inline constexpr std::chrono::milliseconds saveStallLimit{2000};
inline constexpr size_t saveBytesLimit = size_t{64} << 20;

// The screen rectangle of the focused text field, in the units the accessibility bus reports.
struct Frame {
  double X = 0, Y = 0, W = 0, H = 0;
  bool OK = false;
};

// What typing into other applications lacks; the message catalog says it in the user's words.
enum class TrustGap {
  None = 0,
  NoDisplay,                  // no X display is reachable
  NoXTest,                    // the X server offers no XTEST extension
  NoAccessibilityBus,         // the accessibility bus is not running
  NoAccessibilityBusWayland,  // the same in a Wayland session, where text is only copied
};

// The answer to a request for the permission to type into other applications.
struct TrustRequest {
  bool Trusted = false;
  TrustGap Missing = TrustGap::None;  // None when trusted
};

class Shims {
 public:
  virtual ~Shims() = default;

  // Whether the program can type into other applications: the accessibility bus and
  // synthetic keyboard input are both reachable (and always in a Wayland session, where what
  // cannot be typed is copied instead).
  virtual bool Trusted() = 0;
  // Asks again, and says what is missing.
  virtual TrustRequest RequestTrusted() = 0;

  // The front application's identifier: its desktop-file id, or the name of its executable;
  // the program's own windows are skipped. Empty when it cannot be told.
  // Asked again until `until` while the accessibility bus does not answer in time.
  virtual std::string FrontApp(Deadline until) = 0;
  std::string FrontApp() { return FrontApp(Deadline{}); }

  // The focused element of the front application, or `noElement`; asked again until `until`
  // while the accessibility bus does not answer in time.
  virtual Element FocusedElement(Deadline until) = 0;
  Element FocusedElement() { return FocusedElement(Deadline{}); }
  // Its role in the names the rest of the program uses ("AXTextField", "AXTextArea",
  // "AXComboBox", "AXSearchField", "AXButton", "AXWebArea", ...); empty when unknown.
  virtual std::string ElementRole(Element e) = 0;
  // `Fingerprint` of its text, -1 when the text cannot be read, or `fingerprintNoAnswer` when
  // the application did not answer in time. Requests to one application are answered in the
  // order they were sent, so a read that answers comes after every write sent before it.
  virtual int64_t ElementFingerprint(Element e) = 0;
  virtual void ReleaseElement(Element e) = 0;

  // Inserts the text at the caret of the focused element, over its selection if any; the
  // element is looked for until `until`. An answer `Unanswered` over a selection leaves the
  // selection in the field and says so in `left` (may be null); it is empty otherwise.
  virtual InsertCode InsertSelected(std::string_view text, Deadline until,
                                    std::optional<SelectionLeft>* left) = 0;
  InsertCode InsertSelected(std::string_view text, Deadline until) {
    return InsertSelected(text, until, nullptr);
  }
  // Deletes a selection that `InsertSelected` left, once the caller has seen the text go in:
  // only while the element's text still holds the selected words in that range with `text`
  // right after them, so that nothing the user has is lost. True when it was deleted; anything
  // else leaves the field as it is.
  virtual bool DeleteSelectionLeft(Element e, const SelectionLeft& s, std::string_view text) = 0;
  // As `InsertSelected`, into an element the caller holds (from `FocusedElement`), which spares
  // looking for the focused element again.
  virtual InsertCode InsertInto(Element e, std::string_view text,
                                std::optional<SelectionLeft>* left) = 0;

  // Saves every target the clipboard's owner offers into the saved slot, all or nothing. Each
  // target may take as long as its owner keeps sending (a stall of a couple of seconds ends
  // it), the whole save no longer than `until`.
  virtual SaveCode ClipboardSave(Deadline until) = 0;
  // Replaces the clipboard's contents with the text as plain text; true on success.
  virtual bool Copy(std::string_view text) = 0;
  // Posts Ctrl+V to the focused window; true when the key events were posted.
  virtual bool Paste() = 0;
  // Types the text into the focused window key by key, through a keyboard of the program's own
  // whose keymap holds the text's characters, without touching the clipboard; true when every
  // key was posted, false where no such keyboard exists (X11, or a compositor without virtual
  // keyboards).
  virtual bool TypeText(std::string_view text) = 0;
  // The clipboard's change count: it moves each time any client (this one included) takes the
  // clipboard or its owner goes away.
  virtual int64_t PasteboardChange() = 0;
  // Takes the saved contents out of the slot and writes them back to the clipboard only when
  // its change count is still `change`, so that whatever was copied since stays.
  virtual void RestorePasteboard(int64_t change) = 0;

  // The frame of the focused text field (a text field, text area, combo box or search field of
  // non-zero size).
  virtual Frame FocusedFrame() = 0;
  // Marks a top-level window (the desktop shell's native window id) as never taking the input
  // focus, so that clicking it leaves the focus where it was.
  virtual void MakeNonKeyWindow(uintptr_t window) = 0;
};

// The shims of this desktop session. Without an X display (and outside Wayland) every
// operation answers "nothing" and `Trusted` is false.
std::shared_ptr<Shims> NewSystemShims();

// The fingerprint of a field's text (UTF-8): for n UTF-16 code units with first unit f and last
// unit l, 7·f + 31·n + l in 32-bit arithmetic masked with 0x7fffffff; 0 for an empty text. It
// only has to change when a paste changes the field's text.
int64_t Fingerprint(std::string_view text);

}  // namespace qv::dictation::native
