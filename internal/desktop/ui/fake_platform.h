#pragma once
// FakePlatform: a Platform for tests, without a display. Its loop runs posted functions on the
// thread that calls Run (or, without Run, whenever the test calls RunPending); its windows are
// Recorders (Window::Recording), so a test finds and clicks elements in them; the tray icon,
// dialogs, shortcuts, the folder chooser and opened addresses are recorded and scripted.
//
//   ui::FakePlatform p;
//   p.SetDialogAnswer([](const ui::MessageDialogOptions&) { return 1; });
//   ... code under test creates windows through p ...
//   ui::FakeWindow* w = p.WindowTitled("Settings");
//   w->Recording()->Frame();
//   w->Recording()->Click("Save");
//
// Threads: Post, RunOnMain, Quit and MessageDialog from any thread, like the real one; the test
// controls and everything else on the loop's thread.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/desktop/ui/platform.h"
#include "internal/desktop/ui/recorder.h"

namespace qv::desktop::ui {

class FakePlatform;

class FakeWindow final : public Window {
 public:
  FakeWindow(FakePlatform* platform, WindowOptions opts);
  ~FakeWindow() override;
  void Show(bool activate) override;
  void Hide() override;
  void Focus() override { focused = true; }
  bool Visible() const override { return visible; }
  void Invalidate() override { ++invalidations; }
  void SetSize(int width, int height) override;
  void Move(int x, int y) override;
  Rect Frame() const override { return frame; }
  void SetIgnoreMouse(bool ignore) override { ignoresMouse = ignore; }
  void SetTitle(std::string_view title) override { opts.Title = std::string(title); }
  void SetCloseHandler(std::function<bool()> fn) override { onClose = std::move(fn); }
  uint64_t NativeHandle() const override { return 0; }
  Recorder* Recording() override { return &rec; }

  // The window system asks to close the window: the handler decides; without one, it hides.
  void RequestClose();

  WindowOptions opts;
  Recorder rec;
  bool visible = false;
  bool activated = false;  // shown with activation at least once
  bool focused = false;
  bool ignoresMouse = false;
  int invalidations = 0;
  int shows = 0;
  Rect frame;
  std::function<bool()> onClose;

 private:
  FakePlatform* platform_;
};

class FakeTray final : public TrayIcon {
 public:
  explicit FakeTray(FakePlatform* platform) : platform_(platform) {}
  ~FakeTray() override;
  Error SetImagePNG(std::string_view png) override;
  void SetTooltip(std::string_view text) override { tooltip = std::string(text); }
  std::string Tooltip() const override { return tooltip; }
  void SetClickHandler(std::function<void()> fn) override { onClick = std::move(fn); }
  Rect Geometry() const override { return geometry; }
  // A click on the icon.
  void Click() {
    if (onClick) onClick();
  }

  std::string png;
  std::string tooltip;
  Rect geometry{1200, 0, 24, 24};
  std::function<void()> onClick;
  Error imageError;  // answered by SetImagePNG when set
  int images = 0;

 private:
  FakePlatform* platform_;
};

class FakeShortcuts final : public ShortcutRegistry {
 public:
  Error Register(std::string_view accelerator, std::function<void()> handler) override;
  void Unregister(std::string_view accelerator) override;
  // Presses a registered shortcut (runs its handler); false when none is registered.
  bool Press(std::string_view accelerator);
  bool Registered(std::string_view accelerator) const;
  Error RegisterNamed(std::string_view id, std::string_view description,
                      std::string_view accelerator, std::function<void()> handler) override;
  ShortcutState State(std::string_view accelerator) override;
  std::function<void()> OnChanged(std::function<void()> fn) override;

  std::map<std::string, std::function<void()>> handlers;
  std::map<std::string, std::string> names;     // accelerator → the name it is registered as
  std::map<std::string, ShortcutState> states;  // what State answers, by accelerator
  std::function<void()> changed;                // the listener, when one listens
  std::map<std::string, Error> refuse;          // accelerators whose registration fails with this
  std::vector<std::string> log;                 // "+Alt+V", "-Alt+V"

