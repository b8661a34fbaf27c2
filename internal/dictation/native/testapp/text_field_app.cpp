// An application with one text field, for the desktop tests of dictation delivery. It runs in
// a process of its own, as the application a user dictates into, and answers commands on its
// standard input, one per line, each with one line on its standard output:
//   text                 -> "text HEX"          the field's text (UTF-8, hex)
//   clear                -> "ok"                empties the field
//   set HEX START END    -> "ok"                sets the field's text (UTF-8, hex) and selects
//                                               its characters START to END
//   focus                -> "ok"                activates the window and focuses the field
//   slowcount MS         -> "ok"                with --no-edit: the next time accessibility asks
//                                               for the field's length, it answers MS late
//   setclip HEX HEX      -> "ok"                puts a text and PNG bytes on the clipboard
//   getclip              -> "clip HEX HEX"      the clipboard's text and PNG bytes ("-": none)
//   quit                 -> (exits)
// It prints "ready" once its window is active and the field has the keyboard focus.
// Options: --a11y turns its accessibility on; --no-edit offers the field's text to
// accessibility but not its editing (as many applications do); --app-id=ID names a desktop file
// on the window as toolkits that have one do; --title=TEXT; --wayland runs it as a Wayland client
// (of the compositor WAYLAND_DISPLAY names) instead of an X one.

#include <unistd.h>
#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QByteArray>
#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMimeData>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace {

// How late the next answer with the field's length comes, in milliseconds ("slowcount").
int slowCountMs = 0;

// The field's accessibility without the editable-text interface: its text can be read and its
// caret seen, but nothing can be typed into it that way.
class ReadOnlyAccess : public QAccessibleWidget, public QAccessibleTextInterface {
 public:
  explicit ReadOnlyAccess(QLineEdit* edit) : QAccessibleWidget(edit, QAccessible::EditableText) {}

  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
  }
  QString text(QAccessible::Text t) const override {
    return t == QAccessible::Value ? edit()->text() : QAccessibleWidget::text(t);
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.editable = true;
    s.focusable = true;
    s.focused = edit()->hasFocus();
    return s;
  }

  void selection(int index, int* start, int* end) const override {
    *start = *end = 0;
    if (index == 0 && edit()->hasSelectedText()) {
      *start = edit()->selectionStart();
      *end = *start + static_cast<int>(edit()->selectedText().size());
    }
  }
  int selectionCount() const override { return edit()->hasSelectedText() ? 1 : 0; }
  void addSelection(int, int) override {}
  void removeSelection(int) override {}
  void setSelection(int, int, int) override {}
  int cursorPosition() const override { return edit()->cursorPosition(); }
  void setCursorPosition(int position) override { edit()->setCursorPosition(position); }
  QString text(int start, int end) const override { return edit()->text().mid(start, end - start); }
  int characterCount() const override {
    // A busy application: nothing else is answered meanwhile either.
    if (const int ms = std::exchange(slowCountMs, 0); ms > 0) QThread::msleep(ms);
    return static_cast<int>(edit()->text().size());
  }
  QRect characterRect(int) const override { return {}; }
  int offsetAtPoint(const QPoint&) const override { return -1; }
  void scrollToSubstring(int, int) override {}
  QString attributes(int offset, int* start, int* end) const override {
    *start = *end = offset;
    return {};
  }

 private:
  QLineEdit* edit() const { return static_cast<QLineEdit*>(widget()); }
};

// The field's interface is made as soon as the field exists, so the factory cannot wait for a
// property set afterwards: in this mode it serves every line edit (there is one).
QAccessibleInterface* readOnlyFactory(const QString& className, QObject* object) {
  if (className == QLatin1String("QLineEdit") && object && object->isWidgetType()) {
    return new ReadOnlyAccess(static_cast<QLineEdit*>(object));
  }
  return nullptr;
}

void reply(const QByteArray& line) {
  std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

QByteArray hexOrDash(const QByteArray& bytes) { return bytes.isEmpty() ? "-" : bytes.toHex(); }
QByteArray fromHexOrDash(const QByteArray& hex) {
  return hex == "-" ? QByteArray() : QByteArray::fromHex(hex);
}

xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(r);
  return a;
}

