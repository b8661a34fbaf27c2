// Windows of the Qt backend: the widget that hosts a Stage (paint, pointer, keys, input method),
// window kinds (frameless, translucent, always on top, never focused, pass-through), carriers
// and the flyouts that hang from them or from the tray icon, and saved frames.

#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <QAbstractNativeEventFilter>
#include <QBitmap>
#include <QClipboard>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QScreen>
#include <QTimer>
#include <QToolTip>
#include <QTransform>
#include <QWheelEvent>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/desktop/ui/qt_internal.h"

namespace qv::desktop::ui {

namespace {

// Whether a compositing manager owns the X screen (the owner of the selection _NET_WM_CM_S<n>):
// only then do see-through pixels show what lies below. The owner is asked once; from then on
// the X server tells of every change of it (XFixes selection notices), so a compositor that
// starts or stops is followed without asking again. The see-through surfaces that watch are
// repainted when it changes. Not X11 (Wayland): always composited. UI thread only; one per
// process, like the toolkit's application.
class compositorWatch final : public QAbstractNativeEventFilter {
 public:
  // Built on the first call and never destroyed, so its event filter stays installed for the rest
  // of the process. Because the constructor reads qApp, the first call has to come after the
  // application object exists.
  static compositorWatch& get() {
    static compositorWatch* w = new compositorWatch();
    return *w;
  }
  bool composited() const { return composited_; }
  // Does not check for duplicates. Surface::WatchCompositor guards with watchingCompositor_, so
  // each surface is added at most once.
  void add(Surface* s) { surfaces_.push_back(s); }
  // Removes every entry equal to the surface, so nothing it fans out to later can point at a
  // destroyed surface.
  void remove(Surface* s) { std::erase(surfaces_, s); }

  // Only installed when XFixes is present. It looks only at XCB events whose type matches the
  // selection notice recorded in the constructor.
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    auto* ev = static_cast<xcb_generic_event_t*>(message);
    // The top bit of response_type marks events delivered through SendEvent, so it is masked off
    // before the type is compared.
    if ((ev->response_type & 0x7f) != notifyType_) return false;
    auto* n = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(ev);
    if (n->selection != atom_) return false;
    // A notice with no owner means the compositor went away; any owner at all counts as
    // composited.
    const bool now = n->owner != XCB_NONE;
    if (now != composited_) {
      composited_ = now;
      // Outside the event filter: a repaint may talk to the X server.
      for (Surface* s : surfaces_) {
        // Using the surface as the timer's context means Qt drops the call if that surface is
        // deleted before the loop runs it. The state is captured by value, and CompositorChanged
        // ignores a value it already holds.
        QTimer::singleShot(0, s, [s, now] { s->CompositorChanged(now); });
      }
    }
    return false;  // the toolkit follows the selection too
  }

 private:
  // Without an X11 connection (Wayland, for instance), it returns at once: composited_ keeps its
  // default of true and no filter is installed.
  compositorWatch() {
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->connection() == nullptr) return;
    xcb_connection_t* c = x11->connection();
    // The screen of the display name (":0.1" is screen 1), else the first.
    int screen = 0;
    // For ":0.1", strrchr finds ".1", no ':' follows it, and atoi gives screen 1. For
    // "host.lan:0", the last '.' has a ':' after it, so the screen stays 0.
    if (const char* d = std::getenv("DISPLAY"); d != nullptr) {
      if (const char* dot = std::strrchr(d, '.');
          dot != nullptr && std::strchr(dot, ':') == nullptr) {
        screen = std::atoi(dot + 1);
      }
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Stops at the last screen when the index runs past the end. With two screens and ":0.3", it
    // advances once and uses the second screen.
    for (int i = 0; i < screen && it.rem > 1; ++i) xcb_screen_next(&it);
    const xcb_window_t root = it.data->root;
    // Screen 1 gives "_NET_WM_CM_S1".
    std::string name = "_NET_WM_CM_S" + std::to_string(screen);
    // only_if_exists is 0, so the atom is created if the server does not know it yet.
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
    // When interning fails, atom_ stays XCB_NONE and the surface is treated as composited.
    if (atom == nullptr) return;
    atom_ = atom->atom;
    std::free(atom);
    // Told of changes first, then asked: a change in between is not missed.
    const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (fixes != nullptr && fixes->present) {
      // XFixes requires QueryVersion to be sent before any other request of the extension. The
      // reply itself is not used.
      std::free(xcb_xfixes_query_version_reply(
          c, xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION),
          nullptr));
      // Selected on the root window for the three ways the owner can change: a new owner is set,
      // the owning window is destroyed, or the owning client disconnects.
      xcb_xfixes_select_selection_input(
          c, root, atom_,
          XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
      // Extension events are numbered from the extension's first_event base, so the notice type is
      // that base plus the XFixes offset.
      notifyType_ = static_cast<uint8_t>(fixes->first_event + XCB_XFIXES_SELECTION_NOTIFY);
      qApp->installNativeEventFilter(this);
    }
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom_), nullptr);
    // A failed query (null reply) counts as not composited, unlike the early returns above, which
    // leave it true.
    composited_ = owner != nullptr && owner->owner != XCB_NONE;
    std::free(owner);
  }

  xcb_atom_t atom_ = XCB_NONE;
  uint8_t notifyType_ = 0;  // the XFixes selection notice; 0 while none is followed
  bool composited_ = true;
  std::vector<Surface*> surfaces_;
};

