/*
 * Builds the orb's vector shapes and answers two questions about each: which pixels it can touch
 * (Box) and how much of a pixel centre it covers (Coverage). Each constructor sets only the fields
 * its kind uses and starts at alpha 1. Arc sorts its angles, caps the sweep at one turn and stores
 * its end points for the round caps. Coverage gives a one-pixel anti-aliased edge by clamping the
 * inward distance from the edge plus 0.5 to [0, 1], so a pixel centre exactly on an edge gets 0.5.
 */
#include "internal/orb/shape.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qv::orb {
namespace {

// The float nearest 2π, used to cap an arc's sweep in float arithmetic.
constexpr float fullTurn32 = 6.2831855f;
constexpr double fullTurn = 2 * std::numbers::pi;

Shape basic(uint8_t kind) {
  Shape s;
  s.kind = kind;
  s.alpha = 1;
  return s;
}


bool inSweep(const Shape& s, float px, float py) {
  double delta =
      std::fmod(std::atan2(static_cast<double>(py - s.cy), static_cast<double>(px - s.cx)) -
                    static_cast<double>(s.a0),
                fullTurn);
  if (delta < 0) delta += fullTurn;
  return static_cast<float>(delta) <= s.a1 - s.a0;
}

float arcCoverage(const Shape& s, float px, float py, float d) {
  // Outside the band of r ± (w/2 + 1) nothing can be covered, and this test comes before any
  // atan2.
  if (d < s.r - s.w / 2 - 1 || d > s.r + s.w / 2 + 1) return 0;
  float near;
  if (inSweep(s, px, py)) {
    near = std::abs(d - s.r);
  } else {
    // Round caps: the nearer of the two end points.
    near = std::min(hypot32(px - s.x0, py - s.y0), hypot32(px - s.x1, py - s.y1));
  }
  // Example: end (10, 0), w = 2 and a point at (10.3, -0.5) outside the sweep give distance 0.583,
  // so coverage is 1 - 0.583 + 0.5 ≈ 0.92.
  return clamp01(s.w / 2 - near + 0.5f);
}

}  // namespace

float distSegment(float px, float py, float x0, float y0, float x1, float y1) {
  float dx = x1 - x0;
  float dy = y1 - y0;
  if (dx == 0 && dy == 0) return hypot32(px - x0, py - y0);
  // k is where the nearest point lies along the segment, clamped to its ends. (5, 3) against (0,
  // 0)-(10, 0) gives k = 0.5 and distance 3.
  float k = clamp01(((px - x0) * dx + (py - y0) * dy) / (dx * dx + dy * dy));
  return hypot32(px - (x0 + k * dx), py - (y0 + k * dy));
}

Shape Disc(float cx, float cy, float r) {
  Shape s = basic(kindDisc);
  s.cx = cx;
  s.cy = cy;
  s.r = r;
  return s;
}

Shape Ring(float cx, float cy, float r, float w) {
  Shape s = basic(kindRing);
  s.cx = cx;
  s.cy = cy;
  s.r = r;
  s.w = w;
  return s;
}

Shape Segment(float x0, float y0, float x1, float y1, float w) {
  Shape s = basic(kindSegment);
  s.x0 = x0;
  s.y0 = y0;
  s.x1 = x1;
  s.y1 = y1;
  s.w = w;
  return s;
}

// Arc(…, 2, 1) stores a0 = 1 and a1 = 2. Arc(…, -1, 20) is cut to a1 = -1 + 2π.
Shape Arc(float cx, float cy, float r, float w, float a0, float a1) {
  Shape s = basic(kindArc);
  float start = std::min(a0, a1);
  float end = std::min(std::max(a0, a1), start + fullTurn32);
  s.cx = cx;
  s.cy = cy;
  s.r = r;
  s.w = w;
  s.a0 = start;
  s.a1 = end;
  s.x0 = cx + r * cos32(start);
  s.y0 = cy + r * sin32(start);
  s.x1 = cx + r * cos32(end);
  s.y1 = cy + r * sin32(end);
  return s;
}

// Kind, angles and alpha carry over unchanged.
Shape Shape::Scaled(float ox, float oy, float k) const {
  Shape s = *this;
  s.cx = ox + k * cx;
  s.cy = oy + k * cy;
  s.x0 = ox + k * x0;
  s.y0 = oy + k * y0;
  s.x1 = ox + k * x1;
  s.y1 = oy + k * y1;
  s.r = r * k;
  s.w = w * k;
  s.t = t * k;
  return s;
}

// The default case also serves discs, since their w is 0.
PixelBox Shape::Box() const {
  float lox, loy, hix, hiy;
  switch (kind) {
    case kindSegment:
    case kindCapsuleRing:
      lox = std::min(x0, x1);
      loy = std::min(y0, y1);
      hix = std::max(x0, x1);
      hiy = std::max(y0, y1);
      break;
    case kindArc: {
      lox = std::min(x0, x1);
      loy = std::min(y0, y1);
      hix = std::max(x0, x1);
      hiy = std::max(y0, y1);
      // The extreme points of the circle that lie inside the sweep widen the box.
      constexpr double quarter = std::numbers::pi / 2;
      // Checks the axis points at whole multiples of π/2 between a0 and a1. From π/4 to 3π/4 only
      // π/2 is inside, which adds (cx, cy + r).
      double k0 = std::floor(static_cast<double>(a0) / quarter);
      double k1 = std::ceil(static_cast<double>(a1) / quarter);
      for (double k = k0; k <= k1; ++k) {
        double theta = k * quarter;
        if (static_cast<double>(a0) <= theta && theta <= static_cast<double>(a1)) {
          float px = cx + r * static_cast<float>(std::cos(theta));
          float py = cy + r * static_cast<float>(std::sin(theta));
          lox = std::min(lox, px);
          loy = std::min(loy, py);
          hix = std::max(hix, px);
          hiy = std::max(hiy, py);
        }
      }
      break;
    }
    default: {
      float e = r + w / 2;
      lox = cx - e;
      loy = cy - e;
      hix = cx + e;
      hiy = cy + e;
      break;
    }
  }
  // The pad covers half the stroke plus the one-pixel anti-aliasing fringe; a disc gets a pad of
  // 1.
  float pad = w / 2 + 1;
  return PixelBox{static_cast<int>(std::floor(lox - pad)), static_cast<int>(std::floor(loy - pad)),
                  static_cast<int>(std::ceil(hix + pad)), static_cast<int>(std::ceil(hiy + pad))};
}

float Shape::Coverage(float px, float py) const {
  float d = hypot32(px - cx, py - cy);
  switch (kind) {
    case kindDisc:
      return clamp01(r - d + 0.5f);
    case kindRing:
      return clamp01(w / 2 - std::abs(d - r) + 0.5f);
    case kindSegment:
      return clamp01(w / 2 - distSegment(px, py, x0, y0, x1, y1) + 0.5f);
    case kindArc:
      return arcCoverage(*this, px, py, d);
    case kindCapsuleRing: {
      float ds = distSegment(px, py, x0, y0, x1, y1);
      return clamp01(t / 2 - std::abs(ds - (w - t) / 2) + 0.5f);
    }
    default:
      return 0;
  }
}

}  // namespace qv::orb
