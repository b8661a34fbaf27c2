// The Qt platform: the application object and its loop, posting to the UI thread, quit
// requests (session logout, termination signals), displays, appearance, dialogs, the folder
// chooser, opening addresses, pop-up menus, the clipboard and saved window frames.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMenu>
#include <QMessageBox>
#include <QPalette>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QSpacerItem>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/atomic_file.h"
#include "internal/base/json.h"
#include "internal/base/utf8.h"
#include "internal/desktop/ui/bus_shortcuts.h"
#include "internal/desktop/ui/qt_internal.h"

namespace qv::desktop::ui {

namespace {

// Qt has one application object per process; it is made once and kept (destroying and making it
// again is not something Qt supports well), and one platform at a time drives it.
QApplication* application = nullptr;
// Makes sure only one QtPlatform exists at a time. NewQtPlatform sets it, and the destructor or a
// failed display check clears it.
std::atomic<bool> platformAlive{false};

// Self-pipe for signals. The handler only writes one byte, and the UI thread reads it through a
// QSocketNotifier. The pair is made once and kept across runs.
int sigPipe[2] = {-1, -1};
void onSignal(int) {
  char c = 1;
  ssize_t r = write(sigPipe[1], &c, 1);
  (void)r;
}

// Unset, empty or non-numeric values give nullopt. A leading number followed by other text is
// accepted: "1x" reads as 1.
std::optional<float> envNumber(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == 0) return std::nullopt;
  char* end = nullptr;
  float f = std::strtof(v, &end);
  if (end == v) return std::nullopt;
  return f;
}

// Checks run in order. An explicit QT_QPA_PLATFORM is left as chosen. Wayland without DISPLAY lets
// Qt use Wayland. With no display at all it fails. Otherwise it probes the X server.
Error checkDisplay() {
  const char* qpa = std::getenv("QT_QPA_PLATFORM");
  if (qpa != nullptr && *qpa != 0) return nullptr;
  const char* display = std::getenv("DISPLAY");
  bool x = display != nullptr && *display != 0;
  // The strip, the panel and the voice visual are frameless windows placed at given points and
  // kept above the rest; a Wayland client may not place its windows, so in a Wayland session the
  // windows go to its X server (XWayland) when it runs one.
  if (WaylandSession() && !x) return nullptr;
  if (!x) return New("desktop: no display");
  // Qt ends the process when it cannot connect; find out first.
  xcb_connection_t* c = xcb_connect(display, nullptr);
  bool bad = xcb_connection_has_error(c) != 0;
  xcb_disconnect(c);
  if (bad) {
    if (WaylandSession()) return nullptr;  // Qt's own Wayland client, without placed windows
    return New(std::string("desktop: no display: cannot connect to ") + display);
  }
  // This must be set before QApplication is made, which NewQtPlatform does only after this check.
  if (WaylandSession()) setenv("QT_QPA_PLATFORM", "xcb", 1);
  return nullptr;
}

// Tells when the application's palette or the platform theme changed.
class ThemeWatch final : public QObject {
 public:
  explicit ThemeWatch(std::function<void()> fn) : fn_(std::move(fn)) {}
  bool eventFilter(QObject* o, QEvent* e) override {
    if (o == qApp &&
        (e->type() == QEvent::ApplicationPaletteChange || e->type() == QEvent::ThemeChange)) {
      fn_();
    }
    // Returning false lets every event go on to Qt unchanged.
    return false;
  }

 private:
  std::function<void()> fn_;
};

}  // namespace

struct QtPlatform::Impl {
  std::thread::id mainThread;
  // A shared pointer, so each posted closure keeps its own copy and can still check it after the
  // platform is destroyed.
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> running{false};
  // Set by Quit before Run starts, and consumed by the next Run, which then returns at once.
  std::atomic<bool> quitEarly{false};

