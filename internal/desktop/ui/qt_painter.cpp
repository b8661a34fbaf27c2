// Drawing and text measuring over QPainter: paths, gradients, blurred shadows, bitmaps, SVG
// icons in the current colour, and text.

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainterPath>
#include <QScreen>
#include <QSvgRenderer>
#include <algorithm>
#include <cmath>

#include "internal/desktop/ui/icon.h"
#include "internal/desktop/ui/qt_internal.h"

namespace qv::desktop::ui {

// Converts by the view's explicit length, so the text needs no terminating zero and any embedded
// zero bytes are kept.
QString QtString(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The length comes from the UTF-8 byte array rather than a terminating zero, so embedded zero
// characters survive the conversion.
std::string StdString(const QString& s) {
  QByteArray b = s.toUtf8();
  return std::string(b.constData(), static_cast<size_t>(b.size()));
}

namespace {

// Points per Qt point size unit: Qt sizes fonts in typographic points at the screen's logical
// resolution, the toolkit in device-independent pixels.
float pixelsPerPoint() {
  // Worked out once, on the first call, from the primary screen, and later DPI changes are not
  // seen. With no screen, or a DPI that is not positive, it falls back to 96/72. Example: at 96
  // dpi the factor is 1.333, so a 16-pixel font becomes 12 points in QtFontFor.
  static float v = [] {
    QScreen* s = QGuiApplication::primaryScreen();
    float dpi = s != nullptr ? static_cast<float>(s->logicalDotsPerInchY()) : 96.0f;
    return dpi > 0 ? dpi / 72.0f : 96.0f / 72.0f;
  }();
  return v;
}

QColor qcolor(Color c) { return QColor(c.R, c.G, c.B, c.A); }

// Each verb maps one to one onto QPainterPath. Move and Line read one point, Quad reads a control
// point and an end point, and Cubic reads two control points and an end point.
QPainterPath qpath(const Path& p) {
  QPainterPath out;
  for (const Path::Element& e : p.Elements()) {
    switch (e.verb) {
      case Path::Verb::Move:
        out.moveTo(e.p[0].X, e.p[0].Y);
        break;
      case Path::Verb::Line:
        out.lineTo(e.p[0].X, e.p[0].Y);
        break;
      case Path::Verb::Quad:
        out.quadTo(e.p[0].X, e.p[0].Y, e.p[1].X, e.p[1].Y);
        break;
      case Path::Verb::Cubic:
        out.cubicTo(e.p[0].X, e.p[0].Y, e.p[1].X, e.p[1].Y, e.p[2].X, e.p[2].Y);
        break;
      case Path::Verb::Close:
        out.closeSubpath();
        break;
    }
  }
  return out;
}

// A gradient runs from Start to End in the same coordinates as the shape being filled. Stop
// positions are clamped into the 0..1 range that QGradient accepts.
QBrush qbrush(const Brush& b) {
  if (!b.IsGradient()) return QBrush(qcolor(b.Solid));
  QLinearGradient g(b.Start.X, b.Start.Y, b.End.X, b.End.Y);
  for (const GradientStop& s : b.Stops) g.setColorAt(std::clamp(s.At, 0.0f, 1.0f), qcolor(s.Value));
  return QBrush(g);
}

// Three box blurs of the alpha channel approximate a Gaussian of the given radius.
void blurAlpha(QImage& img, int radius) {
  // A radius of zero or less leaves the image untouched.
  if (radius <= 0) return;
  int w = img.width(), h = img.height();
  // The alpha of each pixel, byte 3 of its four bytes, is copied into an int buffer so that sums
  // over the window cannot overflow a byte.
  std::vector<int> a(static_cast<size_t>(w) * h), tmp(a.size());
  for (int y = 0; y < h; ++y) {
    const uchar* row = img.constScanLine(y);
    for (int x = 0; x < w; ++x) a[static_cast<size_t>(y) * w + x] = row[x * 4 + 3];
  }
  // Each of the three box passes uses a half-width of a third of the radius, at least 1. Example:
  // radius 9 gives r = 3, a 7-sample window; radius 2 gives r = 1.
  int r = std::max(1, radius / 3);
  auto pass = [&](std::vector<int>& src, std::vector<int>& dst, bool horizontal) {
    // One sliding-window average runs along every row (horizontal) or every column. The at and out
    // helpers map line l and position i onto the flat row-major index.
    int len = horizontal ? w : h, lines = horizontal ? h : w;
    for (int l = 0; l < lines; ++l) {
      auto at = [&](int i) -> int& {
        return horizontal ? src[static_cast<size_t>(l) * w + i]
                          : src[static_cast<size_t>(i) * w + l];
      };
      auto out = [&](int i) -> int& {
        return horizontal ? dst[static_cast<size_t>(l) * w + i]
                          : dst[static_cast<size_t>(i) * w + l];
      };
      int sum = 0;
      // Seeds the window for position 0. Indexes before the start are clamped, so the edge sample
      // counts r + 1 times, as if the border pixel repeated outward.
      for (int i = -r; i <= r; ++i) sum += at(std::clamp(i, 0, len - 1));
      for (int i = 0; i < len; ++i) {
        out(i) = sum / (2 * r + 1);
        // Slides the window by one: it adds the sample entering at i+r+1 and drops the one leaving
        // at i-r, both clamped to the line, so each output costs the same whatever r is. Example
        // with r = 1 at i = 0: out = (a0+a0+a1)/3, then a2 is added and a0 removed.
        sum += at(std::min(i + r + 1, len - 1)) - at(std::max(i - r, 0));
      }
    }
  };
  // Horizontal passes write into tmp and vertical passes write back into a, so after the loop the
  // result is in a.
  for (int k = 0; k < 3; ++k) {
    pass(a, tmp, true);
    pass(tmp, a, false);
  }
  // An average of values 0..255 stays within 0..255, so the narrowing cast cannot wrap.
  for (int y = 0; y < h; ++y) {
    uchar* row = img.scanLine(y);
    for (int x = 0; x < w; ++x)
      row[x * 4 + 3] = static_cast<uchar>(a[static_cast<size_t>(y) * w + x]);
  }
}

// Rendered shadows and icons, kept while their inputs stay the same.
struct ShadowKey {
  // Blur and spread are stored in tenths, truncated, so changes smaller than 0.1 reuse an entry.
  // The shape hash is taken relative to the bounding box, so the same outline drawn at another
  // position hits the cache.
  int w, h, blur, spread, scale;
  uint64_t shape;
  uint32_t tint;
  bool operator==(const ShadowKey&) const = default;
};
// The pixel size after scaling and the packed RGBA tint are both part of the key, so one icon at
// another colour or size is a separate entry.
struct IconKey {
  uint64_t icon;
  uint32_t color;
  int w, h;
  bool operator==(const IconKey&) const = default;
};

template <class K>
class SmallCache {
 public:
  // Linear search. A hit is spliced to the front, so the least recently used entry sits at the
  // back. Splicing moves the list node without copying the image.
  QImage* Find(const K& k) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->first == k) {
        items_.splice(items_.begin(), items_, it);
        return &items_.front().second;
      }
    }
    return nullptr;
  }
  // Put does not look for an existing key, so callers only Put after a miss. Once there are more
  // than 64 entries the back one is evicted, and a pointer to that entry must not be used
  // afterwards.
  QImage& Put(const K& k, QImage img) {
    items_.emplace_front(k, std::move(img));
    if (items_.size() > 64) items_.pop_back();
    return items_.front().second;
  }