// Brings the application up to date with the X server: every event the server sent before now
// has been handled once a property change of our own comes back. That includes the clipboard's
// owner changes (the toolkit caches what the clipboard offers until it hears of one), and the
// toolkit's notion of the server's time, which stamps its claims on the clipboard: without a
// fresh one, a claim older than the current owner's is refused.
class ServerSync : public QAbstractNativeEventFilter {
 public:
  explicit ServerSync(QWidget* window) : window_(window) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    c_ = x11 ? x11->connection() : nullptr;
    if (c_) tick_ = internAtom(c_, "_QV_SYNC");
    qApp->installNativeEventFilter(this);
  }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    auto* ev = static_cast<xcb_generic_event_t*>(message);
    if ((ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
        reinterpret_cast<xcb_property_notify_event_t*>(ev)->atom == tick_) {
      seen_ = true;
    }
    return false;
  }

  void Run() {
    if (!c_) return;
    seen_ = false;
    xcb_change_property(c_, XCB_PROP_MODE_APPEND, static_cast<xcb_window_t>(window_->winId()),
                        tick_, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(c_);
    QElapsedTimer t;
    t.start();
    while (!seen_ && t.elapsed() < 2000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // The filter runs first; let the toolkit finish handling that event.
    QCoreApplication::processEvents();
  }

 private:
  QWidget* window_;
  xcb_connection_t* c_ = nullptr;
  xcb_atom_t tick_ = XCB_ATOM_NONE;
  bool seen_ = false;
};

void setAppID(QWidget* window, const QByteArray& id) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11) return;
  xcb_connection_t* c = x11->connection();
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window->winId()),
                      internAtom(c, "_GTK_APPLICATION_ID"), internAtom(c, "UTF8_STRING"), 8,
                      static_cast<uint32_t>(id.size()), id.constData());
  xcb_flush(c);
}

}  // namespace

int main(int argc, char** argv) {
  bool a11y = false, noEdit = false, wayland = false;
  QByteArray appID, title = "Text field";
  for (int i = 1; i < argc; ++i) {
    QByteArray arg(argv[i]);
    if (arg == "--a11y") {
      a11y = true;
    } else if (arg == "--wayland") {
      wayland = true;
    } else if (arg == "--no-edit") {
      noEdit = true;
    } else if (arg.startsWith("--app-id=")) {
      appID = arg.mid(9);
    } else if (arg.startsWith("--title=")) {
      title = arg.mid(8);
    }
  }
  if (a11y) {
    qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
  } else {
    qunsetenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
  }
  qputenv("QT_QPA_PLATFORM", wayland ? "wayland" : "xcb");
  QApplication app(argc, argv);
  if (noEdit) QAccessible::installFactory(readOnlyFactory);

  QWidget window;
  window.setWindowTitle(QString::fromUtf8(title));
  auto* layout = new QVBoxLayout(&window);
  auto* edit = new QLineEdit(&window);
  edit->setObjectName("field");
  edit->setAccessibleName("field");
  layout->addWidget(edit);
  window.resize(480, 80);
  window.show();
  if (!appID.isEmpty()) setAppID(&window, appID);
  window.activateWindow();
  window.raise();
  edit->setFocus();

  ServerSync sync(&window);
  QByteArray pending;
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buf[65536];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      app.quit();
      return;
    }
    pending.append(buf, static_cast<qsizetype>(n));
    for (qsizetype eol; (eol = pending.indexOf('\n')) >= 0;) {
      QByteArray line = pending.left(eol).trimmed();
      pending.remove(0, eol + 1);
      QList<QByteArray> words = line.split(' ');
      const QByteArray& cmd = words[0];
      if (cmd == "text") {
        reply("text " + hexOrDash(edit->text().toUtf8()));
      } else if (cmd == "clear") {
        edit->clear();
        reply("ok");
      } else if (cmd == "set" && words.size() == 4) {
        edit->setText(QString::fromUtf8(fromHexOrDash(words[1])));
        const int start = words[2].toInt();
        edit->setSelection(start, words[3].toInt() - start);
        reply("ok");
      } else if (cmd == "slowcount" && words.size() == 2) {
        slowCountMs = words[1].toInt();
        reply("ok");
      } else if (cmd == "focus") {
        window.activateWindow();
        window.raise();
        edit->setFocus();
        reply("ok");
      } else if (cmd == "setclip" && words.size() == 3) {
        sync.Run();
        auto* data = new QMimeData();
        data->setText(QString::fromUtf8(fromHexOrDash(words[1])));
        QByteArray png = fromHexOrDash(words[2]);
        if (!png.isEmpty()) data->setData("image/png", png);
        QGuiApplication::clipboard()->setMimeData(data);
        reply("ok");
      } else if (cmd == "getclip") {
        sync.Run();
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        QByteArray text = data ? data->text().toUtf8() : QByteArray();
        QByteArray png = data ? data->data("image/png") : QByteArray();
        reply("clip " + hexOrDash(text) + " " + hexOrDash(png));
      } else if (cmd == "quit") {
        app.quit();
      } else {
        reply("error unknown command");
      }
    }
  });
  // Ready once the window is active and the field has the keyboard focus: keys sent before
  // that would be lost.
  QElapsedTimer waited;
  waited.start();
  QTimer readiness;
  QObject::connect(&readiness, &QTimer::timeout, [&] {
    if (window.isActiveWindow() && edit->hasFocus()) {
      readiness.stop();
      reply("ready");
    } else if (waited.elapsed() > 10000) {
      readiness.stop();
      reply("ready but not focused");
    }
  });
  readiness.start(10);
  return app.exec();
}
