/*
 * Provides a platform for tests that needs no display. FakePlatform keeps a mutex-guarded queue of
 * functions: Run drains it on the calling thread until Quit, RunPending drains it when no loop
 * runs, and RunOnMain posts a function and blocks until it ran or the loop ended. NewWindow
 * records each window in windows_, and a window removes itself on destruction; NewTrayIcon points
 * tray_ at the newest tray. FakeShortcuts keeps handlers by accelerator text, refuses keys already
 * held under any spelling, and logs each addition and removal. Listeners live in maps keyed by ids
 * from one counter, and each registration returns a function that erases its entry.
 */
#include "internal/desktop/ui/fake_platform.h"

#include <algorithm>

#include "internal/desktop/ui/accelerator.h"

namespace qv::desktop::ui {

// --- FakeWindow.

FakeWindow::FakeWindow(FakePlatform* platform, WindowOptions o)
    : opts(std::move(o)),
      rec(
          opts.View ? opts.View : [](Ctx&) {}, static_cast<float>(opts.Width),
          static_cast<float>(opts.Height)),
      frame{0, 0, opts.Width, opts.Height},
      platform_(platform) {}

// The destructor dereferences platform_, so the platform must outlive its windows. The window
// moves from the live list to destroyed.
FakeWindow::~FakeWindow() {
  auto& w = platform_->windows_;
  w.erase(std::remove(w.begin(), w.end(), this), w.end());
  platform_->destroyed.push_back(this);
}

// shows counts every call, and activated stays true once any call activates.
void FakeWindow::Show(bool activate) {
  visible = true;
  ++shows;
  if (activate) activated = true;
}

void FakeWindow::Hide() { visible = false; }

void FakeWindow::SetSize(int width, int height) {
  frame.Width = width;
  frame.Height = height;
  // Resizing the recorder makes later frames lay out at the new size; Move changes only the stored
  // frame.
  rec.Resize(static_cast<float>(width), static_cast<float>(height));
}

void FakeWindow::Move(int x, int y) {
  frame.X = x;
  frame.Y = y;
}

void FakeWindow::RequestClose() {
  // A handler that returns false keeps the window visible.
  if (!onClose || onClose()) visible = false;
}

// --- FakeTray.

FakeTray::~FakeTray() {
  // The platform's pointer is cleared only if it still names this tray, so destroying an older
  // tray leaves a newer one registered.
  if (platform_->tray_ == this) platform_->tray_ = nullptr;
}

Error FakeTray::SetImagePNG(std::string_view p) {
  // A scripted error leaves png and the image count unchanged.
  if (imageError) return imageError;
  png = std::string(p);
  ++images;
  return nullptr;
}

// --- FakeShortcuts.

namespace {

// Whether two accelerator texts stand for the same keys: the same text, or two spellings of one
// combination.
bool sameKeys(std::string_view a, std::string_view b) {
  // Texts match when both parse to the same modifiers and keysym. Text that fails to parse matches
  // only identical text.
  if (a == b) return true;
  Result<Accelerator> x = ParseAccelerator(a), y = ParseAccelerator(b);
  return x && y && x->Ctrl == y->Ctrl && x->Alt == y->Alt && x->Shift == y->Shift &&
         x->Super == y->Super && x->Keysym == y->Keysym;
}

}  // namespace

Error FakeShortcuts::Register(std::string_view accelerator, std::function<void()> handler) {
  // The accelerator serves as its own name, so add records nothing in names.
  return add(accelerator, accelerator, std::move(handler));
}

void FakeShortcuts::Unregister(std::string_view accelerator) {
  std::string key(accelerator);
  // Removal matches the exact text only. An unknown accelerator is neither erased nor logged.
  if (handlers.erase(key) == 0) return;
  names.erase(key);
  log.push_back("-" + key);
}

Error FakeShortcuts::RegisterNamed(std::string_view id, std::string_view,
                                   std::string_view accelerator, std::function<void()> handler) {
  // The description is ignored.
  return add(id, accelerator, std::move(handler));
}

// As the desktop's registries: keys registered already, under any spelling, are refused and
// keep their first handler.
Error FakeShortcuts::add(std::string_view name, std::string_view accelerator,
                         std::function<void()> handler) {
  std::string key(accelerator);
  // Scripted refusals are checked first and are returned as given, even for keys no one holds.
  if (auto it = refuse.find(key); it != refuse.end()) return it->second;
  // This is a linear scan because a held key may be spelled differently. The message names the
  // registering id when there is one. For example, "Alt+V" registered under "paste" and then
  // registered again gives "desktop: Alt+V is already registered as paste".
  for (const auto& [text, fn] : handlers) {
    if (!sameKeys(text, key)) continue;
    auto n = names.find(text);
    return WrapText(
        "desktop: " + key + " is already registered as " + (n == names.end() ? text : n->second),
        ErrShortcutTwice);
  }
  handlers[key] = std::move(handler);
  if (name != accelerator) names[key] = std::string(name);
  log.push_back("+" + key);
  return nullptr;
}

ShortcutState FakeShortcuts::State(std::string_view accelerator) {
  auto it = states.find(std::string(accelerator));
  // Unscripted accelerators answer a default-constructed ShortcutState.
  return it == states.end() ? ShortcutState{} : it->second;
}

std::function<void()> FakeShortcuts::OnChanged(std::function<void()> fn) {
  changed = std::move(fn);
  // The returned function clears the single stored listener.
  return [this] { changed = nullptr; };
}

bool FakeShortcuts::Press(std::string_view accelerator) {
  auto it = handlers.find(std::string(accelerator));
  if (it == handlers.end()) return false;
  // The handler is copied before it is called, so a handler that unregisters its own key does not
  // destroy the function it is running in.
  auto fn = it->second;
  if (fn) fn();
  return true;
}

bool FakeShortcuts::Registered(std::string_view accelerator) const {
  return handlers.count(std::string(accelerator)) > 0;
}

// --- FakePlatform.

FakePlatform::FakePlatform() : loopThread_(std::this_thread::get_id()) {}

// With ended_ set, later Posts are dropped and blocked RunOnMain callers wake and answer false.
FakePlatform::~FakePlatform() {
  std::lock_guard<std::mutex> lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

Error FakePlatform::Run(std::function<void()> ready) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The loop thread becomes whichever thread calls Run; until then it is the thread that
    // constructed the platform.
    loopThread_ = std::this_thread::get_id();
    // A Quit issued before Run is consumed here. Run then returns at once, dropping ready and
    // leaving the queue as it was.
    if (quit_) {
      quit_ = false;
      return nullptr;
    }
    ended_ = false;
    // ready goes to the front, so it runs before anything posted earlier.
    if (ready) queue_.push_front(std::move(ready));
  }
  running_ = true;
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Quit is checked before the queue, so functions still queued when Quit arrives never run;
      // they are cleared below.
      cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
      if (quit_) break;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    // The function runs outside the lock, so it may Post, Quit or call RunOnMain itself.
    fn();
  }
  running_ = false;
  std::lock_guard<std::mutex> lock(mu_);
  quit_ = false;
  // Until the next Run resets ended_, Posts are dropped, and the notify wakes RunOnMain waiters,
  // which then answer false.
  ended_ = true;
  queue_.clear();
  cv_.notify_all();
  return nullptr;
}

