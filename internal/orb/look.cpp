/*
 * Holds the fixed look of each phase, recolours a base palette for a phase in HSL, and builds the
 * phase's glyph in unit space. ParamsFor picks a row by the phase's number, and both coloursFrom
 * and Glyph read that row. Recolouring runs rgbToHSL, then shift's scaling, then hslToRGB, which
 * calls channel once for each of R, G and B. Glyph puts the core first, then the rings placed by
 * ringPhase and faded by ringFade, then the brackets. Nothing is kept between calls.
 */
#include "internal/orb/look.h"

#include <array>
#include <cmath>
#include <numbers>

namespace qv::orb {
namespace {

using enum RingMode;

// clang-format off
const std::array<Params, 9> params = {{
  // Energy CoreR Hollow RingMode    N  Speed  Bracket Meter Slash  Hue   Sat   Lum   Glow  Breath Stars Glints Neb Sweep
  {0.15f, 0.78f, true,  RingNone,   0, 0,      false, false, false, 0,    0.12f, 1,    0.3f,  0,     0,  0,  0, 0},
  {1,     0.78f, false, RingNone,   0, 0,      false, false, true,  0,    0.12f, 1,    0.3f,  0,     0,  0,  0, 0},
  {1,     0.34f, false, RingOut,    2, 0.42f,  false, true,  false, 0,    1,     1,    1,     1,     46, 6,  2, 0.8f},
  {1,     0.44f, false, RingIn,     2, -0.62f, false, true,  false, 0,    1,     1.02f, 1.15f, 1,    52, 8,  2, 1},
  {0.55f, 0.24f, false, RingFrozen, 1, 0,      false, false, false, -20,  0.55f, 0.94f, 0.62f, 0.55f, 24, 2, 0, 0},
  {1,     0.66f, false, RingNone,   0, 0,      false, false, false, 10,   1,     1.06f, 1.15f, 0.9f, 40, 10, 2, 0},
  {0.7f,  0.3f,  false, RingNone,   0, 0,      true,  false, false, 16,   0.9f,  1,    0.12f, 0.45f, 0,  0,  0, 0},
  {1,     0.36f, false, RingOut,    3, 0.5f,   false, true,  false, 4,    1,     1.02f, 1.05f, 1,    48, 7,  2, 0.9f},
  {0.6f,  0.3f,  false, RingFrozen, 2, 0,      false, false, false, -8,   0.7f,  0.98f, 0.55f, 0.4f, 20, 2,  0, 0},
}};

// Core, Accent, Hot, Deep, Line, White.
constexpr Roles base{{176, 107, 255}, {255, 155, 232}, {255, 230, 255},
                     {7, 4, 15},      {199, 155, 255}, {255, 243, 255}};
constexpr Roles inkBase{{240, 136, 34}, {194, 87, 10}, {176, 78, 6},
                        {127, 55, 3},   {194, 87, 10}, {127, 55, 3}};
// clang-format on

}  // namespace

// The table's rows follow the enum's numbers, Off = 0 to Polishing = 8, so any value from 9
// upwards falls back to row 0, the Off row.
Params ParamsFor(Phase p) {
  size_t i = static_cast<size_t>(p);
  return i < params.size() ? params[i] : params[0];
}

Roles Colors(Phase p) { return coloursFrom(base, p); }
Roles InkColors(Phase p) { return coloursFrom(inkBase, p); }

// Listen skips the conversion and returns the palette itself. Every other phase passes all six
// roles through shift with its row's Hue, Sat and Lum, so Off and Muted keep 0.12 of each colour's
// saturation.
Roles coloursFrom(const Roles& src, Phase p) {
  if (p == Phase::Listen) return src;
  Params t = ParamsFor(p);
  auto f = [&](RGB c) { return shift(c, t.Hue, t.Sat, t.Lum); };
  return Roles{f(src.Core), f(src.Accent), f(src.Hot), f(src.Deep), f(src.Line), f(src.White)};
}

// Saturation and lightness are scaled, then clamped to [0, 1]. The hue is only added here, and
// hslToRGB wraps it.
RGB shift(RGB col, float dHue, float sat, float lum) {
  HSL c = rgbToHSL(col);
  float s = clamp01(c.s * sat);
  float l = clamp01(c.l * lum);
  return hslToRGB(c.h + dHue, s, l);
}

// Greys return hue 0 and saturation 0. When two channels tie for the maximum, red is tested first,
// then green. Red's branch adds 6 when g < b so the hue stays non-negative: for (255, 0, 255), (0
// - 1) / 1 + 6 = 5, which gives 300 degrees.
HSL rgbToHSL(RGB col) {
  float r = static_cast<float>(col.R) / 255;
  float g = static_cast<float>(col.G) / 255;
  float b = static_cast<float>(col.B) / 255;
  float mx = std::max({r, g, b});
  float mn = std::min({r, g, b});
  float l = (mx + mn) / 2;
  if (mx == mn) return HSL{0, 0, l};
  float d = mx - mn;
  float s = l <= 0.5f ? d / (mx + mn) : d / (2 - mx - mn);
  float h;
  if (mx == r) {
    h = (g - b) / d;
    if (g < b) h += 6;
  } else if (mx == g) {
    h = (b - r) / d + 2;
  } else {
    h = (r - g) / d + 4;
  }
  return HSL{h * 60, s, l};
}

// A single wrap is enough, because hslToRGB passes a hue in [0, 1) shifted by at most a third.
uint8_t channel(float p, float q, float t) {
  if (t < 0) t += 1;
  if (t > 1) t -= 1;
  float v;
  if (t < 1.0f / 6) {
    v = p + (q - p) * 6 * t;
  } else if (t < 1.0f / 2) {
    v = q;
  } else if (t < 2.0f / 3) {
    v = p + (q - p) * (2.0f / 3 - t) * 6;
  } else {
    v = p;
  }
  // The value is clamped before scaling, and std::round sends halves away from zero, so 127.5
  // becomes 128.
  return static_cast<uint8_t>(std::round(clamp01(v) * 255));
}

RGB hslToRGB(float h, float s, float l) {
  // The inner fmod can be negative; adding 360 and taking fmod again maps any hue into [0, 360).
  // For example, -400 gives -40, then 320, then 320 / 360.
  float hn = static_cast<float>(std::fmod(std::fmod(static_cast<double>(h), 360) + 360, 360) / 360);
  if (s <= 0) {
    uint8_t v = static_cast<uint8_t>(std::round(clamp01(l) * 255));
    return RGB{v, v, v};
  }
  // The usual HSL parameters: q is the channel's peak and p its floor, with p + q = 2l.
  float q = l < 0.5f ? l * (1 + s) : l + s - l * s;
  float p = 2 * l - q;
  return RGB{channel(p, q, hn + 1.0f / 3), channel(p, q, hn), channel(p, q, hn - 1.0f / 3)};
}

// The sum is taken in double so that large clocks keep their precision. A negative speed can leave
// a negative remainder, which is lifted by 1: for i = 1, n = 2, speed -0.62 and elapsed 1, 0.5 -
// 0.62 = -0.12 becomes 0.88.
float ringPhase(int i, int n, double elapsed, float speed) {
  double v = std::fmod(
      static_cast<double>(i) / static_cast<double>(n) + static_cast<double>(speed) * elapsed, 1);
  if (v < 0) v += 1;
  return static_cast<float>(v);
}

// sin(pi * ph) is 0 at both ends of the cycle and 1 at ph = 0.5, so a ring is invisible as it
// appears and as it wraps.
float ringFade(float ph) {
  return clamp01(static_cast<float>(std::sin(std::numbers::pi * static_cast<double>(ph))));
}

std::vector<Shape> mutedMark(float radius) {
  return {Arc(0, 0, radius, 0.13f, 2.670354f, 5.1836276f),
          Arc(0, 0, radius, 0.13f, 5.811946f, 8.32522f),
          Segment(-0.636396f, 0.636396f, 0.636396f, -0.636396f, 0.16f)};
}

// The core, or the muted mark's three shapes, always comes first; the tests drop index 0 to get at
// the rings.
std::vector<Shape> Glyph(Phase p, const Input& in) {
  Params t = ParamsFor(p);
  std::vector<Shape> out;
  if (t.MarkSlash) {
    out = mutedMark(t.CoreRadius);
  } else if (t.CoreHollow) {
    out.push_back(Ring(0, 0, t.CoreRadius, 0.11f));
  } else {
    out.push_back(Disc(0, 0, t.CoreRadius));
  }
  float weight = in.RingWeight > 0 ? in.RingWeight : 1;
  double elapsed = std::chrono::duration<double>(in.Elapsed).count();
  switch (t.RingMode) {
    case RingMode::RingOut:
    case RingMode::RingIn:
      // The two modes differ only through the sign of the speed.
      for (int i = 0; i < t.RingCount; ++i) {
        float ph = ringPhase(i, t.RingCount, elapsed, t.RingSpeed);
        // As the phase goes from 0 to 1 the radius runs from 0.62 to 1.17; at ph = 0.5 it is
        // 0.895.
        Shape s = Ring(0, 0, 0.62f + 0.54999995f * ph, 0.17f * weight);
        s.alpha = ringFade(ph);
        out.push_back(s);
      }
      break;
    case RingMode::RingFrozen:
      for (int i = 0; i < t.RingCount; ++i) {
        // Frozen rings sit 0.2 apart from 0.88 outwards and keep the Ring's own alpha, because no
        // fade is set.
        out.push_back(Ring(0, 0, 0.88f + 0.2f * static_cast<float>(i), 0.16f * weight));
      }
      break;
    case RingMode::RingNone:
      break;
  }
  // Each corner gets two arms of length 0.42 that meet at (±0.92, ±0.92), which makes eight
  // segments in all.
  if (t.RingBracket) {
    for (float sx : {-1.0f, 1.0f}) {
      for (float sy : {-1.0f, 1.0f}) {
        out.push_back(Segment(0.5f * sx, 0.92f * sy, 0.92f * sx, 0.92f * sy, 0.13f));
        out.push_back(Segment(0.92f * sx, 0.92f * sy, 0.92f * sx, 0.5f * sy, 0.13f));
      }
    }
  }
  return out;
}

}  // namespace qv::orb
