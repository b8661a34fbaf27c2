/*
 * Builds vector outlines and implements the Painter conveniences on top of the abstract drawing
 * calls. Path's builder calls append verb elements and return the path for chaining; rounded
 * rectangles and ellipses are made of cubic quarter arcs. Brush::Linear builds a gradient brush,
 * and the rectangle helpers turn rectangles into paths for the backend's FillPath and StrokePath.
 */
#include "internal/desktop/ui/painter.h"

#include <algorithm>

namespace qv::desktop::ui {

Path& Path::MoveTo(PointF p) {
  // Unused point slots stay default; the verb tells how many of the three slots are read.
  elements_.push_back({Verb::Move, {p, {}, {}}});
  return *this;
}
Path& Path::LineTo(PointF p) {
  elements_.push_back({Verb::Line, {p, {}, {}}});
  return *this;
}
Path& Path::QuadTo(PointF c, PointF p) {
  elements_.push_back({Verb::Quad, {c, p, {}}});
  return *this;
}
Path& Path::CubicTo(PointF c1, PointF c2, PointF p) {
  elements_.push_back({Verb::Cubic, {c1, c2, p}});
  return *this;
}
Path& Path::Close() {
  elements_.push_back({Verb::Close, {}});
  return *this;
}

namespace {
// Bezier handle length for a quarter circle.
constexpr float kappa = 0.5522847f;
}  // namespace

Path& Path::AddRoundedRect(RectF r, Corners c) {
  // Radii are clamped to half the shorter side so opposite corners never cross. For example, a 40
  // × 20 rectangle caps each radius at 10.
  float limit = std::max(0.0f, std::min(r.W, r.H) / 2);
  float tl = std::clamp(c.TopLeft, 0.0f, limit), tr = std::clamp(c.TopRight, 0.0f, limit);
  float br = std::clamp(c.BottomRight, 0.0f, limit), bl = std::clamp(c.BottomLeft, 0.0f, limit);
  float x0 = r.X, y0 = r.Y, x1 = r.Right(), y1 = r.Bottom();
  // Goes clockwise from the end of the top-left arc. Each side's line stops where the next corner
  // starts, and a zero radius skips that corner's curve.
  MoveTo({x0 + tl, y0});
  LineTo({x1 - tr, y0});
  if (tr > 0) CubicTo({x1 - tr + tr * kappa, y0}, {x1, y0 + tr - tr * kappa}, {x1, y0 + tr});
  LineTo({x1, y1 - br});
  if (br > 0) CubicTo({x1, y1 - br + br * kappa}, {x1 - br + br * kappa, y1}, {x1 - br, y1});
  LineTo({x0 + bl, y1});
  if (bl > 0) CubicTo({x0 + bl - bl * kappa, y1}, {x0, y1 - bl + bl * kappa}, {x0, y1 - bl});
  LineTo({x0, y0 + tl});
  if (tl > 0) CubicTo({x0, y0 + tl - tl * kappa}, {x0 + tl - tl * kappa, y0}, {x0 + tl, y0});
  return Close();
}

Path& Path::AddEllipse(RectF r) {
  // Four cubic quarter arcs run from the rightmost point through the bottom, left and top points,
  // with handles kappa times the radii.
  float rx = r.W / 2, ry = r.H / 2, cx = r.X + rx, cy = r.Y + ry;
  MoveTo({cx + rx, cy});
  CubicTo({cx + rx, cy + ry * kappa}, {cx + rx * kappa, cy + ry}, {cx, cy + ry});
  CubicTo({cx - rx * kappa, cy + ry}, {cx - rx, cy + ry * kappa}, {cx - rx, cy});
  CubicTo({cx - rx, cy - ry * kappa}, {cx - rx * kappa, cy - ry}, {cx, cy - ry});
  CubicTo({cx + rx * kappa, cy - ry}, {cx + rx, cy - ry * kappa}, {cx + rx, cy});
  return Close();
}

Brush Brush::Linear(PointF start, PointF end, std::vector<GradientStop> stops) {
  Brush b;
  b.Start = start;
  b.End = end;
  b.Stops = std::move(stops);
  // Solid takes the first stop's colour, so a brush with a single stop, which IsGradient treats as
  // no gradient, still carries that colour.
  if (!b.Stops.empty()) b.Solid = b.Stops.front().Value;
  return b;
}

void Painter::FillRect(RectF r, const Brush& b) {
  Path p;
  p.MoveTo({r.X, r.Y}).LineTo({r.Right(), r.Y}).LineTo({r.Right(), r.Bottom()});
  p.LineTo({r.X, r.Bottom()}).Close();
  FillPath(p, b);
}

void Painter::FillRoundedRect(RectF r, Corners radii, const Brush& b) {
  // Square corners need no curves, so the plain rectangle path is enough.
  if (radii.Zero()) return FillRect(r, b);
  Path p;
  p.AddRoundedRect(r, radii);
  FillPath(p, b);
}

void Painter::StrokeRoundedRect(RectF r, Corners radii, Color c, float width) {
  // The outline follows the stroke's centre line, half a width inside r, so the whole stroke stays
  // inside r. The radii shrink by the same half width so the corners stay concentric. For example,
  // r 100 wide with width 2 gives a path from X + 1 that is 98 wide.
  float h = width / 2;
  RectF in{r.X + h, r.Y + h, r.W - width, r.H - width};
  Corners ri{std::max(0.0f, radii.TopLeft - h), std::max(0.0f, radii.TopRight - h),
             std::max(0.0f, radii.BottomRight - h), std::max(0.0f, radii.BottomLeft - h)};
  Path p;
  p.AddRoundedRect(in, ri);
  StrokePath(p, c, width);
}

}  // namespace qv::desktop::ui