// Only Shift, Control, Alt and Meta carry over. Any other Qt modifier, such as the keypad flag, is
// dropped.
uint32_t mods(Qt::KeyboardModifiers m) {
  uint32_t out = 0;
  if (m & Qt::ShiftModifier) out |= ModShift;
  if (m & Qt::ControlModifier) out |= ModCtrl;
  if (m & Qt::AltModifier) out |= ModAlt;
  if (m & Qt::MetaModifier) out |= ModSuper;
  return out;
}

// Relies on Key::A..Z, Digit0..9 and F1..F12 being consecutive, like Qt's codes. For example,
// Qt::Key_C is Key_A + 2, so the result is Key::A + 2.
Key keyOf(int k) {
  if (k >= Qt::Key_A && k <= Qt::Key_Z)
    return static_cast<Key>(static_cast<int>(Key::A) + (k - Qt::Key_A));
  if (k >= Qt::Key_0 && k <= Qt::Key_9) {
    return static_cast<Key>(static_cast<int>(Key::Digit0) + (k - Qt::Key_0));
  }
  if (k >= Qt::Key_F1 && k <= Qt::Key_F12)
    return static_cast<Key>(static_cast<int>(Key::F1) + (k - Qt::Key_F1));
  switch (k) {
    case Qt::Key_Return:
      return Key::Return;
    // Qt reports the keypad's Enter as Key_Enter and the main Return key as Key_Return, so the two
    // stay distinct.
    case Qt::Key_Enter:
      return Key::KeypadEnter;
    case Qt::Key_Tab:
    // Shift+Tab arrives as Backtab; it is reported as Tab, and the Shift stays in the modifiers.
    case Qt::Key_Backtab:
      return Key::Tab;
    case Qt::Key_Space:
      return Key::Space;
    case Qt::Key_Escape:
      return Key::Escape;
    case Qt::Key_Backspace:
      return Key::Backspace;
    case Qt::Key_Delete:
      return Key::Delete;
    case Qt::Key_Insert:
      return Key::Insert;
    case Qt::Key_Left:
      return Key::Left;
    case Qt::Key_Right:
      return Key::Right;
    case Qt::Key_Up:
      return Key::Up;
    case Qt::Key_Down:
      return Key::Down;
    case Qt::Key_Home:
      return Key::Home;
    case Qt::Key_End:
      return Key::End;
    case Qt::Key_PageUp:
      return Key::PageUp;
    case Qt::Key_PageDown:
      return Key::PageDown;
    case Qt::Key_Minus:
      return Key::Minus;
    case Qt::Key_Equal:
      return Key::Equal;
    case Qt::Key_Comma:
      return Key::Comma;
    case Qt::Key_Period:
      return Key::Period;
    case Qt::Key_Slash:
      return Key::Slash;
    case Qt::Key_Semicolon:
      return Key::Semicolon;
    case Qt::Key_Apostrophe:
      return Key::Apostrophe;
    case Qt::Key_BracketLeft:
      return Key::BracketLeft;
    case Qt::Key_BracketRight:
      return Key::BracketRight;
    case Qt::Key_Backslash:
      return Key::Backslash;
    case Qt::Key_QuoteLeft:
      return Key::Grave;
    case Qt::Key_Shift:
      return Key::Shift;
    case Qt::Key_Control:
      return Key::Control;
    case Qt::Key_Alt:
      return Key::Alt;
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
      return Key::Super;
    // Anything not listed, such as keypad digits or media keys, becomes Key::Unknown. The caller
    // then has only the physical key to go on.
    default:
      return Key::Unknown;
  }
}