 private:
  std::list<std::pair<K, QImage>> items_;
};

// These are function-local statics, each made on its first use and shared by every QtPainter in
// the process.
SmallCache<ShadowKey>& shadows() {
  static SmallCache<ShadowKey> c;
  return c;
}
SmallCache<IconKey>& icons() {
  static SmallCache<IconKey> c;
  return c;
}

// Mixes each verb and each point offset by (dx, dy), rounded to eighths of a pixel. Example:
// (10.06, 4) with dx = 10, dy = 0 contributes lround(0.48) = 0 and 32.
uint64_t shapeHash(const Path& p, float dx, float dy) {
  uint64_t h = 1469598103934665603ull;
  for (const Path::Element& e : p.Elements()) {
    h = (h ^ static_cast<uint64_t>(e.verb)) * 1099511628211ull;
    for (const PointF& pt : e.p) {
      h = (h ^ static_cast<uint64_t>(std::lround((pt.X - dx) * 8))) * 1099511628211ull;
      h = (h ^ static_cast<uint64_t>(std::lround((pt.Y - dy) * 8))) * 1099511628211ull;
    }
  }
  return h;
}

}  // namespace

// Starts from the application font, so the family follows the desktop, and converts the pixel size
// to points. Sizes below 1 are raised to 1.
QFont QtFontFor(const Font& f) {
  QFont font = QGuiApplication::font();
  font.setPointSizeF(std::max(1.0f, f.Size) / pixelsPerPoint());
  font.setBold(f.Bold);
  font.setKerning(true);
  return font;
}