void FakePlatform::Quit() {
  std::lock_guard<std::mutex> lock(mu_);
  quit_ = true;
  cv_.notify_all();
}

void FakePlatform::Post(std::function<void()> fn) {
  if (!fn) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (ended_) return;
  queue_.push_back(std::move(fn));
  cv_.notify_all();
}

bool FakePlatform::RunOnMain(std::function<void()> fn) {
  // On the loop thread the function runs inline, since waiting for the queue there would block
  // forever.
  if (OnMainThread()) {
    fn();
    return true;
  }
  struct Wait {
    bool done = false, ran = false;
  };
  // Wait is shared between the caller and the queued function. If the loop ends first, the queue
  // is cleared, the function is destroyed unrun, and the caller wakes on ended_ with ran still
  // false.
  auto w = std::make_shared<Wait>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) return false;
    queue_.push_back([this, w, fn = std::move(fn)] {
      fn();
      std::lock_guard<std::mutex> l(mu_);
      w->done = w->ran = true;
      cv_.notify_all();
    });
    cv_.notify_all();
  }
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return w->done || ended_; });
  return w->ran;
}

bool FakePlatform::OnMainThread() const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::this_thread::get_id() == loopThread_;
}

// Each function is taken separately and run unlocked, so functions posted by a running function
// also run in this call. If A posts B, the call answers 2.
int FakePlatform::RunPending() {
  int n = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (queue_.empty()) return n;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
    ++n;
  }
}

