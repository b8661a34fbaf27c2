// The phase orb's frame: easing of the animation state, the float accumulation buffer with its
// fill primitives, and the two tone maps into the picture. The layers are in layers.cpp, the
// floating orb in floating.cpp.

#include <algorithm>
#include <cmath>
#include <numbers>

#include "internal/orb/look.h"
#include "internal/orb/orb.h"

namespace qv::orb {
namespace {

// The frame's pixel count; acc holds three floats per pixel and cov holds one.
constexpr int pixels = Size * Size;
constexpr double twoPi = 2 * std::numbers::pi;

// Keeps a box edge inside the Size x Size raster, so the fill loops never index past acc.
int clampRaster(int v) { return std::clamp(v, 0, Size - 1); }

// The backdrop disc's strength at each pixel: radius 96.4 with a soft rim of a tenth of that.
// The same for every frame, so it is worked out once.
const std::vector<double>& backdrop() {
  // Built on the first call only; every later call returns the same vector.
  static const std::vector<double> table = [] {
    std::vector<double> t(pixels);
    for (int y = 0; y < Size; ++y) {
      for (int x = 0; x < Size; ++x) {
        // Distance from the pixel centre to (100, 100). Strength is 1 out to 86.76, 0.5 at 91.58
        // and 0 from 96.4 on.
        double d = std::hypot(x + 0.5 - 100, y + 0.5 - 100);
        t[static_cast<size_t>(Size * y + x)] = std::clamp((96.4 - d) / 9.64, 0.0, 1.0);
      }
    }
    return t;
  }();
  return table;
}

// round() of a value in [0, 255] (half away from zero), without the library call: the tone maps
// convert every pixel.
uint8_t byteOf(double v) {
  // Written as !(v > 0) so that NaN, zero and negatives all give 0.
  if (!(v > 0)) return 0;
  if (v >= 255) return 255;
  // Because v > 0 here, truncation is floor: 12.5 gives 13, and 12.49 gives 12.
  int whole = static_cast<int>(v);
  return static_cast<uint8_t>(v - whole >= 0.5 ? whole + 1 : whole);
}
uint8_t byteOf(float v) { return byteOf(static_cast<double>(v)); }

}  // namespace

// A non-positive dimension gives an image with no size and no pixels. Otherwise rows are packed at
// 4 bytes per pixel and start all zero, which is transparent black.
RGBA NewRGBA(int width, int height) {
  RGBA img;
  if (width < 1 || height < 1) return img;
  img.Width = width;
  img.Height = height;
  img.Stride = 4 * width;
  img.Pix.assign(static_cast<size_t>(img.Stride) * height, 0);
  return img;
}

// The share of the remaining gap an eased value closes in one step. It is 1 - e^-x on (0, 1], 0
// for x <= 0, and the whole gap above 1. Example: 3.2 * 0.033 s = 0.1056 gives about 0.100.
float ease(double x) {
  if (x <= 0) return 0;
  if (x > 1) return 1;
  return static_cast<float>(1 - std::exp(-x));
}

// After this the next frame matches a fresh Renderer's first frame, which renderer_test checks.
void Renderer::Reset() {
  energy = 0;
  smooth = 0;
  breath = 0;
  sky = 0;
}

void Renderer::Frame(RGBA* dst, const Input& input) {
  // With a null or too small target nothing is written. On larger images only the top-left Size x
  // Size square is touched.
  if (dst == nullptr || dst->Width < Size || dst->Height < Size) return;
  if (input.Floating) {
    frameFloating(dst, input);
    return;
  }
  Params t = ParamsFor(input.Phase);
  Input in = input;
  // A static frame drops time and level and pins energy to the phase's target. The picture then
  // depends only on phase and look, never on earlier frames.
  if (in.Static) {
    in.Level = 0;
    in.Elapsed = Duration::zero();
    in.Delta = Duration::zero();
    energy = t.Energy;
    smooth = 0;
    breath = 0;
    sky = 0;
  }
  ink = in.Ink;
  Roles cols = ink ? InkColors(in.Phase) : Colors(in.Phase);
  // Seconds since the last frame, clamped to [0, maxDelta], so a negative step advances nothing.
  double secs =
      std::chrono::duration<double>(std::clamp(in.Delta, Duration::zero(), maxDelta)).count();

  // Exponential approach to the phase's energy. At 33 ms per frame about a tenth of the gap closes
  // each frame.
  energy += (t.Energy - energy) * ease(3.2 * secs);
  // A level that is not a number counts as 0: it would otherwise stay in `smooth` for good.
  float level = std::isnan(in.Level) ? 0 : clamp01(in.Level);
  // clamp01 has already sent +inf to 1 and negatives to 0. Starting from 0 and closing at most the
  // whole gap, smooth stays in [0, 1].
  smooth += (level - smooth) * ease(smoothing * secs);
  // fmod keeps the breath angle in [0, 2π), so it never grows without bound. Its rate is 1.15
  // rad/s plus 0.35 per unit of energy.
  breath = std::fmod(breath + secs * (1.15 + 0.35 * static_cast<double>(energy)), twoPi);
  float b = static_cast<float>(0.5 + 0.5 * std::sin(breath));
  // b lies in [0, 1], so wave swings between -Breath and +Breath.
  float wave = (2 * b - 1) * t.Breath;

  // Cleared every frame. Coverage is only read by the ink tone map, so it is only reset for that
  // look.
  acc.assign(3 * pixels, 0);
  if (ink) cov.assign(pixels, 0);

  // The rest radius depends on the look and grows by up to 5% with the smoothed level.
  float rest = (ink ? 68.2f : 60.000004f) * (1 + 0.05f * smooth);
  float radius = rest * (1 + 0.13f * wave);
  sky += secs;
  // The disc radius breathes by ±13% of wave, and glyph shapes scale by a further 6%.
  float scale = radius * (1 + 0.06f * wave);

  constexpr float c = Size / 2;
  // A glow of 0.02 or less is skipped altogether.
  if (t.Glow > 0.02f) addGlow(c, c, radius, t.CoreRadius * scale, t, cols, wave);
  addSky(c, c, t, cols);
  addNebula(c, c, radius, t, cols);
  Input glyphIn = in;
  glyphIn.RingWeight = 0.4f;
  // The glyph always gets ring weight 0.4. Rings of phases with a sweep get the angular highlight;
  // everything else gets a plain fill.
  for (const Shape& s : Glyph(in.Phase, glyphIn)) {
    if (s.kind == kindRing && t.Sweep > 0) {
      paintRingSweep(s, c, c, scale, cols, t, in);
    } else {
      paintShape(s, c, c, scale, cols);
    }
  }
  if (t.Meter) addMeter(c, c, rest, cols);
  // Exposure also breathes: a gain of 1 + 0.55 * wave.
  toneMap(dst, cols, 1 + 0.55f * wave);
}

// Adds colour times alpha. Each call is capped at alpha 1, but calls sum without limit, which the
// tone map then compresses. Points outside the raster and non-positive alpha are dropped.
inline void Renderer::add(int x, int y, const RGB& v, float a) {
  if (a <= 0 || x < 0 || y < 0 || x >= Size || y >= Size) return;
  a = std::min(a, 1.0f);
  size_t i = static_cast<size_t>(Size * y + x);
  if (ink) cov[i] += a;
  acc[3 * i] += static_cast<float>(v.R) / 255 * a;
  acc[3 * i + 1] += static_cast<float>(v.G) / 255 * a;
  acc[3 * i + 2] += static_cast<float>(v.B) / 255 * a;
}

// Samples the shape's coverage at every pixel centre of its clamped box.
void Renderer::fill(const Shape& s, const RGB& v, float peak) {
  float a = s.alpha * peak;
  if (a <= 0) return;
  PixelBox b = s.Box();
  int x0 = clampRaster(b.X0), y0 = clampRaster(b.Y0);
  int x1 = clampRaster(b.X1), y1 = clampRaster(b.Y1);
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      float c = s.Coverage(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f);
      if (c > 0) add(x, y, v, c * a);
    }
  }
}