// A QFont and its QFontMetricsF are built once for each (size, bold) pair. Ascent and descent are
// read at that time and kept.
QtMetrics::Metrics& QtMetrics::metricsFor(const Font& f) {
  auto key = std::make_pair(f.Size, f.Bold);
  auto it = fonts_.find(key);
  if (it == fonts_.end()) {
    Metrics m;
    m.font = QtFontFor(f);
    m.fm = std::make_unique<QFontMetricsF>(m.font);
    m.ascent = static_cast<float>(m.fm->ascent());
    m.descent = static_cast<float>(m.fm->descent());
    it = fonts_.emplace(key, std::move(m)).first;
  }
  return it->second;
}

// The key holds the raw bytes of the float size, then a bold flag, then the text, so the same
// string in two fonts cannot collide. Empty text returns 0 without touching the cache.
float QtMetrics::Advance(std::string_view text, const Font& f) {
  if (text.empty()) return 0;
  std::string key;
  key.reserve(text.size() + 8);
  key.append(reinterpret_cast<const char*>(&f.Size), sizeof f.Size);
  key.push_back(f.Bold ? 'b' : 'r');
  key.append(text);
  auto it = advances_.find(key);
  if (it != advances_.end()) return it->second;
  // Past 16384 entries the whole cache is dropped rather than evicted one entry at a time.
  if (advances_.size() > 16384) advances_.clear();
  float w = static_cast<float>(metricsFor(f).fm->horizontalAdvance(QtString(text)));
  advances_.emplace(std::move(key), w);
  return w;
}

float QtMetrics::Ascent(const Font& f) { return metricsFor(f).ascent; }
float QtMetrics::Descent(const Font& f) { return metricsFor(f).descent; }

// One instance for the process. DrawText takes its QFont from here, so text is drawn in the same
// font it was measured with.
QtMetrics& SharedQtMetrics() {
  static QtMetrics m;
  return m;
}

void QtPainter::Save() { p_->save(); }
void QtPainter::Restore() { p_->restore(); }
void QtPainter::Translate(float dx, float dy) { p_->translate(dx, dy); }
void QtPainter::Scale(float sx, float sy) { p_->scale(sx, sy); }
// The new opacity multiplies into the current one, so nested calls compound: 0.5 then 0.5 gives
// 0.25. Restore undoes it.
void QtPainter::SetOpacity(float opacity) { p_->setOpacity(p_->opacity() * opacity); }

// Both branches intersect with the clip already set, so clips only narrow until Restore. Rounded
// corners go through a Path and a clip path.
void QtPainter::ClipRect(RectF r, Corners radii) {
  if (radii.Zero()) {
    p_->setClipRect(QRectF(r.X, r.Y, r.W, r.H), Qt::IntersectClip);
    return;
  }
  Path p;
  p.AddRoundedRect(r, radii);
  p_->setClipPath(qpath(p), Qt::IntersectClip);
}

void QtPainter::FillPath(const Path& p, const Brush& b) {
  // Antialiasing is switched on here and left on for the painter's later drawing.
  p_->setRenderHint(QPainter::Antialiasing, true);
  p_->fillPath(qpath(p), qbrush(b));
}

void QtPainter::StrokePath(const Path& p, Color c, float width) {
  p_->setRenderHint(QPainter::Antialiasing, true);
  QPen pen(qcolor(c), width);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  p_->strokePath(qpath(p), pen);
}