  // done means the waiting caller may stop waiting. ran means the function actually ran. When the
  // loop ends, Run sets done without ran.
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool ran = false;
  };
  std::mutex waitersMu;
  std::set<std::shared_ptr<Waiter>> waiters;  // guarded by waitersMu

  // Ids start at 1 and are never reused, so a stale remover cannot erase a later listener.
  int nextListener = 1;
  std::map<int, std::function<bool()>> quitListeners;
  std::map<int, std::function<void()>> activateListeners, displayListeners, themeListeners;

  std::string themeSource = "system";
  std::unique_ptr<ShortcutRegistry> shortcuts;
  std::vector<QMetaObject::Connection> connections;
  QSocketNotifier* sigNotifier = nullptr;
  std::unique_ptr<ThemeWatch> themeWatch;
  struct sigaction oldTerm {
  }, oldInt{}, oldHup{};

  bool framesLoaded = false;
  std::map<std::string, Rect> frames;

  // The message dialogs open now, oldest first (nested ones follow the dialog they opened from).
  std::vector<QPointer<QMessageBox>> dialogs;

  // The returned remover refers to the map, so it must be called while this Impl still exists.
  template <class F>
  std::function<void()> add(std::map<int, F>& m, F fn) {
    int id = nextListener++;
    m[id] = std::move(fn);
    return [&m, id] { m.erase(id); };
  }
};

Result<std::unique_ptr<Platform>> NewQtPlatform(QtOptions opts) {
  // exchange both tests and claims the flag, so two concurrent calls cannot both get through.
  if (platformAlive.exchange(true)) return New("desktop: a platform already runs in this process");
  if (application == nullptr) {
    if (Error err = checkDisplay()) {
      platformAlive = false;
      return err;
    }
    // These are static because QApplication keeps referring to argc and argv for its whole life.
    static int argc = 1;
    static char arg0[] = "quenlith-voice";
    static char* argv[] = {arg0, nullptr};
    QApplication::setAttribute(Qt::AA_DontShowIconsInMenus, false);
    application = new QApplication(argc, argv);
    // The toolkit converts large images on its thread pool (a shaped window's mask, the icons'
    // artwork), whose threads would otherwise wait half a minute for more before they end: at
    // rest they should be gone in moments.
    QThreadPool::globalInstance()->setExpiryTimeout(2000);
    InstallAccessibility();
  }
  // The names and quit policy are applied on every call, including when an earlier platform
  // already made the application.
  QApplication::setApplicationName(QtString(opts.AppName));
  QApplication::setApplicationDisplayName(QtString(opts.AppName));
  QApplication::setDesktopFileName("quenlith-voice");
  QApplication::setQuitOnLastWindowClosed(false);
  return std::unique_ptr<Platform>(std::make_unique<QtPlatform>(std::move(opts)));
}

QtPlatform::QtPlatform(QtOptions opts) : impl_(std::make_unique<Impl>()), opts_(std::move(opts)) {
  impl_->mainThread = std::this_thread::get_id();
  // In a Wayland session, shortcuts go through the bus backend, whose callbacks reach the UI
  // thread by Post. Otherwise the X11 backend is used.
  if (WaylandSession()) {
    BusShortcutsOptions bus;
    bus.Post = [this](std::function<void()> fn) { Post(std::move(fn)); };
    impl_->shortcuts = NewBusShortcuts(std::move(bus));
  } else {
    impl_->shortcuts = NewX11Shortcuts(this);
  }
}

QtPlatform::~QtPlatform() {
  // The shortcuts are torn down first so none of their callbacks can arrive. Setting ended then
  // drops anything already posted.
  impl_->shortcuts.reset();
  // Anything still posted belongs to this platform's life and is dropped.
  impl_->ended->store(true);
  platformAlive = false;
}