namespace {
template <class F>
std::function<void()> addListener(std::map<int, F>& m, int& next, F fn) {
  // One counter serves all four listener maps. The returned remover holds a reference to the map,
  // so it must not be called after the platform is destroyed.
  int id = next++;
  m[id] = std::move(fn);
  return [&m, id] { m.erase(id); };
}
}  // namespace

std::function<void()> FakePlatform::OnQuitRequested(std::function<bool()> allow) {
  return addListener(quitListeners_, nextListener_, std::move(allow));
}
std::function<void()> FakePlatform::OnActivate(std::function<void()> fn) {
  return addListener(activateListeners_, nextListener_, std::move(fn));
}
std::function<void()> FakePlatform::OnDisplaysChanged(std::function<void()> fn) {
  return addListener(displayListeners_, nextListener_, std::move(fn));
}
std::function<void()> FakePlatform::OnThemeChanged(std::function<void()> fn) {
  return addListener(themeListeners_, nextListener_, std::move(fn));
}

bool FakePlatform::RequestQuit() {
  bool allow = true;
  // Listeners run from a copy of the map, so one may unregister during the call. Every listener is
  // asked even after one refuses.
  for (auto& [id, fn] : std::map<int, std::function<bool()>>(quitListeners_)) {
    if (!fn()) allow = false;
  }
  if (allow) Quit();
  return allow;
}

void FakePlatform::Activate() {
  for (auto& [id, fn] : std::map<int, std::function<void()>>(activateListeners_)) fn();
}
void FakePlatform::ChangeDisplays() {
  for (auto& [id, fn] : std::map<int, std::function<void()>>(displayListeners_)) fn();
}
void FakePlatform::ChangeTheme() {
  for (auto& [id, fn] : std::map<int, std::function<void()>>(themeListeners_)) fn();
}

std::unique_ptr<Window> FakePlatform::NewWindow(WindowOptions opts) {
  auto w = std::make_unique<FakeWindow>(this, std::move(opts));
  windows_.push_back(w.get());
  return w;
}

Result<std::unique_ptr<TrayIcon>> FakePlatform::NewTrayIcon(std::string_view tooltip,
                                                            std::string_view png) {
  // A scripted tray error fails before any tray is made. If setting the image fails, the new tray
  // is destroyed and tray_ is left as it was.
  if (trayError) return trayError;
  auto t = std::make_unique<FakeTray>(this);
  if (Error err = t->SetImagePNG(png)) return err;
  t->SetTooltip(tooltip);
  tray_ = t.get();
  return std::unique_ptr<TrayIcon>(std::move(t));
}

Result<int> FakePlatform::MessageDialog(const MessageDialogOptions& opts) {
  std::function<Result<int>(const MessageDialogOptions&)> answer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The dialog is recorded under the lock because MessageDialog may be called from any thread.
    // The answer is copied and called outside the lock, and without one the dialog answers
    // opts.Cancel.
    dialogs.push_back(opts);
    answer = dialogAnswer;
  }
  if (answer) return answer(opts);
  return opts.Cancel;
}

Result<std::string> FakePlatform::PickFolder(Window*, std::string_view, std::string_view) {
  return folderAnswer;
}

void FakePlatform::OpenURL(std::string_view url, std::function<void(Error)> done) {
  Error err;
  {
    std::lock_guard<std::mutex> lock(mu_);
    openedURLs.push_back(std::string(url));
    err = openError;
  }
  // done arrives through Post, so it runs later on the loop thread and never inside OpenURL. After
  // the loop ends, Post drops it and done never runs.
  Post([done, err] {
    if (done) done(err);
  });
}

void FakePlatform::SetThemeSource(std::string_view source) {
  themeSource = std::string(source);
  // Setting the source also notifies every theme listener.
  ChangeTheme();
}

Error FakePlatform::SetClipboardText(std::string_view text) {
  clipboard = std::string(text);
  return nullptr;
}

std::vector<FakeWindow*> FakePlatform::Windows() const { return windows_; }

FakeWindow* FakePlatform::WindowTitled(std::string_view title) const {
  for (FakeWindow* w : windows_) {
    // Answers the first live window with that title in creation order, or null when none has it.
    if (w->opts.Title == title) return w;
  }
  return nullptr;
}

}  // namespace qv::desktop::ui