// The key at an X keycode's position on a US layout (evdev keycodes, offset by 8).
Key physicalOf(quint32 scan) {
  // Indexed by scan minus 10, so it covers keycodes 10..61. It also fills the gaps between the
  // commented rows: 22 Backspace, 23 Tab, 36 Return, 37 Control, 50 Shift and 51 Backslash. For
  // example, keycode 24 gives index 14, which is Key::Q.
  static const Key rows[] = {
      // 10..21: 1 2 3 4 5 6 7 8 9 0 - =
      Key::Digit1, Key::Digit2, Key::Digit3, Key::Digit4, Key::Digit5, Key::Digit6, Key::Digit7,
      Key::Digit8, Key::Digit9, Key::Digit0, Key::Minus, Key::Equal, Key::Backspace, Key::Tab,
      // 24..35: q w e r t y u i o p [ ]
      Key::Q, Key::W, Key::E, Key::R, Key::T, Key::Y, Key::U, Key::I, Key::O, Key::P,
      Key::BracketLeft, Key::BracketRight, Key::Return, Key::Control,
      // 38..49: a s d f g h j k l ; ' `
      Key::A, Key::S, Key::D, Key::F, Key::G, Key::H, Key::J, Key::K, Key::L, Key::Semicolon,
      Key::Apostrophe, Key::Grave, Key::Shift, Key::Backslash,
      // 52..61: z x c v b n m , . /
      Key::Z, Key::X, Key::C, Key::V, Key::B, Key::N, Key::M, Key::Comma, Key::Period, Key::Slash};
  if (scan >= 10 && scan < 10 + sizeof rows / sizeof rows[0]) return rows[scan - 10];
  if (scan == 9) return Key::Escape;
  if (scan == 65) return Key::Space;
  // Keycodes 67..76 are F1..F10; F11 and F12 sit apart at 95 and 96.
  if (scan >= 67 && scan <= 76) return static_cast<Key>(static_cast<int>(Key::F1) + (scan - 67));
  if (scan == 95) return Key::F11;
  if (scan == 96) return Key::F12;
  return Key::Unknown;
}

// This numbering is the Stage's own: right is 2 and middle is 3. Any other button, including the
// back and forward buttons, becomes 0.
int buttonOf(Qt::MouseButton b) {
  switch (b) {
    case Qt::LeftButton:
      return 1;
    case Qt::RightButton:
      return 2;
    case Qt::MiddleButton:
      return 3;
    default:
      return 0;
  }
}

}  // namespace

// --- Surface.

Surface::Surface(QtPlatform* platform, QtWindow* owner, std::function<void(Ctx&)> view,
                 QWidget* parent, Qt::WindowFlags flags)
    : QWidget(parent, flags),
      platform_(platform),
      owner_(owner),
      view_(std::move(view)),
      stage_(this) {
  // Without tracking, Qt sends move events only while a button is held, so hover would never reach
  // the Stage.
  setMouseTracking(true);
}

Surface::~Surface() {
  // Unregistering here keeps the process-wide watch from holding a pointer to a destroyed widget.
  if (watchingCompositor_) compositorWatch::get().remove(this);
}

void Surface::BuildNow() {
  // The view is rebuilt at the widget's current size in logical (device-independent) pixels.
  stage_.Build(view_, {static_cast<float>(width()), static_cast<float>(height())});
  built_ = true;
}

TextMetrics& Surface::Metrics() { return SharedQtMetrics(); }
// Wall-clock time, truncated to the Duration unit.
Time Surface::Now() {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}
float Surface::DeviceScale() { return static_cast<float>(devicePixelRatioF()); }
float Surface::TextScale() { return platform_->TextScale(); }
bool Surface::ReducedMotion() { return platform_->ReducedMotion(); }
Point Surface::ScreenOrigin() {
  QPoint p = mapToGlobal(QPoint(0, 0));
  return {p.x(), p.y()};
}