 private:
  Error add(std::string_view name, std::string_view accelerator, std::function<void()> handler);
};

class FakePlatform final : public Platform {
 public:
  FakePlatform();
  ~FakePlatform() override;

  Error Run(std::function<void()> ready) override;
  void Quit() override;
  void Post(std::function<void()> fn) override;
  bool RunOnMain(std::function<void()> fn) override;
  bool OnMainThread() const override;
  std::function<void()> OnQuitRequested(std::function<bool()> allow) override;
  std::function<void()> OnActivate(std::function<void()> fn) override;
  std::function<void()> OnDisplaysChanged(std::function<void()> fn) override;
  std::function<void()> OnThemeChanged(std::function<void()> fn) override;
  std::unique_ptr<Window> NewWindow(WindowOptions opts) override;
  Result<std::unique_ptr<TrayIcon>> NewTrayIcon(std::string_view tooltip,
                                                std::string_view png) override;
  Result<int> MessageDialog(const MessageDialogOptions& opts) override;
  std::vector<uint64_t> DialogNativeHandles() override { return {}; }
  Result<std::string> PickFolder(Window* parent, std::string_view title,
                                 std::string_view start) override;
  void OpenURL(std::string_view url, std::function<void(Error)> done) override;
  std::vector<Screen> Screens() override { return screens; }
  Point Cursor() override { return cursor; }
  bool SystemDark() override { return dark; }
  bool ReducedMotion() override { return reducedMotion; }
  float TextScale() override { return textScale; }
  void SetThemeSource(std::string_view source) override;
  ShortcutRegistry& Shortcuts() override { return shortcuts; }
  Error SetClipboardText(std::string_view text) override;
  bool OpenedAtLogin() override { return openedAtLogin; }

  // --- Test controls (loop thread).
  // Runs what was posted so far, when no loop runs; answers how many functions ran.
  int RunPending();
  // The system asks to quit; answers whether every listener allowed it (the loop then ends).
  bool RequestQuit();
  void Activate();
  void ChangeDisplays();
  void ChangeTheme();
  // Windows made so far that still exist, oldest first.
  std::vector<FakeWindow*> Windows() const;
  // The windows destroyed so far, in the order they went (their addresses, for comparison only).
  std::vector<const Window*> destroyed;
  FakeWindow* WindowTitled(std::string_view title) const;
  // The tray icon while it exists.
  FakeTray* Tray() const { return tray_; }
  bool Running() const { return running_.load(); }

  std::vector<Screen> screens = {{{0, 0, 1280, 800}, {0, 24, 1280, 776}, 1}};
  Point cursor{640, 400};
  bool dark = true;
  bool reducedMotion = false;
  float textScale = 1;
  std::string themeSource = "system";
  bool openedAtLogin = false;
  FakeShortcuts shortcuts;
  Error trayError;  // NewTrayIcon fails with it when set
  // Answers message dialogs; without one every dialog answers its Cancel index.
  std::function<Result<int>(const MessageDialogOptions&)> dialogAnswer;
  std::vector<MessageDialogOptions> dialogs;  // guarded by mu_
  std::string folderAnswer;
  std::vector<std::string> openedURLs;  // guarded by mu_ (read them once the loop is idle)
  Error openError;                      // OpenURL reports it when set
  std::string clipboard;

 private:
  friend class FakeWindow;
  friend class FakeTray;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool quit_ = false;                        // guarded by mu_
  bool ended_ = false;                       // guarded by mu_
  std::atomic<bool> running_{false};
  std::thread::id loopThread_;
  int nextListener_ = 1;
  std::map<int, std::function<bool()>> quitListeners_;
  std::map<int, std::function<void()>> activateListeners_, displayListeners_, themeListeners_;
  std::vector<FakeWindow*> windows_;
  FakeTray* tray_ = nullptr;
};

}  // namespace qv::desktop::ui