namespace {
// True only when all four radii are equal, the only case drawRoundedRect can draw. Other cases
// fall back to the base Painter's version.
bool uniform(Corners c) {
  return c.TopLeft == c.TopRight && c.TopLeft == c.BottomRight && c.TopLeft == c.BottomLeft;
}
}  // namespace

void QtPainter::FillRect(RectF r, const Brush& b) {
  p_->fillRect(QRectF(r.X, r.Y, r.W, r.H), qbrush(b));
}

void QtPainter::FillRoundedRect(RectF r, Corners radii, const Brush& b) {
  if (radii.Zero()) return FillRect(r, b);
  if (!uniform(radii)) return Painter::FillRoundedRect(r, radii, b);
  // The radius is clamped to half the shorter side. Example: a 40x20 rect with radius 15 gets 10,
  // making the short ends full semicircles. The pen is cleared so that no outline is added around
  // the fill.
  float rad = std::clamp(radii.TopLeft, 0.0f, std::min(r.W, r.H) / 2);
  p_->setRenderHint(QPainter::Antialiasing, true);
  p_->setPen(Qt::NoPen);
  p_->setBrush(qbrush(b));
  p_->drawRoundedRect(QRectF(r.X, r.Y, r.W, r.H), rad, rad);
}

void QtPainter::StrokeRoundedRect(RectF r, Corners radii, Color c, float width) {
  if (!uniform(radii)) return Painter::StrokeRoundedRect(r, radii, c, width);
  // The rect is inset by half the pen width so the stroke lies wholly inside r, and the radius
  // shrinks by the same half so the outer edge keeps the requested curve. Example: 100x40 at width
  // 2, radius 8 gives in = (1, 1, 98, 38) and rad = 7. A radius no larger than half the width
  // draws square corners.
  float h = width / 2;
  QRectF in(r.X + h, r.Y + h, r.W - width, r.H - width);
  float rad = std::clamp(radii.TopLeft - h, 0.0f,
                         static_cast<float>(std::min(in.width(), in.height()) / 2));
  p_->setRenderHint(QPainter::Antialiasing, true);
  p_->setPen(QPen(qcolor(c), width));
  p_->setBrush(Qt::NoBrush);
  if (rad <= 0) {
    p_->drawRect(in);
  } else {
    p_->drawRoundedRect(in, rad, rad);
  }
}

void QtPainter::DrawShadow(const Path& p, const Shadow& s) {
  if (!s.Visible() || p.Empty()) return;
  QPainterPath qp = qpath(p);
  QRectF b = qp.boundingRect();
  // The margin leaves room for blur, outward spread and 2 pixels of slack. The image is made at
  // the scale rounded to an integer, at least 1. Example: 100x40 bounds, blur 8, spread 2 and
  // scale 2 give margin 12 and a 248x128 image.
  float margin = s.Blur + std::max(0.0f, s.Spread) + 2;
  int scale = std::max(1, static_cast<int>(std::lround(scale_)));
  int w = static_cast<int>(std::ceil((b.width() + 2 * margin) * scale));
  int h = static_cast<int>(std::ceil((b.height() + 2 * margin) * scale));
  // Empty images and images over 4096 device pixels on a side are not made, so such shapes draw no
  // shadow.
  if (w <= 0 || h <= 0 || w > 4096 || h > 4096) return;
  uint32_t tint = (static_cast<uint32_t>(s.Tint.R) << 24) |
                  (static_cast<uint32_t>(s.Tint.G) << 16) | (static_cast<uint32_t>(s.Tint.B) << 8) |
                  s.Tint.A;
  ShadowKey key{w,
                h,
                static_cast<int>(s.Blur * 10),
                static_cast<int>(s.Spread * 10),
                scale,
                shapeHash(p, static_cast<float>(b.x()), static_cast<float>(b.y())),
                tint};
  QImage* img = shadows().Find(key);
  if (img == nullptr) {
    QImage shape(w, h, QImage::Format_ARGB32_Premultiplied);
    shape.fill(Qt::transparent);
    {
      QPainter sp(&shape);
      sp.setRenderHint(QPainter::Antialiasing, true);
      sp.scale(scale, scale);
      sp.translate(margin - b.x(), margin - b.y());
      // Only alpha matters, so the shape is drawn in black. A stroke twice the spread wide grows
      // the outline by the spread on every side before the fill.
      if (s.Spread > 0) {
        sp.setPen(QPen(Qt::black, s.Spread * 2));
        sp.drawPath(qp);
      }
      sp.fillPath(qp, Qt::black);
    }
    // The blur radius is given in device pixels, to match the scaled image.
    blurAlpha(shape, static_cast<int>(std::lround(s.Blur * scale)));
    // Tint the blurred alpha with the shadow's colour.
    QImage tinted(shape.size(), QImage::Format_ARGB32_Premultiplied);
    tinted.fill(qcolor(s.Tint));
    {
      QPainter tp(&tinted);
      // DestinationIn keeps the tint only where the blurred shape has alpha, scaled by that alpha.
      tp.setCompositionMode(QPainter::CompositionMode_DestinationIn);
      tp.drawImage(0, 0, shape);
    }
    // With the device pixel ratio set, drawImage places the image at its logical size.
    tinted.setDevicePixelRatio(scale);
    img = &shadows().Put(key, std::move(tinted));
  }
  // Taking the margin off the bounding-box origin lines up the shape in the image with the path.
  // DX and DY then offset the shadow.
  p_->drawImage(QPointF(b.x() - margin + s.DX, b.y() - margin + s.DY), *img);
}

