#include "internal/desktop/voice/aurora_view.h"

#include <cmath>
#include <memory>

namespace qv::desktop {

ui::BitmapRef auroraView::draw(const orb::AuroraInput& in, float width, float scale) {
  int w = static_cast<int>(std::lround(width * scale));
  int h = static_cast<int>(std::lround(16 * scale));
  if (w < 1 || h < 1) return nullptr;
  if (buf.Width != w || buf.Height != h) buf = orb::NewRGBA(w, h);
  orb::DrawAurora(&buf, in);
  // A frame on screen may still hold the previous bitmap, which is never changed: each draw hands
  // over a fresh one.
  auto next = std::make_shared<ui::Bitmap>(w, h);
  next->Pixels = buf.Pix;
  bmp = std::move(next);
  return bmp;
}

}  // namespace qv::desktop