Error QtPlatform::Run(std::function<void()> ready) {
  // The main thread here is the thread that made the platform. The setup below is undone in
  // reverse after exec returns.
  if (!OnMainThread()) return New("desktop: the application loop must run on the main thread");
  if (impl_->quitEarly.exchange(false)) return nullptr;
  // Cleared so that Posts work again after an earlier run ended.
  impl_->ended->store(false);
  impl_->running = true;

  // Termination signals become quit requests on the UI thread.
  if (sigPipe[0] < 0 && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sigPipe) != 0) {
    sigPipe[0] = sigPipe[1] = -1;
  }
  if (sigPipe[0] >= 0) {
    impl_->sigNotifier = new QSocketNotifier(sigPipe[0], QSocketNotifier::Read);
    QObject::connect(impl_->sigNotifier, &QSocketNotifier::activated, [this] {
      char buf[16];
      // One read drains up to 16 bytes, so signals that arrive together become a single quit
      // request.
      ssize_t r = read(sigPipe[0], buf, sizeof buf);
      (void)r;
      FireQuitRequested(true);
    });
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets system calls interrupted by these signals resume. The old actions are kept
    // and restored when the loop ends.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, &impl_->oldTerm);
    sigaction(SIGINT, &sa, &impl_->oldInt);
    sigaction(SIGHUP, &sa, &impl_->oldHup);
  }
  auto& conns = impl_->connections;
  conns.push_back(
      QObject::connect(qApp, &QGuiApplication::commitDataRequest, [this](QSessionManager& m) {
        bool allow = true;
        for (auto& [id, fn] : std::map<int, std::function<bool()>>(impl_->quitListeners)) {
          if (!fn()) allow = false;
        }
        if (!allow) m.cancel();
      }));
  // Both the full geometry and the available geometry (panels taken off) report a change.
  auto watchScreen = [this](QScreen* s) {
    impl_->connections.push_back(QObject::connect(s, &QScreen::geometryChanged,
                                                  [this](const QRect&) { FireDisplaysChanged(); }));
    impl_->connections.push_back(QObject::connect(s, &QScreen::availableGeometryChanged,
                                                  [this](const QRect&) { FireDisplaysChanged(); }));
  };
  for (QScreen* s : QGuiApplication::screens()) watchScreen(s);
  conns.push_back(
      QObject::connect(qApp, &QGuiApplication::screenAdded, [this, watchScreen](QScreen* s) {
        watchScreen(s);
        FireDisplaysChanged();
      }));
  conns.push_back(QObject::connect(qApp, &QGuiApplication::screenRemoved,
                                   [this](QScreen*) { FireDisplaysChanged(); }));
  impl_->themeWatch = std::make_unique<ThemeWatch>([this] {
    for (auto& [id, fn] : std::map<int, std::function<void()>>(impl_->themeListeners)) fn();
  });
  qApp->installEventFilter(impl_->themeWatch.get());
  // Queued, so ready runs on the first turn of the event loop after exec has started.
  if (ready) QTimer::singleShot(0, qApp, std::move(ready));

  int rc = QApplication::exec();

  impl_->running = false;
  // Waiters still blocked in RunOnMain are woken with done but not ran, so they return false.
  impl_->ended->store(true);
  {
    std::lock_guard<std::mutex> lock(impl_->waitersMu);
    for (const auto& w : impl_->waiters) {
      std::lock_guard<std::mutex> wl(w->mu);
      w->done = true;
      w->cv.notify_all();
    }
    impl_->waiters.clear();
  }
  for (auto& c : impl_->connections) QObject::disconnect(c);
  impl_->connections.clear();
  if (impl_->themeWatch) qApp->removeEventFilter(impl_->themeWatch.get());
  impl_->themeWatch.reset();
  if (impl_->sigNotifier != nullptr) {
    sigaction(SIGTERM, &impl_->oldTerm, nullptr);
    sigaction(SIGINT, &impl_->oldInt, nullptr);
    sigaction(SIGHUP, &impl_->oldHup, nullptr);
    delete impl_->sigNotifier;
    impl_->sigNotifier = nullptr;
  }
  // A non-zero exit status from exec becomes an error.
  if (rc != 0) return New("desktop: the application loop ended with status " + std::to_string(rc));
  return nullptr;
}

