// The tray icon over QSystemTrayIcon (the freedesktop tray on X11).

#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "internal/desktop/ui/qt_internal.h"

namespace qv::desktop::ui {

namespace {

Result<QIcon> iconFromPNG(std::string_view png) {
  QImage img;
  if (png.empty() || !img.loadFromData(reinterpret_cast<const uchar*>(png.data()),
                                       static_cast<int>(png.size()), "PNG")) {
    return New("desktop: the tray image is not a PNG image");
  }
  return QIcon(QPixmap::fromImage(img));
}

}  // namespace

class QtTrayIcon final : public TrayIcon {
 public:
  explicit QtTrayIcon(QtPlatform* platform) : platform_(platform) {
    QObject::connect(
        &icon_, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason r) {
          if ((r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) && click_) {
            auto fn = click_;
            fn();
          }
        });
    platform_->SetTray(this);
  }
  ~QtTrayIcon() override {
    if (platform_->Tray() == this) platform_->SetTray(nullptr);
    icon_.hide();
  }

  Error SetImagePNG(std::string_view png) override {
    // The toolkit keeps the icon and gives it to a tray host that starts again by itself; the
    // same picture set again would only repaint it, at the cost of a round of the X server's
    // messages every time.
    if (png == shown_) return nullptr;
    Result<QIcon> i = iconFromPNG(png);
    if (!i) return i.error();
    icon_.setIcon(*i);
    shown_ = std::string(png);
    return nullptr;
  }
  void SetTooltip(std::string_view text) override { icon_.setToolTip(QtString(text)); }
  std::string Tooltip() const override { return StdString(icon_.toolTip()); }
  void SetClickHandler(std::function<void()> fn) override { click_ = std::move(fn); }
  Rect Geometry() const override {
    if (Rect r = embeddedGeometry(); !r.Empty()) return r;
    if (QGuiApplication::platformName() == "xcb") return {};  // not taken in by the tray yet
    QRect g = icon_.geometry();
    if (!g.isValid() || g.isEmpty()) return {};
    return {g.x(), g.y(), g.width(), g.height()};
  }
  // Shows the icon and sends the dock request to the tray host at once, not when the loop next
  // goes idle: what the UI thread does next (the first windows) need not delay it.
  void Show() {
    icon_.show();
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 != nullptr && x11->connection() != nullptr) xcb_flush(x11->connection());
  }

 private:
  // On X11 the icon is a small window that the tray host reparents into itself; Qt does not
  // know where that puts it, so ask the X server. Empty until the host has taken it in and
  // shows it.
  Rect embeddedGeometry() const {
    if (QGuiApplication::platformName() != "xcb") return {};
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->connection() == nullptr) return {};
    xcb_connection_t* c = x11->connection();
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (std::string_view(w->metaObject()->className()) != "QSystemTrayIconSys" ||
          !w->isVisible()) {
        continue;
      }
      auto win = static_cast<xcb_window_t>(w->winId());
      // The host maps the icon once it has laid it out; a press before that reaches the host.
      xcb_get_window_attributes_reply_t* attrs =
          xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, win), nullptr);
      bool viewable = attrs != nullptr && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
      free(attrs);
      if (!viewable) continue;
      xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, win), nullptr);
      if (tree == nullptr) continue;
      xcb_window_t root = tree->root, parent = tree->parent;
      free(tree);
      if (parent == root) continue;
      xcb_translate_coordinates_reply_t* t = xcb_translate_coordinates_reply(
          c, xcb_translate_coordinates(c, win, root, 0, 0), nullptr);
      if (t == nullptr) continue;
      Rect r{t->dst_x, t->dst_y, w->width(), w->height()};
      free(t);
      return r;
    }
    return {};
  }

  QtPlatform* platform_;
  QSystemTrayIcon icon_;
  std::string shown_;  // the PNG the icon shows
  std::function<void()> click_;
};

Result<std::unique_ptr<TrayIcon>> QtPlatform::NewTrayIcon(std::string_view tooltip,
                                                          std::string_view png) {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return New("desktop: no system tray is available");
  auto tray = std::make_unique<QtTrayIcon>(this);
  if (Error err = tray->SetImagePNG(png)) return err;
  tray->SetTooltip(tooltip);
  tray->Show();
  return std::unique_ptr<TrayIcon>(std::move(tray));
}

Rect QtPlatform::TrayGeometry() const { return tray_ != nullptr ? tray_->Geometry() : Rect{}; }

}  // namespace qv::desktop::ui