void QtPainter::DrawBitmap(const Bitmap& bmp, RectF dst) {
  if (!bmp.Valid()) return;
  // This QImage constructor uses the pixel buffer in place rather than copying it, with rows
  // Width*4 bytes apart. The buffer only has to last until drawImage returns.
  QImage img(bmp.Pixels.data(), bmp.Width, bmp.Height, bmp.Width * 4,
             QImage::Format_RGBA8888_Premultiplied);
  p_->setRenderHint(QPainter::SmoothPixmapTransform, true);
  p_->drawImage(QRectF(dst.X, dst.Y, dst.W, dst.H), img);
}

void QtPainter::DrawIcon(const Icon& icon, RectF dst, Color tint) {
  if (!icon.Valid() || dst.Empty()) return;
  // The icon is drawn at device pixel size. Example: a 16x16 target at scale 1.5 renders 24x24.
  int w = static_cast<int>(std::ceil(dst.W * scale_)),
      h = static_cast<int>(std::ceil(dst.H * scale_));
  uint32_t packed = (static_cast<uint32_t>(tint.R) << 24) | (static_cast<uint32_t>(tint.G) << 16) |
                    (static_cast<uint32_t>(tint.B) << 8) | tint.A;
  IconKey key{icon.ID(), packed, w, h};
  QImage* img = icons().Find(key);
  if (img == nullptr) {
    // "#rrggbb" is 7 characters plus the terminator, which fills the 8 bytes.
    char hex[8];
    std::snprintf(hex, sizeof hex, "#%02x%02x%02x", tint.R, tint.G, tint.B);
    QByteArray svg = QByteArray::fromStdString(icon.Source());
    // The tint's alpha cannot go into the hex colour, so it is applied below as painter opacity.
    svg.replace("currentColor", hex);
    QSvgRenderer r(svg);
    QImage out(w, h, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    {
      QPainter ip(&out);
      ip.setRenderHint(QPainter::Antialiasing, true);
      ip.setOpacity(tint.A / 255.0);
      r.render(&ip, QRectF(0, 0, w, h));
    }
    out.setDevicePixelRatio(scale_);
    img = &icons().Put(key, std::move(out));
  }
  // The image is not stretched to dst. At its device pixel ratio it already covers about dst.W by
  // dst.H.
  p_->drawImage(QPointF(dst.X, dst.Y), *img);
}

// baseline.Y is the text baseline, not the top of the text.
void QtPainter::DrawText(PointF baseline, std::string_view text, const Font& font, Color c) {
  p_->setFont(SharedQtMetrics().FontOf(font));
  p_->setPen(qcolor(c));
  p_->drawText(QPointF(baseline.X, baseline.Y), QtString(text));
}

}  // namespace qv::desktop::ui