void QtPlatform::Quit() {
  if (!impl_->running) {
    impl_->quitEarly = true;
    return;
  }
  // Queued, so the quit is taken from within the running loop.
  QMetaObject::invokeMethod(
      qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

void QtPlatform::Post(std::function<void()> fn) {
  // The closure checks ended again when it runs, because the loop may have ended between posting
  // and running.
  if (!fn || impl_->ended->load()) return;
  QMetaObject::invokeMethod(
      qApp,
      [ended = impl_->ended, fn = std::move(fn)] {
        if (!ended->load()) fn();
      },
      Qt::QueuedConnection);
}

bool QtPlatform::RunOnMain(std::function<void()> fn) {
  // On the UI thread it runs inline, since posting and then waiting would block that thread
  // forever.
  if (OnMainThread()) {
    fn();
    return true;
  }
  if (impl_->ended->load() || !impl_->running) return false;
  // The waiter is registered before posting, so Run's teardown can find it and wake it.
  auto w = std::make_shared<Impl::Waiter>();
  {
    std::lock_guard<std::mutex> lock(impl_->waitersMu);
    impl_->waiters.insert(w);
  }
  Post([w, fn = std::move(fn), impl = impl_.get()] {
    fn();
    {
      std::lock_guard<std::mutex> lock(impl->waitersMu);
      impl->waiters.erase(w);
    }
    std::lock_guard<std::mutex> wl(w->mu);
    w->ran = w->done = true;
    w->cv.notify_all();
  });
  std::unique_lock<std::mutex> wl(w->mu);
  w->cv.wait(wl, [&] { return w->done; });
  return w->ran;
}

bool QtPlatform::OnMainThread() const { return std::this_thread::get_id() == impl_->mainThread; }

// Each On... method returns a function that removes the listener.
std::function<void()> QtPlatform::OnQuitRequested(std::function<bool()> allow) {
  return impl_->add(impl_->quitListeners, std::move(allow));
}
std::function<void()> QtPlatform::OnActivate(std::function<void()> fn) {
  return impl_->add(impl_->activateListeners, std::move(fn));
}
std::function<void()> QtPlatform::OnDisplaysChanged(std::function<void()> fn) {
  return impl_->add(impl_->displayListeners, std::move(fn));
}
std::function<void()> QtPlatform::OnThemeChanged(std::function<void()> fn) {
  return impl_->add(impl_->themeListeners, std::move(fn));
}

void QtPlatform::FireDisplaysChanged() {
  for (auto& [id, fn] : std::map<int, std::function<void()>>(impl_->displayListeners)) fn();
}

// Every listener is asked. Any false stops the quit. The argument is not used.
void QtPlatform::FireQuitRequested(bool) {
  bool allow = true;
  for (auto& [id, fn] : std::map<int, std::function<bool()>>(impl_->quitListeners)) {
    if (!fn()) allow = false;
  }
  if (allow) QCoreApplication::quit();
}

std::unique_ptr<Window> QtPlatform::NewWindow(WindowOptions opts) {
  return std::make_unique<QtWindow>(this, std::move(opts));
}

namespace {

// Room a window manager's title bar takes beside the title: its icon and three buttons with
// their margins (openbox's own need a little under 100 pixels; others' are larger).
constexpr int titleBarRoom = 140;

// A short question leaves the box narrower than its title, which the window manager shows with
// the program's name after it ("Clear dictation history… — Quenlith Voice") and cuts in the
// middle where it does not fit. The box is made as wide as the whole title needs, measured in
// the bold face title bars use, and never wider than the screen.
void widenForTitle(QMessageBox& box) {
  // Rebuilds the title as the window manager shows it, then measures it. Example: a title 300
  // pixels wide needs 440, capped at the screen's available width minus 32.
  QString shown = box.windowTitle();
  const QString name = QGuiApplication::applicationDisplayName();
  if (!name.isEmpty() && !shown.endsWith(name)) shown += QString::fromUtf8(" — ") + name;
  QFont bold = box.font();
  bold.setBold(true);
  int need = QFontMetrics(bold).horizontalAdvance(shown) + titleBarRoom;
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    need = std::min(need, screen->availableGeometry().width() - 32);
  }
  auto* grid = qobject_cast<QGridLayout*>(box.layout());
  if (grid == nullptr || need <= 0) return;
  // The spacer goes in a new row spanning every column. Its Minimum policy keeps the layout from
  // going narrower than need.
  grid->addItem(new QSpacerItem(need, 0, QSizePolicy::Minimum, QSizePolicy::Expanding),
                grid->rowCount(), 0, 1, grid->columnCount());
}

}  // namespace

Result<int> QtPlatform::MessageDialog(const MessageDialogOptions& opts) {
  // Off the UI thread it calls itself again through RunOnMain. If the loop ends before that runs,
  // the caller gets the closed-window error.
  if (!OnMainThread()) {
    Result<int> out = New("desktop: the window is closed");
    if (!RunOnMain([&] { out = MessageDialog(opts); })) return New("desktop: the window is closed");
    return out;
  }
  QMessageBox box;
  box.setIcon(opts.Type == "warning" ? QMessageBox::Warning
              : opts.Type == "error" ? QMessageBox::Critical
                                     : QMessageBox::Information);
  box.setWindowTitle(QtString(opts.Title));
  box.setText(QtString(opts.Message));
  if (!opts.Detail.empty()) box.setInformativeText(QtString(opts.Detail));
  std::vector<QPushButton*> buttons;
  for (const std::string& b : opts.Buttons) {
    buttons.push_back(box.addButton(QtString(b), QMessageBox::ActionRole));
  }
  // With no buttons given, a single OK button is index 0.
  if (buttons.empty()) buttons.push_back(box.addButton(QMessageBox::Ok));
  widenForTitle(box);
  int last = static_cast<int>(buttons.size()) - 1;
  // Default and Cancel are clamped to valid indexes. Example: two buttons with Cancel = 5 use
  // index 1.
  box.setDefaultButton(buttons[static_cast<size_t>(std::clamp(opts.Default, 0, last))]);
  box.setEscapeButton(buttons[static_cast<size_t>(std::clamp(opts.Cancel, 0, last))]);
  // Tracked only while exec runs. The erase removes this box and any box that has already been
  // destroyed.
  impl_->dialogs.emplace_back(&box);
  box.exec();
  std::erase_if(impl_->dialogs,
                [&](const QPointer<QMessageBox>& d) { return d.isNull() || d == &box; });
  auto it = std::find(buttons.begin(), buttons.end(), box.clickedButton());
  // Closing the box or pressing Escape without a click reports the clamped Cancel index.
  if (it == buttons.end()) return std::clamp(opts.Cancel, 0, last);
  return static_cast<int>(it - buttons.begin());
}

std::vector<uint64_t> QtPlatform::DialogNativeHandles() {
  std::vector<uint64_t> out;
  for (const QPointer<QMessageBox>& d : impl_->dialogs) {
    // Only a dialog on the screen has its native window for certain; asking a hidden one for its
    // id would make one.
    if (!d.isNull() && d->isVisible()) out.push_back(static_cast<uint64_t>(d->winId()));
  }
  return out;
}

Result<std::string> QtPlatform::PickFolder(Window* parent, std::string_view title,
                                           std::string_view start) {
  if (!OnMainThread()) return New("desktop: the folder chooser opens on the UI thread only");
  QWidget* w = nullptr;
  // Only a QtWindow gives the chooser a parent. Cancelling returns an empty string.
  if (auto* qw = dynamic_cast<QtWindow*>(parent)) w = qw->surface();
  QString dir = QFileDialog::getExistingDirectory(w, QtString(title), QtString(start),
                                                  QFileDialog::ShowDirsOnly);
  return StdString(dir);
}

void QtPlatform::OpenURL(std::string_view url, std::function<void(Error)> done) {
  // done is always called on the UI thread, through Post, even when the address is rejected.
  auto finish = [done](Error e) {
    if (done) done(std::move(e));
  };
  std::string u(url);
  // The address is one argument of the opener, never an option of it or a shell word.
  bool bad = u.empty() || u[0] == '-' || !ValidUTF8(u) ||
             std::any_of(u.begin(), u.end(),
                         [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
  if (bad) {
    Post([finish] { finish(New("desktop: not an address to open")); });
    return;
  }
  Post([u, finish] {
    auto* p = new QProcess(qApp);
    // Shared between both handlers, so done is reported at most once.
    auto reported = std::make_shared<bool>(false);
    QObject::connect(p, &QProcess::finished,
                     [p, u, finish, reported](int code, QProcess::ExitStatus st) {
                       if (!*reported) {
                         *reported = true;
                         if (st == QProcess::NormalExit && code == 0) {
                           finish(nullptr);
                         } else {
                           finish(New("desktop: could not open " + u +
                                      ": xdg-open exited with status " + std::to_string(code)));
                         }
                       }
                       p->deleteLater();
                     });
    QObject::connect(p, &QProcess::errorOccurred, [p, finish, reported](QProcess::ProcessError e) {
      if (e != QProcess::FailedToStart || *reported) return;
      *reported = true;
      finish(New("desktop: could not start xdg-open"));
      p->deleteLater();
    });
    // The address goes as a single argument in a list, with no shell involved.
    p->start("xdg-open", {QtString(u)});
  });
}

std::vector<Screen> QtPlatform::Screens() {
  std::vector<Screen> out;
  for (QScreen* s : QGuiApplication::screens()) {
    QRect g = s->geometry(), a = s->availableGeometry();
    // Rectangles are in logical coordinates. The device pixel ratio is given alongside them.
    out.push_back({{g.x(), g.y(), g.width(), g.height()},
                   {a.x(), a.y(), a.width(), a.height()},
                   static_cast<float>(s->devicePixelRatio())});
  }
  return out;
}

Point QtPlatform::Cursor() {
  QPoint p = QCursor::pos();
  return {p.x(), p.y()};
}

bool QtPlatform::SystemDark() {
  // The environment wins first, then the theme source, then the palette: a window colour with
  // lightness below 128 of 255 counts as dark. Example: QV_DESKTOP_DARK=0 means light.
  if (std::optional<float> v = envNumber("QV_DESKTOP_DARK")) return *v != 0;
  if (impl_->themeSource == "dark") return true;
  if (impl_->themeSource == "light") return false;
  return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

bool QtPlatform::ReducedMotion() {
  if (std::optional<float> v = envNumber("QV_DESKTOP_REDUCED_MOTION")) return *v != 0;
  return false;
}

float QtPlatform::TextScale() {
  // Accepted only strictly between 0.5 and 4. Any other value gives 1.
  if (std::optional<float> v = envNumber("QV_DESKTOP_TEXT_SCALE"); v && *v > 0.5f && *v < 4)
    return *v;
  return 1;
}

void QtPlatform::SetThemeSource(std::string_view source) {
  std::string s(source);
  // Unknown values become "system". Listeners are called only when the value changes, over a copy
  // of the map.
  if (s != "light" && s != "dark") s = "system";
  if (s == impl_->themeSource) return;
  impl_->themeSource = s;
  for (auto& [id, fn] : std::map<int, std::function<void()>>(impl_->themeListeners)) fn();
}

ShortcutRegistry& QtPlatform::Shortcuts() { return *impl_->shortcuts; }

Error QtPlatform::SetClipboardText(std::string_view text) {
  std::string t(text);
  // The text is copied into the closure, so the caller's view need not outlive the call.
  if (!RunOnMain([t] { QGuiApplication::clipboard()->setText(QtString(t)); })) {
    return New("desktop: the window is closed");
  }
  return nullptr;
}

void QtPlatform::ShowMenu(const std::vector<MenuItem>& items, Point screen) {
  // The menu has no parent and deletes itself when closed. The recursive lambda gets itself as
  // self because a lambda cannot name itself.
  auto* menu = new QMenu();
  menu->setAttribute(Qt::WA_DeleteOnClose);
  auto fill = [](auto&& self, QMenu* m, const std::vector<MenuItem>& list) -> void {
    for (const MenuItem& it : list) {
      if (it.Separator) {
        m->addSeparator();
        continue;
      }
      if (!it.Submenu.empty()) {
        QMenu* sub = m->addMenu(QtString(it.Label));
        sub->setEnabled(it.Enabled);
        self(self, sub, it.Submenu);
        continue;
      }
      QAction* a = m->addAction(QtString(it.Label));
      a->setEnabled(it.Enabled);
      a->setCheckable(it.Checkable);
      a->setChecked(it.Checked);
      auto action = it.Action;
      QObject::connect(a, &QAction::triggered, [action] {
        // After the menu has closed, so the action may open windows or menus of its own.
        if (action) QTimer::singleShot(0, qApp, action);
      });
    }
  };
  fill(fill, menu, items);
  menu->popup(QPoint(screen.X, screen.Y));
}

void QtPlatform::RememberFrame(const std::string& key, Rect r) {
  // Loading first means the rewrite keeps frames already on disk.
  SavedFrame(key);  // loads the file first
  impl_->frames[key] = r;
  if (opts_.FrameStore.empty()) return;
  // The whole map is rewritten on every call, in a file readable only by its owner. A write
  // failure is ignored.
  json::OrderedValue doc = json::OrderedValue::object();
  for (const auto& [k, f] : impl_->frames) {
    doc[k] = json::OrderedValue{{"x", f.X}, {"y", f.Y}, {"width", f.Width}, {"height", f.Height}};
  }
  Result<std::string> text = json::MarshalIndent(doc);
  if (text) WriteFileAtomic(opts_.FrameStore, *text + "\n", 0600);  // a lost frame costs nothing
}

std::optional<Rect> QtPlatform::SavedFrame(const std::string& key) {
  if (!impl_->framesLoaded) {
    // Marked loaded before reading, so a missing or broken file is not tried again.
    impl_->framesLoaded = true;
    if (!opts_.FrameStore.empty()) {
      // At most 64 KiB is read.
      Result<std::string> text = ReadFile(opts_.FrameStore, 1 << 16);
      Result<json::Value> doc = text ? json::Parse(*text) : Result<json::Value>(text.error());
      if (doc && doc->is_object()) {
        for (const auto& [k, v] : doc->items()) {
          if (!v.is_object()) continue;
          auto num = [&](const char* n) -> std::optional<int> {
            auto it = v.find(n);
            if (it == v.end() || !it->is_number_integer()) return std::nullopt;
            int64_t x = it->get<int64_t>();
            if (x < -100000 || x > 100000) return std::nullopt;
            return static_cast<int>(x);
          };
          auto x = num("x"), y = num("y"), w = num("width"), h = num("height");
          // An entry is kept only when all four fields are integers within ±100000 and width and
          // height are positive. Example: width 0 drops the entry.
          if (x && y && w && h && *w > 0 && *h > 0) impl_->frames[k] = {*x, *y, *w, *h};
        }
      }
    }
  }
  auto it = impl_->frames.find(key);
  if (it == impl_->frames.end()) return std::nullopt;
  return it->second;
}

}  // namespace qv::desktop::ui
