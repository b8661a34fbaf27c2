#pragma once
// Platform: the application loop and what the desktop offers besides the element tree —
// windows (frameless, translucent, always on top, never taking focus, pass-through, anchored
// flyouts), the tray icon, message dialogs, the folder picker, opening addresses, displays and
// the cursor, the appearance, global shortcuts and the clipboard.
//
// `NewQtPlatform` gives the real one (Qt 6 on X11, with Wayland refusing what it cannot do);
// `NewFakePlatform` (fake_platform.h) one for tests, whose windows are recorders.
//
// Threads. `Run` runs the loop on the thread that created the platform (the process's main
// thread) and returns when the loop ends. `Post`, `RunOnMain`, `Quit`, `MessageDialog` and
// `OpenURL` may be called from any thread; everything else, and every method of a Window or a
// TrayIcon, only on the UI thread (inside the loop, or before `Run` starts it). Listeners run
// on the UI thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/desktop/ui/element.h"
#include "internal/desktop/ui/geometry.h"

namespace qv::desktop::ui {

class Recorder;

// One display: its whole area and the part free of panels and docks, in screen points.
struct Screen {
  Rect Bounds;
  Rect WorkArea;
  float Scale = 1;  // device pixels per point
};

enum class FlyoutPlacement : uint8_t { None, Top, Bottom };

struct WindowOptions {
  std::string Title;
  int Width = 400;
  int Height = 300;
  int MinWidth = 0;
  int MinHeight = 0;
  bool Frameless = false;
  bool Transparent = false;  // the window's background is see-through where nothing is drawn
  bool AlwaysOnTop = false;
  // A window that never takes the keyboard focus: shown without activating it, so the user
  // keeps typing into the application in front.
  bool Focusable = true;
  bool Resizable = true;
  bool Shadow = true;
  bool AllWorkspaces = false;
  // A carrier only holds a position for the flyouts hanging from it; it is never drawn.
  bool Carrier = false;
  // A flyout hangs from `Parent` (or from the tray icon with `AnchorToTray`): it is placed
  // against `Anchor` (a rectangle in the parent, or the tray icon's rectangle) on the side
  // `Placement` says, `Gap` points away, centred across, and moves with its parent.
  class Window* Parent = nullptr;
  Rect Anchor;
  FlyoutPlacement Placement = FlyoutPlacement::None;
  int Gap = 0;
  bool AnchorToTray = false;
  // The window's frame is saved under this key when it is hidden and restored when made again.
  std::string FrameKey;
  // The content, built on every repaint.
  std::function<void(Ctx&)> View;
};

class Window {
 public:
  virtual ~Window() = default;
  // `activate` false shows the window without taking the focus from the application in front.
  virtual void Show(bool activate) = 0;
  virtual void Hide() = 0;
  virtual void Focus() = 0;
  virtual bool Visible() const = 0;
  // Asks for a repaint (and so a new frame of the view).
  virtual void Invalidate() = 0;
  virtual void SetSize(int width, int height) = 0;
  virtual void Move(int x, int y) = 0;
  // The window's rectangle on the screen.
  virtual Rect Frame() const = 0;
  // Lets every mouse event through to what lies below.
  virtual void SetIgnoreMouse(bool ignore) = 0;
  virtual void SetTitle(std::string_view title) = 0;
  // Called when the window system asks to close the window; answering false keeps it (the
  // caller usually hides it instead). Without a handler the window hides.
  virtual void SetCloseHandler(std::function<bool()> fn) = 0;
  // The native window id (the X window), 0 when none.
  virtual uint64_t NativeHandle() const = 0;
  // The fake platform's windows are recorders; the real ones answer null.
  virtual Recorder* Recording() { return nullptr; }
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // A PNG image; a PNG that does not decode is refused.
  virtual Error SetImagePNG(std::string_view png) = 0;
  virtual void SetTooltip(std::string_view text) = 0;
  virtual std::string Tooltip() const = 0;
  // A primary click on the icon.
  virtual void SetClickHandler(std::function<void()> fn) = 0;
  // The icon's rectangle on the screen; empty while the tray host has not placed it.
  virtual Rect Geometry() const = 0;
};

// Where a registered shortcut stands with the desktop.
struct ShortcutState {
  enum class Kind : uint8_t {
    Grabbed,      // the program holds the keys itself (X11), or nothing is registered
    Pending,      // the desktop has not answered yet
    Bound,        // the desktop bound it; `Trigger` says to what
    Refused,      // the desktop did not bind it
    Unsupported,  // the desktop gives applications no global shortcuts
  };
  Kind How = Kind::Grabbed;
  // The desktop's own description of the keys it bound ("Ctrl+Alt+D"); may differ from the
  // accelerator asked for, since the user has the last word.
  std::string Trigger;
  // A command that presses the shortcut, for a shortcut of the desktop's own (Refused and
  // Unsupported); empty when the program could not offer one.
  std::string Command;
};

// Global keyboard shortcuts by accelerator text: one or two modifiers ("Cmd", "Ctrl", "Alt",
// "Shift") and a key name, joined by "+" ("Alt+V", "Ctrl+Alt+D").
class ShortcutRegistry {
 public:
  virtual ~ShortcutRegistry() = default;
  // Fails when the text is not an accelerator, when another program holds the combination,
  // when this registry holds it already (the same text or another spelling of the combination:
  // the first registration keeps the keys and its handler; a caller changing a shortcut
  // unregisters the old text first), or where the desktop has no global shortcuts (Wayland);
  // each failure compares equal to its sentinel in accelerator.h.
  virtual Error Register(std::string_view accelerator, std::function<void()> handler) = 0;
  virtual void Unregister(std::string_view accelerator) = 0;
  // As Register, under a stable name ("dictation") and with a line for the desktop's list of
  // shortcuts: where the desktop binds the keys itself, it remembers the user's choice by name.
  // A clash with a named shortcut says its name.
  virtual Error RegisterNamed(std::string_view id, std::string_view description,
                              std::string_view accelerator, std::function<void()> handler) {
    (void)id;
    (void)description;
    return Register(accelerator, std::move(handler));
  }
  // What the desktop made of a registered accelerator.
  virtual ShortcutState State(std::string_view accelerator) {
    (void)accelerator;
    return {};
  }
  // Called on the UI thread when a state may have changed; answers a function that removes the
  // listener.
  virtual std::function<void()> OnChanged(std::function<void()> fn) {
    (void)fn;
    return [] {};
  }
};

struct MessageDialogOptions {
  std::string Type = "info";  // "info", "warning" or "error"
  std::string Title;
  std::string Message;
  std::string Detail;
  std::vector<std::string> Buttons;  // left to right
  int Default = 0;
  int Cancel = 0;  // the answer when the dialog is dismissed
  Window* Parent = nullptr;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Runs the application loop; `ready` runs on the UI thread once the loop runs. Returns when
  // the loop ends (Quit, or a quit request that the listener allowed).
  virtual Error Run(std::function<void()> ready) = 0;
  // Ends the loop. Any thread.
  virtual void Quit() = 0;
  // Runs `fn` on the UI thread later. Any thread; dropped once the loop has ended.
  virtual void Post(std::function<void()> fn) = 0;
  // Runs `fn` on the UI thread and waits for it: at once on the UI thread. False (and `fn` not
  // run) when the loop has ended or ends first.
  virtual bool RunOnMain(std::function<void()> fn) = 0;
  virtual bool OnMainThread() const = 0;