// Full peak inside inner, then (1 - t)^2 down to 0 at outer. Example: inner 10, outer 20, d 15
// gives f 0.5 and k 0.25. The box reaches one pixel past outer.
void Renderer::fillGlow(float cx, float cy, float inner, float outer, const RGB& v, float peak) {
  if (peak <= 0 || outer <= 0 || inner >= outer) return;
  int x0 = clampRaster(static_cast<int>(cx - outer - 1));
  int x1 = clampRaster(static_cast<int>(cx + outer + 1));
  int y0 = clampRaster(static_cast<int>(cy - outer - 1));
  int y1 = clampRaster(static_cast<int>(cy + outer + 1));
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      float d = hypot32(static_cast<float>(x) + 0.5f - cx, static_cast<float>(y) + 0.5f - cy);
      if (d >= outer) continue;
      float k = 1;
      if (d > inner) {
        float f = 1 - (d - inner) / (outer - inner);
        k = f * f;
      }
      add(x, y, v, k * peak);
    }
  }
}

void Renderer::fillRingSweep(float cx, float cy, float rad, float w, float head, float spread,
                             const RGB& v, float peak, float base) {
  // Coverage across the ring uses the same rule as Shape::Coverage. Along the ring, strength is a
  // Gaussian in the angle from head, resting on a floor of base.
  if (peak <= 0 || rad <= 0 || w <= 0) return;
  float outer = rad + w / 2 + 1;
  int x0 = clampRaster(static_cast<int>(cx - outer));
  int x1 = clampRaster(static_cast<int>(cx + outer));
  int y0 = clampRaster(static_cast<int>(cy - outer));
  int y1 = clampRaster(static_cast<int>(cy + outer));
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      float dx = static_cast<float>(x) + 0.5f - cx;
      float dy = static_cast<float>(y) + 0.5f - cy;
      float d = hypot32(dx, dy);
      float c = clamp01(w / 2 - std::abs(d - rad) + 0.5f);
      if (c <= 0) continue;
      double delta =
          std::atan2(static_cast<double>(dy), static_cast<double>(dx)) - static_cast<double>(head);
      // atan2(sin, cos) wraps the difference into [-π, π]. A pixel at 3.1 rad and a head at -3.1
      // give delta 6.2 but dl about -0.083.
      float dl = static_cast<float>(std::atan2(std::sin(delta), std::cos(delta)));
      // k is 1 at the head and e^-1 at one spread away. Strength runs from peak * base far from
      // the head to the full peak at it.
      float k = static_cast<float>(std::exp(static_cast<double>(-(dl * dl) / (spread * spread))));
      add(x, y, v, c * peak * (base + (1 - base) * k));
    }
  }
}