// Requests are coalesced: while one frame is queued, later calls are ignored even if they ask for
// a shorter delay. A request for 100 ms followed by one for 0 ms repaints after 100 ms. A negative
// delay is clamped to 0.
void Surface::RequestFrame(Duration after) {
  if (frameQueued_) return;
  frameQueued_ = true;
  int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(after).count());
  QTimer::singleShot(std::max(ms, 0), this, [this] {
    frameQueued_ = false;
    // A hidden widget gets no repaint. The flag is cleared first, so the next request can queue
    // again.
    if (isVisible()) update();
  });
}

void Surface::ShowMenu(std::shared_ptr<const std::vector<MenuItem>> items, Point screen) {
  // A null list shows nothing.
  if (items) platform_->ShowMenu(*items, screen);
}

void Surface::SetCursor(CursorShape s) {
  Qt::CursorShape q = Qt::ArrowCursor;
  switch (s) {
    case CursorShape::Pointer:
      q = Qt::PointingHandCursor;
      break;
    case CursorShape::OpenHand:
      q = Qt::OpenHandCursor;
      break;
    case CursorShape::ClosedHand:
      q = Qt::ClosedHandCursor;
      break;
    case CursorShape::Text:
      q = Qt::IBeamCursor;
      break;
    case CursorShape::Default:
      break;
  }
  // The cursor is set only when the shape actually changes, since this can run on every pointer
  // move.
  if (cursor().shape() != q) setCursor(QCursor(q));
}

void Surface::ShowTooltip(std::string_view text, Point screen) {
  if (text.empty()) {
    QToolTip::hideText();
  } else {
    // The tip is offset 12 right and 16 down from the given screen point, so it does not sit under
    // the pointer.
    QToolTip::showText(QPoint(screen.X + 12, screen.Y + 16), QtString(text), this);
  }
}

void Surface::SetClipboardText(const std::string& text) {
  QGuiApplication::clipboard()->setText(QtString(text));
}

std::string Surface::ClipboardText() { return StdString(QGuiApplication::clipboard()->text()); }

void Surface::WatchCompositor() {
  if (watchingCompositor_) return;
  watchingCompositor_ = true;
  compositorWatch& w = compositorWatch::get();
  // Takes the current state when registering; after that, only CompositorChanged updates it.
  composited_ = w.composited();
  w.add(this);
}

void Surface::CompositorChanged(bool composited) {
  // Repeated notices with the same state do not repaint.
  if (composited == composited_) return;
  composited_ = composited;
  update();
}

void Surface::paintEvent(QPaintEvent*) {
  // Every paint rebuilds the view before drawing, so the tree always matches the current size.
  BuildNow();
  if (watchingCompositor_ && !composited_) {
    // No compositor: the frame is drawn into an image first, and the window takes the shape of
    // what it covers (half opaque or more), so the corners show the desktop instead of black.
    const qreal dpr = devicePixelRatioF();
    // The image is in physical pixels: 200×100 logical at a ratio of 1.5 gives 300×150.
    QImage img(static_cast<int>(width() * dpr), static_cast<int>(height() * dpr),
               QImage::Format_ARGB32_Premultiplied);
    img.setDevicePixelRatio(dpr);
    img.fill(Qt::transparent);
    {
      QPainter ip(&img);
      ip.setRenderHint(QPainter::TextAntialiasing, true);
      QtPainter qp(&ip, static_cast<float>(dpr));
      stage_.Paint(qp);
    }
    QImage alpha = img.createAlphaMask(Qt::ThresholdAlphaDither);
    QRegion shape(QBitmap::fromImage(alpha));
    // The mask comes out in physical pixels; scaling by 1/dpr brings it back to the widget's
    // logical coordinates.
    if (dpr != 1) shape = QTransform::fromScale(1 / dpr, 1 / dpr).map(shape);
    // The shape is only pushed to the window when it differs from the last one applied.
    if (shape != shape_) {
      shape_ = shape;
      // A fully transparent frame gets a 1×1 region instead of an empty one.
      setMask(shape_.isEmpty() ? QRegion(0, 0, 1, 1) : shape_);
    }
    QPainter p(this);
    // Source mode copies the image's alpha as is, instead of blending it over whatever the widget
    // held.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.drawImage(QPoint(0, 0), img);
    NotifyAccessibility(this);
    return;
  }
  // On leaving the shaped path (a compositor appeared, or the surface is not watched), the stored
  // shape and the window mask are dropped, so the whole window shows again.
  if (!shape_.isEmpty()) {
    shape_ = QRegion();
    clearMask();
  }
  QPainter p(this);
  // See-through windows are cleared to fully transparent first, so nothing from the last frame
  // shows through. Blending then goes back to normal for the Stage's drawing.
  if (testAttribute(Qt::WA_TranslucentBackground)) {
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(rect(), Qt::transparent);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  }
  p.setRenderHint(QPainter::TextAntialiasing, true);
  QtPainter qp(&p, static_cast<float>(devicePixelRatioF()));
  stage_.Paint(qp);
  NotifyAccessibility(this);
}