  // Listeners; each call answers a function that removes the listener.
  // The system asks the program to quit (logout, a termination signal): `allow` answers whether
  // the loop may end now; when it answers false the loop goes on.
  virtual std::function<void()> OnQuitRequested(std::function<bool()> allow) = 0;
  // The program was opened again while running.
  virtual std::function<void()> OnActivate(std::function<void()> fn) = 0;
  virtual std::function<void()> OnDisplaysChanged(std::function<void()> fn) = 0;
  // The appearance (dark, reduced motion, text scale) may have changed.
  virtual std::function<void()> OnThemeChanged(std::function<void()> fn) = 0;

  virtual std::unique_ptr<Window> NewWindow(WindowOptions opts) = 0;
  // Fails when the desktop has no tray ("desktop: no system tray is available").
  virtual Result<std::unique_ptr<TrayIcon>> NewTrayIcon(std::string_view tooltip,
                                                        std::string_view png) = 0;
  // A modal dialog; answers the index of the pressed button (Cancel when dismissed). Any
  // thread: from another thread it is shown on the UI thread and waited for.
  virtual Result<int> MessageDialog(const MessageDialogOptions& opts) = 0;
  // The native window ids (the X windows) of the message dialogs on the screen now, the one
  // opened last at the end; empty when none shows or where a dialog has no native window. What
  // the program made is found by the ids the toolkit holds, never by a title that another
  // window could share.
  virtual std::vector<uint64_t> DialogNativeHandles() = 0;
  // The native folder chooser; an empty text when the user cancelled.
  virtual Result<std::string> PickFolder(Window* parent, std::string_view title,
                                         std::string_view start) = 0;
  // Opens an address with the desktop's handler; `done` (UI thread) gets null or why not.
  virtual void OpenURL(std::string_view url, std::function<void(Error)> done) = 0;
  virtual std::vector<Screen> Screens() = 0;
  virtual Point Cursor() = 0;
  virtual bool SystemDark() = 0;
  virtual bool ReducedMotion() = 0;
  virtual float TextScale() = 0;
  // "system", "light" or "dark": what SystemDark answers from now on.
  virtual void SetThemeSource(std::string_view source) = 0;
  virtual ShortcutRegistry& Shortcuts() = 0;
  virtual Error SetClipboardText(std::string_view text) = 0;
  // The program was started by the session at login.
  virtual bool OpenedAtLogin() = 0;
};

struct QtOptions {
  std::string AppName = "Quenlith Voice";
  // The file that keeps the frames of windows with a FrameKey; empty keeps none.
  std::string FrameStore;
  bool OpenedAtLogin = false;
};

// The Qt platform. At most one exists at a time (Qt has one application object per process); a
// second one while the first lives fails. Fails with "desktop: no display" without a display.
// The environment can fix the appearance for tests: QV_DESKTOP_DARK and
// QV_DESKTOP_REDUCED_MOTION ("1" or "0") and QV_DESKTOP_TEXT_SCALE (a number).
Result<std::unique_ptr<Platform>> NewQtPlatform(QtOptions opts);

}  // namespace qv::desktop::ui