// Compresses unbounded light into bytes with 1 - exp(-gain * a) per channel. Alpha is the largest
// channel, so the result stays premultiplied.
void Renderer::toneMap(RGBA* dst, const Roles& cols, float gain) {
  if (ink) {
    inkToneMap(dst, gain);
    return;
  }
  const double g = gain;
  const double deep[3] = {cols.Deep.R / 255.0, cols.Deep.G / 255.0, cols.Deep.B / 255.0};
  const std::vector<double>& rim = backdrop();
  for (int y = 0; y < Size; ++y) {
    uint8_t* row = dst->At(0, y);
    for (int x = 0; x < Size; ++x) {
      const float* a = &acc[3 * static_cast<size_t>(Size * y + x)];
      double e[3];
      for (int c = 0; c < 3; ++c)
        e[c] = a[c] == 0 ? 0 : 1 - std::exp(-g * static_cast<double>(a[c]));
      double ea = std::max({e[0], e[1], e[2]});
      double fa = rim[static_cast<size_t>(Size * y + x)];
      uint8_t* px = row + 4 * x;
      // Outside the backdrop disc only the light itself shows.
      if (fa <= 0) {
        for (int c = 0; c < 3; ++c) px[c] = byteOf(255 * e[c]);
        px[3] = byteOf(255 * ea);
        continue;
      }
      // The backdrop fills what the light leaves uncovered. With no light and fa 1, the result is
      // the Deep colour, fully opaque.
      double inv = 1 - ea;
      for (int c = 0; c < 3; ++c) px[c] = byteOf(255 * (e[c] + inv * deep[c] * fa));
      px[3] = byteOf(255 * (ea + inv * fa));
    }
  }
}

// Ink look: no backdrop and no exponential, and uncovered pixels stay fully transparent.
void Renderer::inkToneMap(RGBA* dst, float gain) {
  for (int y = 0; y < Size; ++y) {
    uint8_t* row = dst->At(0, y);
    for (int x = 0; x < Size; ++x) {
      size_t i = static_cast<size_t>(Size * y + x);
      uint8_t* px = row + 4 * x;
      float c = cov[i];
      if (c <= 0) {
        px[0] = px[1] = px[2] = px[3] = 0;
        continue;
      }
      // The average colour of what was drawn, with its coverage as opacity.
      float a = std::min(gain * c, 1.0f);
      // acc / c is the coverage-weighted mean colour. Scaling it by the opacity a keeps the pixel
      // premultiplied; two half fills of red give c = 1 and a mean red of 1.
      for (int k = 0; k < 3; ++k) {
        px[k] = byteOf(255 * clamp01(a * acc[3 * i + k] / c));
      }
      px[3] = byteOf(255 * a);
    }
  }
}

}  // namespace qv::orb