void Surface::after(bool repaint) {
  // The Stage's handlers report whether their event changed anything; only then is a repaint
  // scheduled.
  if (repaint) update();
}

void Surface::pointer(QMouseEvent* e, PointerKind kind) {
  PointerEvent ev;
  ev.Kind = kind;
  // A press or release carries the button that caused it. A move always carries 0.
  ev.Button = kind == PointerKind::Move ? 0 : buttonOf(e->button());
  ev.Pos = {static_cast<float>(e->position().x()), static_cast<float>(e->position().y())};
  ev.Screen = {static_cast<int>(e->globalPosition().x()),
               static_cast<int>(e->globalPosition().y())};
  ev.Mods = mods(e->modifiers());
  // A pointer event can arrive before the first paint; building first gives the Stage a view to
  // deliver it to.
  if (!built_) BuildNow();
  after(stage_.Pointer(ev));
}

void Surface::mousePressEvent(QMouseEvent* e) { pointer(e, PointerKind::Press); }
void Surface::mouseReleaseEvent(QMouseEvent* e) { pointer(e, PointerKind::Release); }
void Surface::mouseMoveEvent(QMouseEvent* e) { pointer(e, PointerKind::Move); }

void Surface::wheelEvent(QWheelEvent* e) {
  PointerEvent ev;
  ev.Kind = PointerKind::Scroll;
  ev.Pos = {static_cast<float>(e->position().x()), static_cast<float>(e->position().y())};
  ev.Screen = {static_cast<int>(e->globalPosition().x()),
               static_cast<int>(e->globalPosition().y())};
  QPoint px = e->pixelDelta();
  // A pixel delta, given by precise devices, is used as is. Otherwise the wheel's angle is
  // converted.
  if (!px.isNull()) {
    ev.ScrollX = static_cast<float>(-px.x());
    ev.ScrollY = static_cast<float>(-px.y());
  } else {
    // One notch (120) scrolls three lines of about 16 points.
    ev.ScrollX = static_cast<float>(-e->angleDelta().x()) * 48.0f / 120.0f;
    // One notch forward (y = 120) gives ScrollY = -120 × 48 / 120 = -48. Both axes are negated the
    // same way.
    ev.ScrollY = static_cast<float>(-e->angleDelta().y()) * 48.0f / 120.0f;
  }
  after(stage_.Pointer(ev));
}

void Surface::leaveEvent(QEvent*) { after(stage_.PointerLeft()); }

void Surface::key(QKeyEvent* e, KeyKind kind) {
  KeyEvent ev;
  ev.Kind = kind;
  ev.Code = keyOf(e->key());
  // The X keycode gives the key's position. Keys outside physicalOf's table, such as the arrows,
  // fall back to the key's meaning.
  ev.Physical = physicalOf(e->nativeScanCode());
  if (ev.Physical == Key::Unknown) ev.Physical = ev.Code;
  ev.Mods = mods(e->modifiers());
  ev.Repeat = e->isAutoRepeat();
  // Text is taken only on key down, so a release never types anything.
  if (kind == KeyKind::Down) ev.Text = StdString(e->text());
  // A handled key is accepted and repainted. An ignored one goes on to the parent widget, as Qt
  // does.
  if (stage_.Key(ev)) {
    e->accept();
    update();
  } else {
    e->ignore();
  }
}

void Surface::keyPressEvent(QKeyEvent* e) { key(e, KeyKind::Down); }
void Surface::keyReleaseEvent(QKeyEvent* e) { key(e, KeyKind::Up); }

