#pragma once
// Plain geometry and colour values of the desktop UI toolkit.
//
// Screen rectangles and points are integers in points with Y growing downward (window frames,
// work areas, the cursor); layout inside a window works in float points (RectF). Colours are
// 8-bit sRGB with 8-bit alpha, not premultiplied. Everything here is a value type, safe to copy
// between threads.

#include <cstdint>
#include <string_view>

#include "internal/base/result.h"

namespace qv::desktop::ui {

struct Point {
  int X = 0;
  int Y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  int X = 0;
  int Y = 0;
  int Width = 0;
  int Height = 0;

  bool operator==(const Rect&) const = default;
  bool Empty() const { return Width <= 0 || Height <= 0; }
  // Left and top edges inside, right and bottom edges outside.
  bool Contains(Point p) const {
    return p.X >= X && p.X < X + Width && p.Y >= Y && p.Y < Y + Height;
  }
  // The overlapping part; an empty rectangle when they do not overlap.
  Rect Intersect(const Rect& o) const;
  // The smallest rectangle holding both (an empty one is ignored).
  Rect Union(const Rect& o) const;
  int Area() const { return Empty() ? 0 : Width * Height; }
};

struct PointF {
  float X = 0;
  float Y = 0;
  bool operator==(const PointF&) const = default;
};

struct SizeF {
  float W = 0;
  float H = 0;
  bool operator==(const SizeF&) const = default;
};

struct RectF {
  float X = 0;
  float Y = 0;
  float W = 0;
  float H = 0;

  bool operator==(const RectF&) const = default;
  bool Empty() const { return W <= 0 || H <= 0; }
  bool Contains(PointF p) const { return p.X >= X && p.X < X + W && p.Y >= Y && p.Y < Y + H; }
  RectF Intersect(const RectF& o) const;
  float Right() const { return X + W; }
  float Bottom() const { return Y + H; }
};

// Padding or margins: top, right, bottom, left (the order of CSS).
struct Insets {
  float Top = 0;
  float Right = 0;
  float Bottom = 0;
  float Left = 0;
  bool operator==(const Insets&) const = default;
};

// Corner radii: top-left, top-right, bottom-right, bottom-left.
struct Corners {
  float TopLeft = 0;
  float TopRight = 0;
  float BottomRight = 0;
  float BottomLeft = 0;
  bool operator==(const Corners&) const = default;
  static constexpr Corners All(float r) { return {r, r, r, r}; }
  bool Zero() const { return TopLeft <= 0 && TopRight <= 0 && BottomRight <= 0 && BottomLeft <= 0; }
};

struct Color {
  uint8_t R = 0;
  uint8_t G = 0;
  uint8_t B = 0;
  uint8_t A = 0;

  bool operator==(const Color&) const = default;
  static constexpr Color RGB(uint8_t r, uint8_t g, uint8_t b) { return {r, g, b, 255}; }
  constexpr Color WithAlpha(uint8_t a) const { return {R, G, B, a}; }
  // Each channel moved from this colour towards `to` by t (0 keeps this one, 1 gives `to`;
  // t is clamped to 0..1), rounded to the nearest integer.
  Color Mix(Color to, float t) const;
  bool Transparent() const { return A == 0; }
};

// "#RRGGBB" (opaque) or "#RRGGBBAA", hexadecimal digits in either case. Anything else fails with
// "ui: bad colour \"…\"".
Result<Color> ParseColor(std::string_view hex);

}  // namespace qv::desktop::ui
