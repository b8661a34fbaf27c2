#pragma once
// Painter: what custom drawing callbacks draw on.
//
// A window paints each frame in one pass with one Painter; an element's paint callback gets it
// together with the element's rectangle in window points. The device scale (physical pixels per
// point) is there for callbacks that render their own bitmaps at full resolution. The Qt backend
// draws with QPainter; the recording backend of the tests writes every call into a list.
// A painter belongs to the UI thread and lives only for the paint it was made for.

#include <string>
#include <string_view>
#include <vector>

#include "internal/desktop/ui/bitmap.h"
#include "internal/desktop/ui/geometry.h"

namespace qv::desktop::ui {

class Icon;

// A vector outline in window points.
class Path {
 public:
  enum class Verb : uint8_t { Move, Line, Quad, Cubic, Close };
  struct Element {
    Verb verb;
    PointF p[3];
  };

  Path& MoveTo(PointF p);
  Path& LineTo(PointF p);
  Path& QuadTo(PointF c, PointF p);
  Path& CubicTo(PointF c1, PointF c2, PointF p);
  Path& Close();
  // A closed rectangle with the given corner radii (each clamped to half the shorter side).
  Path& AddRoundedRect(RectF r, Corners radii);
  Path& AddEllipse(RectF r);

  const std::vector<Element>& Elements() const { return elements_; }
  bool Empty() const { return elements_.empty(); }

 private:
  std::vector<Element> elements_;
};

struct GradientStop {
  float At = 0;  // 0..1 along the gradient
  Color Value;
};

// A fill: one colour, or a linear gradient from Start to End (window points) when Stops has two
// or more entries.
struct Brush {
  Color Solid;
  PointF Start;
  PointF End;
  std::vector<GradientStop> Stops;

  Brush() = default;
  Brush(Color c) : Solid(c) {}  // NOLINT: a colour is the common brush
  static Brush Linear(PointF start, PointF end, std::vector<GradientStop> stops);
  bool IsGradient() const { return Stops.size() >= 2; }
};

// A soft shadow cast by a shape: moved by (DX, DY), grown by Spread, blurred by Blur points.
struct Shadow {
  float DX = 0;
  float DY = 0;
  float Blur = 0;
  float Spread = 0;
  Color Tint;
  bool operator==(const Shadow&) const = default;
  bool Visible() const { return Tint.A > 0; }
};

struct Font {
  float Size = 13;  // points
  bool Bold = false;
  bool operator==(const Font&) const = default;
};

class Painter {
 public:
  virtual ~Painter() = default;

  // Physical pixels per point of the surface being painted.
  virtual float DeviceScale() const = 0;

  virtual void Save() = 0;
  virtual void Restore() = 0;
  virtual void Translate(float dx, float dy) = 0;
  virtual void Scale(float sx, float sy) = 0;
  // Multiplies the opacity of everything drawn until the matching Restore.
  virtual void SetOpacity(float opacity) = 0;
  // Narrows the clip to the rectangle (with rounded corners when given).
  virtual void ClipRect(RectF r, Corners radii = {}) = 0;

  virtual void FillPath(const Path& p, const Brush& b) = 0;
  virtual void StrokePath(const Path& p, Color c, float width) = 0;
  virtual void DrawShadow(const Path& p, const Shadow& s) = 0;
  // Draws the bitmap scaled into `dst`.
  virtual void DrawBitmap(const Bitmap& bmp, RectF dst) = 0;
  // Draws the icon into `dst`; currentColor in its drawing becomes `tint`.
  virtual void DrawIcon(const Icon& icon, RectF dst, Color tint) = 0;
  // Draws one line of text whose baseline starts at `baseline`.
  virtual void DrawText(PointF baseline, std::string_view text, const Font& font, Color c) = 0;

  // Conveniences built on the calls above (a backend may draw them more directly).
  virtual void FillRect(RectF r, const Brush& b);
  virtual void FillRoundedRect(RectF r, Corners radii, const Brush& b);
  // A border of `width` drawn inside `r`.
  virtual void StrokeRoundedRect(RectF r, Corners radii, Color c, float width);
};

}  // namespace qv::desktop::ui
