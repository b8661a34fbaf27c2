/*
 * Renders into QImages with QPainter and the Qt-backed painter, then copies the pixels out as
 * Bitmaps. RenderPaint draws one paint function at a device scale. RenderView and OffscreenWindow
 * both run a Stage on OffscreenHost, which uses the shared Qt text metrics and a real clock and
 * ignores menus, cursors, tooltips, the clipboard and frame requests. Building a view needs a
 * QGuiApplication for text, so those paths check for one first, and PNG encoding and decoding also
 * go through QImage.
 */
#include "internal/desktop/ui/render.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <cstring>

#include "internal/desktop/ui/qt_internal.h"

namespace qv::desktop::ui {

namespace {

// Converts to premultiplied RGBA8888 so that every Bitmap holds 4 bytes per pixel in one layout.
// Each scanline is then copied separately, width × 4 bytes, without assuming that the QImage rows
// are packed.
Bitmap fromImage(const QImage& in) {
  QImage img = in.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
  Bitmap b(img.width(), img.height());
  for (int y = 0; y < img.height(); ++y) {
    std::memcpy(b.Row(y), img.constScanLine(y), static_cast<size_t>(img.width()) * 4);
  }
  return b;
}

// The host of a stage that paints once into an image.
class OffscreenHost final : public StageHost {
 public:
  explicit OffscreenHost(float scale) : scale_(scale) {}
  TextMetrics& Metrics() override { return SharedQtMetrics(); }
  // Wall-clock time, truncated to the toolkit's Duration.
  Time Now() override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }
  float DeviceScale() override { return scale_; }
  float TextScale() override { return 1; }
  bool ReducedMotion() override { return true; }
  Point ScreenOrigin() override { return {}; }
  // Frame requests are dropped: nothing here builds a second frame on request.
  void RequestFrame(Duration) override {}
  void ShowMenu(std::shared_ptr<const std::vector<MenuItem>>, Point) override {}
  void SetCursor(CursorShape) override {}
  void ShowTooltip(std::string_view, Point) override {}
  void SetClipboardText(const std::string&) override {}
  std::string ClipboardText() override { return {}; }

 private:
  float scale_;
};

}  // namespace

Result<Bitmap> RenderPaint(int width, int height, float scale,
                           const std::function<void(Painter&)>& paint) {
  // Limits device pixels to 8192 per side: width 5000 at scale 2 gives 10000 and fails.
  if (width <= 0 || height <= 0 || scale <= 0 || width * scale > 8192 || height * scale > 8192) {
    return New("desktop: bad picture size");
  }
  // Fractional device sizes are truncated: 101 points at scale 1.5 give 151 pixels.
  QImage img(static_cast<int>(width * scale), static_cast<int>(height * scale),
             QImage::Format_RGBA8888_Premultiplied);
  img.fill(Qt::transparent);
  {
    // The painter lives in its own scope, so it finishes painting before the image is read below.
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.scale(scale, scale);
    QtPainter qp(&p, scale);
    // With no paint function the result is a fully transparent bitmap.
    if (paint) paint(qp);
  }
  return fromImage(img);
}

Result<Bitmap> RenderView(const std::function<void(Ctx&)>& view, int width, int height,
                          float scale) {
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
    return New("desktop: rendering text needs the platform");
  }
  OffscreenHost host(scale);
  Stage stage(&host);
  // One build at the requested size, then that frame is painted. Stage and host stay alive for the
  // paint callback because it runs before this function returns.
  stage.Build(view, {static_cast<float>(width), static_cast<float>(height)});
  return RenderPaint(width, height, scale, [&](Painter& p) { stage.Paint(p); });
}

struct OffscreenWindow::Impl {
  Impl(std::function<void(Ctx&)> v, int w, int h, float s)
      : view(std::move(v)),
        host(s),
        stage(&host),
        scale(s),
        image(static_cast<int>(w * s), static_cast<int>(h * s),
              QImage::Format_ARGB32_Premultiplied),
        size{static_cast<float>(w), static_cast<float>(h)} {}
  std::function<void(Ctx&)> view;
  // Declared before stage, so it is constructed first and the stage is handed a host that is
  // already built.
  OffscreenHost host;
  Stage stage;
  float scale;
  // Kept as premultiplied ARGB32; Picture() converts it through fromImage.
  QImage image;
  SizeF size;
};

// Sizes below one point become one, and a scale that is zero or negative becomes 1.
OffscreenWindow::OffscreenWindow(std::function<void(Ctx&)> view, int width, int height, float scale)
    : impl_(std::make_unique<Impl>(std::move(view), std::max(width, 1), std::max(height, 1),
                                   scale > 0 ? scale : 1)) {}

OffscreenWindow::~OffscreenWindow() = default;

Error OffscreenWindow::Paint() {
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
    return New("desktop: rendering text needs the platform");
  }
  impl_->stage.Build(impl_->view, impl_->size);
  // Cleared to transparent before each paint, so nothing of the previous frame shows through.
  impl_->image.fill(Qt::transparent);
  QPainter p(&impl_->image);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setRenderHint(QPainter::TextAntialiasing, true);
  p.scale(impl_->scale, impl_->scale);
  QtPainter qp(&p, impl_->scale);
  impl_->stage.Paint(qp);
  return nullptr;
}

Bitmap OffscreenWindow::Picture() const { return fromImage(impl_->image); }

std::vector<LayoutFault> OffscreenWindow::Audit() const {
  return AuditLayout(impl_->stage.Current(), impl_->host.Metrics());
}

Result<std::string> EncodePNG(const Bitmap& bmp) {
  if (!bmp.Valid()) return New("desktop: empty picture");
  // The QImage reads the bitmap's pixels in place, with a stride of width × 4, and does not
  // outlive this function.
  QImage img(bmp.Pixels.data(), bmp.Width, bmp.Height, bmp.Width * 4,
             QImage::Format_RGBA8888_Premultiplied);
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  if (!img.save(&buf, "PNG")) return New("desktop: could not encode the picture as PNG");
  return std::string(out.constData(), static_cast<size_t>(out.size()));
}

Result<Bitmap> DecodePNG(std::string_view png) {
  QImage img;
  // Empty input fails before Qt is asked.
  if (png.empty() || !img.loadFromData(reinterpret_cast<const uchar*>(png.data()),
                                       static_cast<int>(png.size()), "PNG")) {
    return New("desktop: not a PNG image");
  }
  return fromImage(img);
}

}  // namespace qv::desktop::ui