void Surface::inputMethodEvent(QInputMethodEvent* e) {
  // Only committed text reaches the Stage; preedit strings are dropped. The event is always
  // accepted.
  if (!e->commitString().isEmpty()) after(stage_.TextInput(StdString(e->commitString())));
  e->accept();
}

QVariant Surface::inputMethodQuery(Qt::InputMethodQuery q) const {
  // Answering true to ImEnabled is what makes the input method send composed text to this widget.
  if (q == Qt::ImEnabled) return true;
  return QWidget::inputMethodQuery(q);
}

void Surface::focusOutEvent(QFocusEvent* e) {
  // A pop-up menu of our own takes the focus for a moment; the field keeps it then.
  if (e->reason() != Qt::PopupFocusReason) after(stage_.FocusLost());
}

void Surface::closeEvent(QCloseEvent* e) {
  // Qt never closes the widget itself. With an owner, the close handler decides, and the owner's
  // Hide also saves the frame.
  e->ignore();
  if (owner_ == nullptr || owner_->CloseRequested()) {
    if (owner_ != nullptr) {
      owner_->Hide();
    } else {
      hide();
    }
  }
}

void Surface::moveEvent(QMoveEvent*) {
  // Flyouts hang off this window, so every move or resize re-places them through QtWindow::Moved.
  if (owner_ != nullptr) owner_->Moved();
}

void Surface::resizeEvent(QResizeEvent*) {
  if (owner_ != nullptr) owner_->Moved();
  update();
}

// --- QtWindow.

QtWindow::QtWindow(QtPlatform* platform, WindowOptions opts)
    : platform_(platform), opts_(std::move(opts)) {
  if (opts_.Parent != nullptr) {
    // The parent must be a QtWindow to be linked: its moves then reanchor this flyout. Any other
    // parent type is not tracked.
    if (auto* parent = dynamic_cast<QtWindow*>(opts_.Parent)) parent->flyouts_.push_back(this);
  }
  if (opts_.Carrier) {
    // A carrier has no widget. Its frame lives only here, at least 1×1, and Show or Hide only flip
    // carrierShown_.
    carrierFrame_ = {0, 0, std::max(1, opts_.Width), std::max(1, opts_.Height)};
    return;
  }
  Qt::WindowFlags flags = Qt::Window;
  if (opts_.Frameless) flags |= Qt::FramelessWindowHint;
  if (opts_.AlwaysOnTop) flags |= Qt::WindowStaysOnTopHint;
  if (!opts_.Focusable) {
    // Never managed, never focused, exactly where it is put, above ordinary windows, on every
    // workspace: what a floating strip needs.
    flags |= Qt::Tool | Qt::WindowDoesNotAcceptFocus | Qt::BypassWindowManagerHint |
             Qt::FramelessWindowHint;
  } else if (opts_.Parent != nullptr || opts_.AnchorToTray) {
    // A focusable flyout under a parent or the tray becomes a tool window.
    flags |= Qt::Tool;
  }
  if (!opts_.Shadow) flags |= Qt::NoDropShadowWindowHint;
  surface_ = new Surface(platform_, this, opts_.View, nullptr, flags);
  surface_->setWindowTitle(QtString(opts_.Title));
  if (opts_.Transparent) {
    surface_->setAttribute(Qt::WA_TranslucentBackground, true);
    surface_->setAttribute(Qt::WA_NoSystemBackground, true);
    // Only see-through windows follow the compositor, because only they need the shaped fallback
    // when none runs.
    surface_->WatchCompositor();
  }
  surface_->setAttribute(Qt::WA_ShowWithoutActivating, !opts_.Focusable);
  surface_->setFocusPolicy(opts_.Focusable ? Qt::StrongFocus : Qt::NoFocus);
  surface_->setAttribute(Qt::WA_InputMethodEnabled, opts_.Focusable);
  surface_->setMinimumSize(opts_.MinWidth, opts_.MinHeight);
  surface_->resize(std::max(opts_.Width, 1), std::max(opts_.Height, 1));
  // A window that is not resizable is pinned to its starting size.
  if (!opts_.Resizable) surface_->setFixedSize(surface_->size());
  if (!opts_.FrameKey.empty()) {
    if (std::optional<Rect> saved = platform_->SavedFrame(opts_.FrameKey)) {
      // Only a frame that still lies on a display, and never below the minimum size.
      for (const Screen& s : platform_->Screens()) {
        // A saved frame is restored only if it overlaps some work area. Its size is raised to the
        // minimums: a saved 300×200 with minimums 400×150 becomes 400×200.
        if (!s.WorkArea.Intersect(*saved).Empty()) {
          surface_->resize(std::max(saved->Width, opts_.MinWidth),
                           std::max(saved->Height, opts_.MinHeight));
          surface_->move(saved->X, saved->Y);
          break;
        }
      }
    }
  }
  if (opts_.AllWorkspaces) applyAllWorkspaces();
}

