// Icons are validated and measured with Qt's SVG renderer when parsed; drawing is the
// backend's business (it substitutes currentColor and renders at the size asked).

#include "internal/desktop/ui/icon.h"

#include <QByteArray>
#include <QRectF>
#include <QSvgRenderer>
#include <atomic>

namespace qv::desktop::ui {

struct Icon::Data {
  std::string source;
  float width = 0;
  float height = 0;
  uint64_t id = 0;
};

namespace {
std::atomic<uint64_t> nextIconID{1};
}  // namespace

Result<Icon> Icon::Parse(std::string_view svg) {
  // currentColor is not an SVG colour Qt knows in every attribute; parse with a stand-in.
  QByteArray bytes(svg.data(), static_cast<qsizetype>(svg.size()));
  bytes.replace("currentColor", "#000000");
  QSvgRenderer r(bytes);
  if (!r.isValid()) return New("ui: icon: the drawing does not parse");
  QRectF box = r.viewBoxF();
  if (!(box.width() > 0) || !(box.height() > 0)) return New("ui: icon: the drawing has no size");
  auto d = std::make_shared<Data>();
  d->source = std::string(svg);
  d->width = static_cast<float>(box.width());
  d->height = static_cast<float>(box.height());
  d->id = nextIconID.fetch_add(1, std::memory_order_relaxed);
  Icon icon;
  icon.d_ = std::move(d);
  return icon;
}

float Icon::ViewWidth() const { return d_ ? d_->width : 0; }
float Icon::ViewHeight() const { return d_ ? d_->height : 0; }
const std::string& Icon::Source() const {
  static const std::string empty;
  return d_ ? d_->source : empty;
}
uint64_t Icon::ID() const { return d_ ? d_->id : 0; }

}  // namespace qv::desktop::ui
