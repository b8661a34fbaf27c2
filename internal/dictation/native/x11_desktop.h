#pragma once
// The X11 side of the desktop functions, over one XCB connection of its own: the window
// manager's idea of the front window (EWMH `_NET_ACTIVE_WINDOW` and the stacking order), the
// application behind a window, keyboard grabs held by other clients, Ctrl+V through the XTest
// extension, and never-focused windows.
//
// Private to the native layer. XCB connections are thread-safe and every request here waits for
// its own reply or check, so every method is safe from any thread and an X error (a window that
// vanished) is an answer, never a crash. Nothing here takes a lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace qv::dictation::native {

// A top-level window and the process that owns it (0 when it does not say, or says from
// another machine).
struct WindowOwner {
  uint32_t Window = 0;
  int Pid = 0;
};

class X11Desktop {
 public:
  // Connects to $DISPLAY; null when there is no X server to talk to.
  static std::unique_ptr<X11Desktop> Open();
  ~X11Desktop();
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  // Whether the server offers the XTest extension (synthetic input).
  bool HasXTest() const { return hasXTest_; }

  // The windows that may be in front, most likely first: the active window, then the rest of
  // the stacking order from the top. Windows of `ownPid`, hidden (minimised) windows and
  // panels, desktops, menus and tooltips are left out.
  std::vector<WindowOwner> FrontCandidates(int ownPid);

  // The application of a window: its desktop-file id when the window names one
  // (`_GTK_APPLICATION_ID`, `_KDE_NET_WM_DESKTOP_FILE`), else the executable of `pid`; empty
  // when neither can be told.
  std::string AppID(const WindowOwner& w);

  // Whether another client holds an active grab of the keyboard (a password prompt, a screen
  // locker, a menu): keys typed now would go to it. A grab that only lasts while keys are held
  // (a shortcut's) is waited out for up to a second.
  bool KeyboardGrabbed();

  // Posts Ctrl+V with the keyboard's own key codes, after letting go of other modifiers that
  // are held down (so the target does not see Ctrl+Alt+V). True when every event was posted.
  bool PasteKeys();

  // Sets the window's input hint to false and drops WM_TAKE_FOCUS from its protocols.
  void MakeNonKeyWindow(uint32_t window);

  // A text property of the root window (such as the accessibility bus address), if set.
  std::optional<std::string> RootText(const char* atomName);

 private:
  // Whether any key is held down now.
  bool anyKeyDown();
  X11Desktop() = default;
  uint32_t atom(const char* name);

  xcb_connection_t* conn_ = nullptr;
  uint32_t root_ = 0;
  bool hasXTest_ = false;
};

// The name of the executable of a local process, or empty.
std::string ExecutableName(int pid);

// A window-supplied application id made safe to store and compare: valid UTF-8, no control
// characters, at most 255 bytes, without a ".desktop" suffix; empty when unusable.
std::string CleanAppID(std::string_view id);

}  // namespace qv::dictation::native
