/*
 * Rectangle intersection and union, colour mixing and hex colour parsing for the UI's plain value
 * types. Each function only computes a new value from its arguments and keeps no state.
 */
#include "internal/desktop/ui/geometry.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace qv::desktop::ui {

// Overlap of the two spans on each axis. For example, {0,0,10,10} and {5,5,10,10} give x0=5, x1=10
// and a result of {5,5,5,5}. Rectangles that only touch edges give x1 == x0, which counts as no
// overlap.
Rect Rect::Intersect(const Rect& o) const {
  int x0 = std::max(X, o.X), y0 = std::max(Y, o.Y);
  int x1 = std::min(X + Width, o.X + o.Width), y1 = std::min(Y + Height, o.Y + o.Height);
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

Rect Rect::Union(const Rect& o) const {
  if (o.Empty()) return *this;
  if (Empty()) return o;
  int x0 = std::min(X, o.X), y0 = std::min(Y, o.Y);
  int x1 = std::max(X + Width, o.X + o.Width), y1 = std::max(Y + Height, o.Y + o.Height);
  return {x0, y0, x1 - x0, y1 - y0};
}

// Unlike Rect::Intersect, an empty result keeps the overlap corner (x0, y0) with zero size, so
// layout clip rectangles stay positioned.
RectF RectF::Intersect(const RectF& o) const {
  float x0 = std::max(X, o.X), y0 = std::max(Y, o.Y);
  float x1 = std::min(Right(), o.Right()), y1 = std::min(Bottom(), o.Bottom());
  if (x1 <= x0 || y1 <= y0) return {x0, y0, 0, 0};
  return {x0, y0, x1 - x0, y1 - y0};
}

Color Color::Mix(Color to, float t) const {
  t = std::clamp(t, 0.0f, 1.0f);
  auto ch = [t](uint8_t a, uint8_t b) {
    // Rounds to the nearest integer. For example, 0 to 255 at t = 0.5 gives 127.5, which rounds to
    // 128.
    return static_cast<uint8_t>(
        std::lround(static_cast<float>(a) + (static_cast<float>(b) - a) * t));
  };
  return {ch(R, to.R), ch(G, to.G), ch(B, to.B), ch(A, to.A)};
}

Result<Color> ParseColor(std::string_view hex) {
  auto bad = [&] { return New("ui: bad colour \"" + std::string(hex) + "\""); };
  if ((hex.size() != 7 && hex.size() != 9) || hex[0] != '#') return bad();
  // Alpha starts at 255, so the seven-character form yields an opaque colour.
  uint8_t v[4] = {0, 0, 0, 255};
  for (size_t i = 1; i < hex.size(); i += 2) {
    int byte = 0;
    for (size_t j = i; j < i + 2; ++j) {
      char c = hex[j];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return bad();
      byte = byte * 16 + d;
    }
    // Pair starts at i = 1, 3, 5, 7 map to channel slots 0, 1, 2, 3.
    v[(i - 1) / 2] = static_cast<uint8_t>(byte);
  }
  return Color{v[0], v[1], v[2], v[3]};
}

}  // namespace qv::desktop::ui
