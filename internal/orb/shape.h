#pragma once
// The orb's vector primitives: discs, rings, segments, arcs and capsule rings, each with a pixel
// bounding box and an analytic anti-aliased coverage at a pixel centre. The glyph builds them in
// its unit space; the renderer scales them into pixels and fills each through its box.
//
// All geometry is in 32-bit floats; square roots and angles go through the 64-bit functions of
// the 32-bit values and are narrowed again, so every build gives the same pixels. Plain values,
// no state, any thread.

#include <cmath>
#include <cstdint>

namespace qv::orb {

// Cosine and sine of a float angle, computed in double.
inline float cos32(float a) { return static_cast<float>(std::cos(static_cast<double>(a))); }
inline float sin32(float a) { return static_cast<float>(std::sin(static_cast<double>(a))); }

inline constexpr uint8_t kindDisc = 0;
inline constexpr uint8_t kindRing = 1;
inline constexpr uint8_t kindSegment = 2;
inline constexpr uint8_t kindArc = 3;
inline constexpr uint8_t kindCapsuleRing = 4;

// Inclusive pixel bounds; the caller clamps them to its raster.
struct PixelBox {
  int X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
  bool operator==(const PixelBox&) const = default;
};

struct Shape {
  uint8_t kind = kindDisc;
  float cx = 0, cy = 0;                  // centre (disc, ring, arc)
  float r = 0;                           // radius; of the stroke's centre line for rings and arcs
  float w = 0;                           // stroke width; the capsule ring's outer width
  float t = 0;                           // the capsule ring's stroke thickness
  float a0 = 0, a1 = 0;                  // an arc's angles in radians from +x towards +y, a0 <= a1
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // segment or capsule end points; an arc's ends
  float alpha = 0;                       // multiplied into the peak of every fill

  float Alpha() const { return alpha; }
  // The shape placed in pixels: points become o + k*v, lengths are multiplied by k.
  Shape Scaled(float ox, float oy, float k) const;
  // Encloses every pixel the shape can touch.
  PixelBox Box() const;
  // The fraction of the pixel centred at (px, py) that the shape covers, in [0, 1].
  float Coverage(float px, float py) const;
};

Shape Disc(float cx, float cy, float r);
Shape Ring(float cx, float cy, float r, float w);
Shape Segment(float x0, float y0, float x1, float y1, float w);
// Angles in either order; never longer than one turn.
Shape Arc(float cx, float cy, float r, float w, float a0, float a1);

inline float clamp01(float v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }
// Distance from (px, py) to the segment (x0, y0)-(x1, y1).
float distSegment(float px, float py, float x0, float y0, float x1, float y1);
// The 32-bit length of (dx, dy) computed in 64 bits. The squares of 32-bit values are exact in
// 64 bits and cannot overflow, so this narrows to the same value as the 64-bit hypot, at a
// fraction of its cost.
inline float hypot32(float dx, float dy) {
  double x = dx, y = dy;
  return static_cast<float>(__builtin_sqrt(x * x + y * y));
}

}  // namespace qv::orb