QtWindow::~QtWindow() {
  if (opts_.Parent != nullptr) {
    if (auto* parent = dynamic_cast<QtWindow*>(opts_.Parent)) {
      auto& f = parent->flyouts_;
      f.erase(std::remove(f.begin(), f.end(), this), f.end());
    }
  }
  // Flyouts that outlive this window get a null parent, so Reanchor stops reading this window's
  // frame.
  for (QtWindow* f : flyouts_) f->opts_.Parent = nullptr;
  if (surface_ != nullptr) {
    // The frame is saved before the hide, since saveFrame ignores hidden windows.
    saveFrame();
    // The widget may be inside one of its own event handlers right now: detach it and let the
    // loop delete it.
    Surface* s = surface_;
    s->Detach();
    s->hide();
    s->deleteLater();
    surface_ = nullptr;
  }
}

void QtWindow::Show(bool activate) {
  if (opts_.Carrier) {
    carrierShown_ = true;
    return;
  }
  if (surface_ == nullptr) return;
  // Placed at its anchor before it appears, so it does not show at the old spot first.
  Reanchor();
  // Set on each show, since whether to activate can differ between calls.
  surface_->setAttribute(Qt::WA_ShowWithoutActivating, !activate || !opts_.Focusable);
  surface_->show();
  if (opts_.AlwaysOnTop || !opts_.Focusable) surface_->raise();
  if (activate && opts_.Focusable) {
    surface_->raise();
    surface_->activateWindow();
  }
  // The remembered pass-through setting is applied again on every show.
  if (ignoreMouse_) SetIgnoreMouse(true);
}

void QtWindow::Hide() {
  if (opts_.Carrier) {
    carrierShown_ = false;
    return;
  }
  if (surface_ == nullptr) return;
  // Saved before hiding, for the same reason as in the destructor.
  saveFrame();
  surface_->hide();
}

void QtWindow::Focus() {
  if (surface_ == nullptr || !opts_.Focusable) return;
  surface_->raise();
  surface_->activateWindow();
  surface_->setFocus(Qt::ActiveWindowFocusReason);
}

bool QtWindow::Visible() const {
  if (opts_.Carrier) return carrierShown_;
  return surface_ != nullptr && surface_->isVisible();
}

void QtWindow::Invalidate() {
  if (surface_ != nullptr) surface_->update();
}

void QtWindow::SetSize(int width, int height) {
  width = std::max(width, 1);
  height = std::max(height, 1);
  if (opts_.Carrier) {
    carrierFrame_.Width = width;
    carrierFrame_.Height = height;
    Moved();
    return;
  }
  if (surface_ == nullptr) return;
  // The fixed size has to change first, or resize would be held to the old fixed size.
  if (!opts_.Resizable) surface_->setFixedSize(width, height);
  surface_->resize(width, height);
  // Centring depends on the width, so the window's own place is recomputed. The resize event also
  // re-places its flyouts.
  Reanchor();
}

void QtWindow::Move(int x, int y) {
  if (opts_.Carrier) {
    carrierFrame_.X = x;
    carrierFrame_.Y = y;
    Moved();
    return;
  }
  if (surface_ != nullptr) surface_->move(x, y);
}

Rect QtWindow::Frame() const {
  if (opts_.Carrier) return carrierFrame_;
  if (surface_ == nullptr) return {};
  QRect g = surface_->geometry();
  return {g.x(), g.y(), g.width(), g.height()};
}

void QtWindow::SetIgnoreMouse(bool ignore) {
  // Remembered even without a widget, and applied again by Show.
  ignoreMouse_ = ignore;
  if (surface_ == nullptr) return;
  // winId() forces the native window to be created, so windowHandle() is not null.
  surface_->winId();  // the native window must exist
  if (QWindow* w = surface_->windowHandle()) w->setFlag(Qt::WindowTransparentForInput, ignore);
}

