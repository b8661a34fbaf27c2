// Global shortcuts on X11: a key grab on the root window for each accelerator (also with Caps
// Lock and Num Lock on, which X counts as modifiers), its presses picked out of Qt's stream of
// X events. A combination another program grabbed already is refused at once, and so is one
// registered here already, under any spelling: it keeps its first handler. Without an X
// connection every registration is refused. A Wayland session uses the session bus instead
// (bus_shortcuts.h): a grab on its X server would only see keys typed into X windows.

#include <QtGui/qguiapplication_platform.h>

#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QTimer>
#include <map>
#include <vector>

#include "internal/desktop/ui/accelerator.h"
#include "internal/desktop/ui/qt_internal.h"

// X headers last: they define macros (None, Bool, KeyPress...) that Qt's headers use as names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>

namespace qv::desktop::ui {

namespace {

struct Combo {
  uint16_t mods = 0;
  xcb_keycode_t code = 0;
  bool operator<(const Combo& o) const { return mods != o.mods ? mods < o.mods : code < o.code; }
};

constexpr uint16_t lockVariants[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                     XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
constexpr uint16_t modMask =
    XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

class X11Shortcuts final : public ShortcutRegistry, public QAbstractNativeEventFilter {
 public:
  X11Shortcuts() {
    if (QGuiApplication::platformName() != "xcb") return;
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr) return;
    conn_ = x11->connection();
    display_ = x11->display();
    if (conn_ == nullptr || display_ == nullptr) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    // Holding a key down repeats only its press, so a held shortcut fires once.
    Bool supported = 0;
    XkbSetDetectableAutoRepeat(display_, 1, &supported);
    qApp->installNativeEventFilter(this);
  }
  ~X11Shortcuts() override {
    if (conn_ == nullptr) return;
    qApp->removeNativeEventFilter(this);
    std::vector<std::string> names;
    for (const auto& [name, g] : grabs_) names.push_back(name);
    for (const std::string& n : names) Unregister(n);
  }

  Error Register(std::string_view accelerator, std::function<void()> handler) override {
    return grab(accelerator, accelerator, std::move(handler));
  }

  Error RegisterNamed(std::string_view id, std::string_view, std::string_view accelerator,
                      std::function<void()> handler) override {
    return grab(id, accelerator, std::move(handler));
  }

  void Unregister(std::string_view accelerator) override {
    auto it = grabs_.find(std::string(accelerator));
    if (it == grabs_.end() || conn_ == nullptr) return;
    for (uint16_t v : lockVariants) {
      xcb_ungrab_key(conn_, it->second.combo.code, root_, it->second.combo.mods | v);
    }
    xcb_flush(conn_);
    grabs_.erase(it);
  }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    auto* ev = static_cast<xcb_generic_event_t*>(message);
    uint8_t kind = ev->response_type & ~0x80;
    if (kind != XCB_KEY_PRESS && kind != XCB_KEY_RELEASE) return false;
    auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
    if (k->event != root_) return false;
    Combo c{static_cast<uint16_t>(k->state & modMask), k->detail};
    for (auto& [name, g] : grabs_) {
      if (g.combo.code != c.code) continue;
      if (kind == XCB_KEY_RELEASE) {
        g.down = false;
        continue;
      }
      if (g.combo.mods != c.mods || g.down) continue;
      g.down = true;
      auto fn = g.handler;
      // Outside the event filter: the handler may open windows or grab again.
      if (fn) QTimer::singleShot(0, qApp, fn);
      return true;
    }
    return false;
  }

 private:
  struct Grab {
    std::string name;  // the shortcut's name, or its accelerator text when it has none
    Combo combo;
    std::function<void()> handler;
    bool down;
  };

  // Grabs the keys of `accelerator` for `handler`; `name` is what a later clash reports. Keys
  // already registered here, under the same text or another spelling of the combination, are
  // refused and keep their handler: the caller unregisters a text before registering its new
  // one, so a second registration of the same keys is two shortcuts set alike.
  Error grab(std::string_view name, std::string_view accelerator, std::function<void()> handler) {
    if (conn_ == nullptr) {
      return WrapText("desktop: global shortcuts are not available on Wayland",
                      ErrShortcutsUnavailable);
    }
    Result<Combo> combo = parse(accelerator);
    if (!combo) return combo.error();
    std::string key(accelerator);
    for (const auto& [text, g] : grabs_) {
      if (text == key || (!(g.combo < *combo) && !(*combo < g.combo))) {
        return WrapText("desktop: " + key + " is already registered as " + g.name,
                        ErrShortcutTwice);
      }
    }
    std::vector<uint16_t> grabbed;
    for (uint16_t v : lockVariants) {
      xcb_void_cookie_t c = xcb_grab_key_checked(conn_, 0, root_, combo->mods | v, combo->code,
                                                 XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
      if (xcb_generic_error_t* e = xcb_request_check(conn_, c)) {
        free(e);
        for (uint16_t g : grabbed) xcb_ungrab_key(conn_, combo->code, root_, combo->mods | g);
        xcb_flush(conn_);
        return WrapText("desktop: another program already uses " + key, ErrShortcutTaken);
      }
      grabbed.push_back(v);
    }
    xcb_flush(conn_);
    grabs_[key] = {std::string(name), *combo, std::move(handler), false};
    return nullptr;
  }

  Result<Combo> parse(std::string_view accelerator) const {
    Result<Accelerator> a = ParseAccelerator(accelerator);
    if (!a) return a.error();
    Combo c;
    if (a->Super) c.mods |= XCB_MOD_MASK_4;
    if (a->Ctrl) c.mods |= XCB_MOD_MASK_CONTROL;
    if (a->Alt) c.mods |= XCB_MOD_MASK_1;
    if (a->Shift) c.mods |= XCB_MOD_MASK_SHIFT;
    KeySym ks = XStringToKeysym(a->Keysym.c_str());
    KeyCode code = ks == NoSymbol ? 0 : XKeysymToKeycode(display_, ks);
    if (code == 0) {
      return WrapText("desktop: the keyboard has no key for \"" + std::string(accelerator) + "\"",
                      ErrShortcutNoKey);
    }
    c.code = code;
    return c;
  }

  xcb_connection_t* conn_ = nullptr;
  Display* display_ = nullptr;
  xcb_window_t root_ = 0;
  std::map<std::string, Grab> grabs_;
};

}  // namespace

std::unique_ptr<ShortcutRegistry> NewX11Shortcuts(QtPlatform*) {
  return std::make_unique<X11Shortcuts>();
}

}  // namespace qv::desktop::ui
