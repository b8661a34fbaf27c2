// The layers of the phase orb, each adding light to the renderer's buffer: the glow, the sky of
// stars and glints, nebula blobs, the glyph's shapes with the core and the ring sweeps, and the
// level meter. Distances are in pixels.

#include <algorithm>
#include <cmath>
#include <numbers>

#include "internal/orb/look.h"
#include "internal/orb/orb.h"

namespace qv::orb {
namespace {

// Stars stay within 0.94 of this radius and glints within 0.9, about 84 and 80 pixels.
constexpr float skyRadius = 89;

// A fixed pseudo-random number in [0, 1) for n: the star field is the same in every run.
float hashF(double n) {
  // Subtracting the floor rather than truncating keeps negative sines in range as well.
  double x = std::sin(127.1 * n) * 43758.5453;
  return static_cast<float>(x - std::floor(x));
}

// The root is taken in double and then rounded to float.
float sqrt32(float v) { return static_cast<float>(std::sqrt(static_cast<double>(v))); }

}  // namespace

// The ink look draws a thin glow whose reach grows with breathing, capped at 90 pixels, at a fixed
// 0.22 × Glow. The dark look starts from 0.3 of the core and is capped at 96.4 pixels; its
// strength rises with energy and the level, for example 0.7 × Glow × 0.44 at energy 1 and silence.
void Renderer::addGlow(float cx, float cy, float radius, float core, const Params& t,
                       const Roles& cols, float breathing) {
  if (ink) {
    fillGlow(cx, cy, 0.15f * radius, std::min(radius * (1.34f + 0.32f * breathing), 90.0f),
             cols.Core, 0.22f * t.Glow);
    return;
  }
  fillGlow(cx, cy, 0.3f * core, std::min(1.3f * core + radius * (0.55f + 0.2f * breathing), 96.4f),
           cols.Core, 0.7f * t.Glow * (0.3f + 0.14f * energy + 0.2f * smooth));
}

void Renderer::addSky(float cx, float cy, const Params& t, const Roles& cols) {
  // The Off, Muted and Hold rows have neither stars nor glints and return here.
  if (ink || (t.Stars < 1 && t.Glints < 1)) return;
  const float f = 0.7f + 0.5f * energy;
  const float sky32 = static_cast<float>(sky);
  constexpr float twoPi32 = static_cast<float>(2 * std::numbers::pi);
  // Star i hashes from 7i + 1 to 7i + 4. The square root of h2 spreads stars evenly over the
  // disc's area instead of bunching them at the centre. Brightness fades to about 0.48 at the
  // farthest star, and each star drifts round at 0.05 × (h2 + 0.6) radians per second of sky time.
  for (int i = 0; i < t.Stars; ++i) {
    double k = 7.0 * i;
    float h1 = hashF(k + 1), h2 = hashF(k + 2), h3 = hashF(k + 3), h4 = hashF(k + 4);
    float d = sqrt32(h2) * skyRadius * 0.94f;
    float fade = 1 - 0.55f * d / skyRadius;
    double tw = 0.5 + 0.5 * std::sin(6.28 * static_cast<double>(h4) +
                                     (0.8 + 2.2 * static_cast<double>(h3)) * sky);
    float twinkle = 0.45f + 0.55f * static_cast<float>(tw);
    float ang = twoPi32 * h1 + 0.05f * sky32 * (h2 + 0.6f);
    const RGB& colour = h4 > 0.72f ? cols.Hot : cols.Accent;
    fillGlow(cx + d * cos32(ang), cy + d * sin32(ang), 0, 2.4f + 2 * h3, colour,
             twinkle * fade * f);
  }
  // Glints hash from 11j + 91 onwards, away from the stars' keys. Each is a small glow plus a
  // cross of two 0.6-pixel segments with arms of 4 to 7 pixels.
  for (int j = 0; j < t.Glints; ++j) {
    double k = 11.0 * j;
    float h1 = hashF(k + 91), h2 = hashF(k + 92), h3 = hashF(k + 93), h4 = hashF(k + 94);
    float d = sqrt32(h2) * skyRadius * 0.9f;
    float arm = 3 * h3 + 4;
    double tw = 0.5 + 0.5 * std::sin(6.28 * static_cast<double>(h4) +
                                     (static_cast<double>(h3) + 0.6) * sky);
    float peak = 0.4f + 0.6f * static_cast<float>(tw);
    float ang = twoPi32 * h1 + 0.05f * sky32 * (h2 + 0.6f);
    float x = cx + d * cos32(ang);
    float y = cy + d * sin32(ang);
    fillGlow(x, y, 0, arm / 2, cols.White, peak);
    fill(Segment(x - arm, y, x + arm, y, 0.6f), cols.White, 0.45f * peak);
    fill(Segment(x, y - arm, x, y + arm, 0.6f), cols.White, 0.45f * peak);
  }
}

// Blob j sits at angle 2.3j and drifts at 0.13 radians per second, at 0.3 + 0.16j radii out. Its
// reach shrinks by 0.18 radii a blob and pulses by 14%. The strength is multiplied by the blob
// count, and colours alternate between Core and Accent.
void Renderer::addNebula(float cx, float cy, float radius, const Params& t, const Roles& cols) {
  if (ink || t.Nebula <= 0) return;
  const float sky32 = static_cast<float>(sky);
  for (int j = 0; j < t.Nebula; ++j) {
    float fj = static_cast<float>(j);
    float ang = 2.3f * fj + 0.13f * sky32;
    float rad = radius * (0.3f + 0.16f * fj);
    float outer = (0.95f - 0.18f * fj) * radius * (1 + 0.14f * sin32(fj + 0.4f * sky32));
    const RGB& colour = j % 2 == 0 ? cols.Core : cols.Accent;
    fillGlow(cx + rad * cos32(ang), cy + rad * sin32(ang), 0.1f * outer, outer, colour,
             0.5f * (0.15f + 0.08f * smooth) * static_cast<float>(t.Nebula));
  }
}

// Discs are handed to paintCore. Segments are drawn in Hot, at a fixed 0.78 in the dark look;
// other shapes are drawn in Accent. In the ink look both strengths follow energy and the level.
void Renderer::paintShape(const Shape& s, float cx, float cy, float scale, const Roles& cols) {
  if (s.kind == kindDisc) {
    paintCore(s, cx, cy, scale, cols);
    return;
  }
  Shape placed = s.Scaled(cx, cy, scale);
  float inkFactor = (0.35f + 0.65f * energy) * (0.75f + 0.25f * smooth);
  if (s.kind == kindSegment) {
    fill(placed, cols.Hot, ink ? 0.9f * inkFactor : 0.78f);
  } else {
    fill(placed, cols.Accent,
         ink ? 0.8f * inkFactor : (0.22f + 0.4f * energy) * (0.65f + 0.55f * smooth));
  }
}

void Renderer::paintCore(const Shape& s, float cx, float cy, float scale, const Roles& cols) {
  // Three concentric glows around the orb's centre (the disc's own centre is not used).
  float cr = s.r * scale;
  fillGlow(cx, cy, 0, cr, cols.Core, ink ? 0.85f : 0.3f + 0.18f * energy);
  fillGlow(cx, cy, 0, 0.62f * cr, cols.Hot, ink ? 0.9f : 0.55f + 0.25f * smooth);
  fillGlow(cx, cy, 0, 0.34f * cr, cols.White, ink ? 0.95f : 0.8f + 0.15f * smooth);
}

void Renderer::paintRingSweep(const Shape& s, float cx, float cy, float scale, const Roles& cols,
                              const Params& t, const Input& in) {
  // The dark-look strength is 0.6 times paintShape's dark Accent strength, and the ink strength is
  // half of its ink Accent strength. Either is then scaled by the ring's fade.
  float peak = ink ? 0.5f * 0.8f * (0.35f + 0.65f * energy) * (0.75f + 0.25f * smooth)
                   : 0.6f * (0.22f + 0.4f * energy) * (0.65f + 0.55f * smooth);
  peak *= s.alpha;
  // Written as a negation so that NaN also returns.
  if (!(peak > 0)) return;
  float dir = t.RingSpeed < 0 ? -1 : 1;
  // For example, Listen's Sweep of 0.8 gives 0.82 radians per second.
  float rate = 0.5f + 0.4f * t.Sweep;
  float secs = static_cast<float>(std::chrono::duration<double>(in.Elapsed).count());
  float rad = scale * s.r;
  float w = scale * s.w;
  // The head follows the ring's unit radius too, so each highlight turns as its ring grows.
  float head = 7 * s.r + dir * secs * rate;
  fillRingSweep(cx, cy, rad, w, head, 0.72f, cols.Accent, peak, 0.34f);
  // The second highlight runs opposite the first at half strength.
  fillRingSweep(cx, cy, rad, w, head + static_cast<float>(std::numbers::pi), 1.0f, cols.Accent,
                peak / 2, 0.3f);
}

// The track, 1.78 radii wide, is always drawn faintly. The bar is skipped below a smoothed level
// of 0.005, runs from 7% to 100% of the track (53.5% at v = 0.5), and is at least 1.6 pixels high.
void Renderer::addMeter(float cx, float cy, float radius, const Roles& cols) {
  float track = 1.78f * radius;
  fill(Segment(cx - track / 2, cy, cx + track / 2, cy, 1.4f), cols.Line, ink ? 0.35f : 0.15f);
  float v = smooth;
  if (v < 0.005f) return;
  float h = std::max(0.036f * radius * (0.7f + 0.5f * v), 1.6f);
  float len = 0.07f + 0.93f * v;
  fill(Segment(cx - len * track / 2, cy, cx + len * track / 2, cy, h), cols.White,
       ink ? 0.75f : 0.55f + 0.45f * v);
}

}  // namespace qv::orb