void QtWindow::SetTitle(std::string_view title) {
  opts_.Title = std::string(title);
  if (surface_ != nullptr) surface_->setWindowTitle(QtString(title));
}

void QtWindow::SetCloseHandler(std::function<bool()> fn) { onClose_ = std::move(fn); }

uint64_t QtWindow::NativeHandle() const {
  if (surface_ == nullptr) return 0;
  return static_cast<uint64_t>(surface_->winId());
}

bool QtWindow::CloseRequested() {
  if (!onClose_) return true;
  // The handler is called through a copy, so it may replace itself with SetCloseHandler while it
  // runs.
  auto fn = onClose_;
  return fn();
}

void QtWindow::Moved() {
  for (QtWindow* f : flyouts_) f->Reanchor();
}

void QtWindow::Reanchor() {
  if (surface_ == nullptr) return;
  // Does nothing without a placement, or while the tray icon has no known place yet. The parent
  // anchor is an offset from the parent's frame.
  if (opts_.Placement == FlyoutPlacement::None) return;
  Rect a;
  if (opts_.AnchorToTray) {
    a = platform_->TrayGeometry();
    if (a.Empty()) return;
  } else if (opts_.Parent != nullptr) {
    Rect pf = opts_.Parent->Frame();
    a = {pf.X + opts_.Anchor.X, pf.Y + opts_.Anchor.Y, opts_.Anchor.Width, opts_.Anchor.Height};
  } else {
    return;
  }
  int w = surface_->width(), h = surface_->height();
  // Centred across the anchor (rounding down), on the side asked for.
  int x = a.X + static_cast<int>(std::floor((a.Width - w) / 2.0));
  int y =
      opts_.Placement == FlyoutPlacement::Top ? a.Y - opts_.Gap - h : a.Y + a.Height + opts_.Gap;
  if (opts_.AnchorToTray) {
    // The tray may sit at any edge: keep the page on the display, on the other side if needed.
    for (const Screen& s : platform_->Screens()) {
      // Uses the first screen whose bounds hold the anchor. With a work area of y 0..1040, a tray
      // at y 1050 that is 30 high, a gap of 8, a height of 300 and Bottom placement: y = 1088
      // overflows, so it flips to 1050 - 8 - 300 = 742.
      if (s.Bounds.Intersect(a).Empty()) continue;
      Rect wa = s.WorkArea.Empty() ? s.Bounds : s.WorkArea;
      if (y + h > wa.Y + wa.Height) y = a.Y - opts_.Gap - h;
      if (y < wa.Y) y = wa.Y;
      // The max keeps the clamp's range valid when the window is wider than the work area; it then
      // aligns to the left edge.
      x = std::clamp(x, wa.X, std::max(wa.X, wa.X + wa.Width - w));
      break;
    }
  }
  surface_->move(x, y);
}

void QtWindow::applyAllWorkspaces() {
  if (surface_ == nullptr || QGuiApplication::platformName() != "xcb") return;
  // Only managed windows get the property; the early return covers the rest.
  if (!opts_.Focusable) return;  // unmanaged windows show on every workspace already
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr) return;
  xcb_connection_t* c = x11->connection();
  auto atom = [c](const char* name) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
    xcb_atom_t a = r != nullptr ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    free(r);
    return a;
  };
  xcb_atom_t desktop = atom("_NET_WM_DESKTOP");
  // In the window-manager hints standard, a _NET_WM_DESKTOP of 0xFFFFFFFF means every desktop.
  uint32_t all = 0xFFFFFFFF;
  auto win = static_cast<xcb_window_t>(surface_->winId());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, desktop, XCB_ATOM_CARDINAL, 32, 1, &all);
  // Flushed at once, so the property reaches the server without waiting for the event loop.
  xcb_flush(c);
}

void QtWindow::saveFrame() {
  // Only a keyed, visible window is saved, so a hidden window's geometry never overwrites the
  // remembered one.
  if (opts_.FrameKey.empty() || surface_ == nullptr || !surface_->isVisible()) return;
  platform_->RememberFrame(opts_.FrameKey, Frame());
}

}  // namespace qv::desktop::ui
