// The floating orb: a translucent disc of six wavy, rotating contour rings with soft shadows
// around a glossy core, a halo, particles drifting outwards, and corner brackets while the
// session waits on the user. It is laid out in a 148-unit design square mapped onto the 200-pixel
// raster and composited straight into the picture, pixel by pixel, in 64-bit arithmetic.

#include "internal/orb/floating.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "internal/orb/look.h"

namespace qv::orb {
namespace {

constexpr double gain = 200.0 / 148.0;  // pixels per design unit
constexpr double centreX = 90, centreY = 64;

// The constants of one appearance.
struct floatingLook {
  double sat, baseL, fillA, haloPeak, haloMid, strokeStep, strokeW, shadowBlur, particlePeak;
  double coreL[3];
  double coreA[3];
};
constexpr floatingLook darkLook{
    0.75, 0.65, 0.035, 0.28, 0.1, 0.065, 1.0, 7, 0.8, {94, 76, 58}, {0.96, 0.65, 0.22}};
constexpr floatingLook inkLook{
    0.65, 0.35, 0.045, 0.12, 0.04, 0.055, 1.1, 1, 0.75, {83, 52, 35}, {0.88, 0.65, 0.22}};

struct floatingStop {
  double r = 0, g = 0, b = 0, a = 0;
};

// A premultiplied colour being built up for one pixel.
struct layered {
  double r = 0, g = 0, b = 0, a = 0;
  void over(const floatingPigment& c, double alpha) {
    r = c.r * alpha + r * (1 - alpha);
    g = c.g * alpha + g * (1 - alpha);
    b = c.b * alpha + b * (1 - alpha);
    a = alpha + a * (1 - alpha);
  }
};

double fract(double v) { return v - std::floor(v); }

// Source-over of one colour at alpha a onto the pixel's bytes p. When doubt > 0 and moving any
// channel's value by that much could change its byte, it writes nothing and returns false.
[[gnu::always_inline]] inline bool tint(uint8_t* p, double r, double g, double b, double a,
                                        double doubt) {
  a = std::clamp(a, 0.0, 1.0);
  const double raw[4] = {(1 - a) * p[0] + 255 * r * a, (1 - a) * p[1] + 255 * g * a,
                         (1 - a) * p[2] + 255 * b * a, (1 - a) * p[3] + 255 * a};
  if (doubt > 0) {
    for (double v : raw) {
      if (v > 255 + doubt) continue;
      double f = v - static_cast<int>(v);  // v is never below 0
      if (f <= doubt || f >= 1 - doubt) return false;
    }
  }
  for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(std::min(255.0, raw[k]));
  return true;
}

// One contour ring's constants.
struct ringConst {
  double restK;     // radius at rest
  double strength;  // stroke alpha, and the shadow's share of its peak
  double gate;      // at or beyond this distance from the edge the shadow cannot show
  double edge;      // how far from the edge its shadow or stroke can reach
  // Before w5 is known: below fillBelow only the fill reaches the pixel, above noneAbove nothing
  // does. Once it is, the same holds beyond band from rest + 0.5·w5.
  double fillBelow, noneAbove, band;
};

// Everything the disc's pixels share within one frame.
struct floatingScene {
  const floatingLook* L;
  floatingPigment col;
  floatingStop stops[4];
  double amp, twoT, phi[floatingLayers];
  // cos and sin of 2t and of each ring's phase, for the quick path's angle sums.
  double cos2t, sin2t, cosPhi[floatingLayers], sinPhi[floatingLayers];
  double twoSigma2, shadowPeak, reach, strokeBase;
  ringConst rings[floatingLayers];
  // Whether the quick path may be used, and how far its sines can move a ring's edge, a
  // shadow's alpha, the picked-up alpha and a channel's value before it is truncated to a byte.
  bool quickSines;
  double edgeDoubt, shadowDoubt, alphaDoubt, byteDoubt;
};

floatingScene sceneFor(const floatingLook& L, double hue, double amp, double t, double spin) {
  floatingScene s{};
  s.L = &L;
  s.col = floatingHSL(hue, L.sat, L.baseL);
  for (int k = 0; k < 3; ++k) {
    floatingPigment c = floatingHSL(hue, L.sat, L.coreL[k] / 100);
    s.stops[k] = {c.r, c.g, c.b, L.coreA[k]};
  }
  s.stops[3] = {s.col.r, s.col.g, s.col.b, 0};
  s.amp = amp;
  s.twoT = 2 * t;
  double maxPhi = 0;
  for (int i = 0; i < floatingLayers; ++i) {
    s.phi[i] = 0.4 * i + t * spin;
    maxPhi = std::max(maxPhi, std::abs(s.phi[i]));
    s.cosPhi[i] = std::cos(s.phi[i]);
    s.sinPhi[i] = std::sin(s.phi[i]);
  }
  s.cos2t = std::cos(s.twoT);
  s.sin2t = std::sin(s.twoT);

  const double sigma = 0.45 * L.shadowBlur;
  s.twoSigma2 = 2 * sigma * sigma;
  s.shadowPeak = std::min(0.22, 0.65 * L.strokeW / (2.5066 * sigma));
  s.reach = 40.75 + 1.5 * amp + 3 * sigma;
  s.strokeBase = 0.5 + 0.5 * L.strokeW;
  double steepest = 0;  // the largest slope of a shadow's alpha against the distance
  for (int i = 0; i < floatingLayers; ++i) {
    ringConst& r = s.rings[i];
    r.restK = 34 + 1.35 * i;
    r.strength = 0.23 + L.strokeStep * i;
    // The shadow is drawn only where it exceeds 0.002: beyond sigma·sqrt(2·ln(peak/0.002)) it
    // cannot, and a thousandth of a unit further its value is clearly below.
    double ratio = s.shadowPeak * r.strength / 0.002;
    r.gate = 3 * sigma;
    if (ratio > 1 + 1e-9) r.gate = std::min(r.gate, sigma * std::sqrt(2 * std::log(ratio)) + 1e-3);
    r.edge = std::max(r.gate, s.strokeBase);
    steepest = std::max(steepest, s.shadowPeak * r.strength / (sigma * 1.6487));
  }
  // A ring's edge moves by at most 1.5·amp about its rest, and by at most amp about
  // rest + 0.5·w5 once w5 is known; the slack covers rounding and the quick path's sines.
  constexpr double slack = 1e-6;
  for (ringConst& r : s.rings) {
    r.fillBelow = r.restK - 1.5 * amp - r.edge - slack;
    r.noneAbove = r.restK + 1.5 * amp + r.edge + slack;
    r.band = amp + r.edge + slack;
  }

  // How far the quick path's sin(5a - 2t) and sin(3a + phi) can be from the library's: its sin a
  // and cos a are within 4 units in the last place of the point's true angle's, the
  // multiple-angle forms then add at most 2e-14 (5a) and 5e-15 (3a), the angle sums a few units
  // more; the library's atan2 and sine are within 2 units each, and its arguments round by up to
  // a unit in the last place of their size. The bounds are several times that.
  constexpr double ulp = 0x1p-52;
  double err5 = 1e-13 + 2 * ulp * (5 * std::numbers::pi + std::abs(s.twoT));
  double err3 = 1e-13 + 2 * ulp * (3 * std::numbers::pi + maxPhi);
  double rk = amp * (err3 + 0.5 * err5) + 1e-13;  // with the rounding of sums near 50
  s.edgeDoubt = 2 * rk;
  s.shadowDoubt = 2 * steepest * rk + 1e-15;
  s.alphaDoubt = 2 * (floatingLayers * (1 + steepest) * rk + 1e-13);
  s.byteDoubt = 255 * 3 * s.alphaDoubt + 1e-11;
  s.quickSines = rk < 1e-7;  // else a clock far beyond any real one: the library does it all
  return s;
}

// The halo's alpha: flat to 18 units, falling to haloMid at 46.8, and to nothing at 66.
double haloAlpha(const floatingLook& L, double rad) {
  if (rad <= 18) return L.haloPeak;
  if (rad <= 46.8) return L.haloPeak + (rad - 18) * (L.haloMid - L.haloPeak) / (46.8 - 18);
  return (66 - rad) * L.haloMid / (66 - 46.8);
}

// What of a ring reaches a pixel at `rad`: only its fill below fillBelow, nothing above
// noneAbove, and otherwise its edge may be near.
enum class ringReach : uint8_t { none, fill, edge };
ringReach ringAt(double rad, double fillBelow, double noneAbove) {
  if (rad < fillBelow) return ringReach::fill;
  if (rad > noneAbove) return ringReach::none;
  return ringReach::edge;
}

// Ring i whose edge lies at rk: fill inside, shadow and stroke about the edge. On the quick path
// (`quick`), a step that rk's error could turn sets *unsure.
[[gnu::always_inline]] inline void addRing(layered& acc, const floatingScene& s, int i, double rad,
                                           double rk, bool quick, bool* unsure) {
  const floatingLook& L = *s.L;
  const ringConst& r = s.rings[i];
  if (quick && std::abs(rad - rk) <= s.edgeDoubt) *unsure = true;
  if (rad < rk) acc.over(s.col, L.fillA);
  double d = std::abs(rad - rk);
  if (d < r.gate) {
    double k = std::exp(-(d * d) / s.twoSigma2) * s.shadowPeak * r.strength;
    if (quick && std::abs(k - 0.002) <= s.shadowDoubt) *unsure = true;
    if (k > 0.002) acc.over(s.col, k);
  }
  double cov = s.strokeBase - d;
  if (cov > 0) acc.over(s.col, std::min(cov, 1.0) * r.strength);
}

// The glossy core: a radial gradient of radius 39 whose focus sits up and to the left.
[[gnu::always_inline]] inline void addCore(layered& acc, const floatingScene& s, double dx,
                                           double dy) {
  double px = dx + 9, py = dy + 10;
  double w = -(9 * px + 10 * py);
  double g = (w + std::sqrt(1340 * (px * px + py * py) + w * w)) / 1340;
  int from;
  double lo, hi;
  if (g >= 0.75) {
    from = 2, lo = 0.75, hi = 1;
  } else if (g >= 0.32) {
    from = 1, lo = 0.32, hi = 0.75;
  } else {
    from = 0, lo = 0, hi = 0.32;
  }
  double f = std::clamp((g - lo) / (hi - lo), 0.0, 1.0);
  const floatingStop& s0 = s.stops[from];
  const floatingStop& s1 = s.stops[from + 1];
  floatingPigment c{s0.r + (s1.r - s0.r) * f, s0.g + (s1.g - s0.g) * f, s0.b + (s1.b - s0.b) * f};
  double alpha = s0.a + (s1.a - s0.a) * f;
  if (alpha > 0.002) acc.over(c, alpha);
}

// One pixel of the disc with the library's angle and sines: the reference for the quick path.
layered shadeLibrary(const floatingScene& s, double dx, double dy, double rad) {
  layered acc;
  double sa = haloAlpha(*s.L, rad);
  if (sa > 0.001) acc.over(s.col, sa);
  if (rad < s.reach) {
    double a = 0, w5 = 0;
    bool angled = false;
    for (int i = floatingLayers - 1; i >= 0; --i) {
      ringReach at = ringAt(rad, s.rings[i].fillBelow, s.rings[i].noneAbove);
      if (at == ringReach::fill) acc.over(s.col, s.L->fillA);
      if (at != ringReach::edge) continue;
      if (!angled) {
        a = std::atan2(dy, dx);
        w5 = s.amp * std::sin(5 * a - s.twoT);
        angled = true;
      }
      double rk = s.rings[i].restK + s.amp * std::sin(3 * a + s.phi[i]) + 0.5 * w5;
      addRing(acc, s, i, rad, rk, false, nullptr);
    }
  }
  if (rad < 39) addCore(acc, s, dx, dy);
  return acc;
}

// The design square's columns (or rows) in pixels: the offset from the orb's centre, and
// whether the pixel lies far enough inside the square to be drawn.
struct axis {
  double d[Size];
  bool in[Size];
};
// offset(f) is the offset from the centre of the design coordinate f of a pixel's centre.
template <class F>
axis makeAxis(F offset) {
  axis c{};
  for (int k = 0; k < Size; ++k) {
    double f = (k + 0.5) / gain;
    c.in[k] = f >= 0.6 && f <= 147.4;
    c.d[k] = offset(f);
  }
  return c;
}
const axis& columns() {
  static const axis a = makeAxis([](double fx) { return 16 + fx - centreX; });
  return a;
}
const axis& rows() {
  static const axis a = makeAxis([](double fy) { return fy - centreY; });
  return a;
}

void discLibrary(RGBA* dst, const floatingScene& s) {
  const axis &X = columns(), &Y = rows();
  for (int y = 0; y < Size; ++y) {
    if (!Y.in[y]) continue;
    double dy = Y.d[y];
    for (int x = 0; x < Size; ++x) {
      if (!X.in[x]) continue;
      double dx = X.d[x];
      double rad = std::sqrt(dx * dx + dy * dy);
      if (rad > 66) continue;
      layered acc = shadeLibrary(s, dx, dy, rad);
      if (acc.a > 0.002) tint(dst->At(x, y), acc.r / acc.a, acc.g / acc.a, acc.b / acc.a, acc.a, 0);
    }
  }
}

}  // namespace

angleSines multipleAngles(double dx, double dy, double rad) {
  double sn = dy / rad, cs = dx / rad;
  double sn2 = sn * sn, cs2 = cs * cs;
  return {sn * (3 - 4 * sn2), cs * (4 * cs2 - 3), sn * ((16 * sn2 - 20) * sn2 + 5),
          cs * ((16 * cs2 - 20) * cs2 + 5)};
}

namespace {

// The disc without a single atan2 or sine per pixel, a row at a time. A pixel's sin a and cos a
// are dy/rad and dx/rad; sin and cos of 3a and 5a follow from them by the multiple-angle
// formulas, and sin(5a - 2t) and sin(3a + phi) by the angle sums with cos and sin of 2t and phi
// worked out once a frame. First the edges of every pixel that needs them (independent of each
// other, so they overlap in the processor), then each pixel's layers. These sines differ from
// the library's by far less than any step of the drawing can resolve; where a threshold or a
// byte's rounding lies within that distance, the pixel is redone with the library.
floatingStats discQuick(RGBA* dst, const floatingScene& s) {
  const axis &X = columns(), &Y = rows();
  double rad[Size];
  int angled[Size];  // columns some ring's edge may be near
  double w5[Size], s3[Size], c3[Size];
  double rk[floatingLayers][Size];
  ringReach at[floatingLayers][Size];
  floatingStats stats;
  for (int y = 0; y < Size; ++y) {
    if (!Y.in[y] || std::abs(Y.d[y]) > 66) continue;
    const double dy = Y.d[y];
    // Only the columns within 66 units across (and a little more) can be in the disc.
    const double half = std::sqrt(66 * 66 - dy * dy) + 0.01;
    const int from = std::max(0, static_cast<int>((74 - half) * gain - 0.5) - 1);
    const int to = std::min(Size - 1, static_cast<int>((74 + half) * gain - 0.5) + 1);
    int n = 0;
    for (int x = from; x <= to; ++x) {
      if (!X.in[x]) continue;
      double dx = X.d[x];
      rad[x] = std::sqrt(dx * dx + dy * dy);
      if (rad[x] > 66 || !(rad[x] < s.reach)) continue;
      bool near = false;
      for (int i = 0; i < floatingLayers; ++i) {
        at[i][x] = ringAt(rad[x], s.rings[i].fillBelow, s.rings[i].noneAbove);
        near = near || at[i][x] == ringReach::edge;
      }
      if (near) angled[n++] = x;
    }
    for (int j = 0; j < n; ++j) {
      int x = angled[j];
      angleSines m = multipleAngles(X.d[x], dy, rad[x]);
      s3[x] = m.s3;
      c3[x] = m.c3;
      w5[x] = s.amp * (m.s5 * s.cos2t - m.c5 * s.sin2t);
    }
    for (int i = 0; i < floatingLayers; ++i) {
      const double restK = s.rings[i].restK;
      for (int j = 0; j < n; ++j) {
        int x = angled[j];
        if (at[i][x] != ringReach::edge) continue;
        // With w5 known the edge stays within amp of rest + 0.5·w5.
        const double centre = restK + 0.5 * w5[x], band = s.rings[i].band;
        at[i][x] = ringAt(rad[x], centre - band, centre + band);
        if (at[i][x] == ringReach::edge) {
          double sine = s3[x] * s.cosPhi[i] + c3[x] * s.sinPhi[i];
          rk[i][x] = restK + s.amp * sine + 0.5 * w5[x];
        }
      }
    }

    int j = 0;
    for (int x = from; x <= to; ++x) {
      if (!X.in[x] || rad[x] > 66) continue;
      const bool quick = j < n && angled[j] == x;
      if (quick) {
        ++j;
        ++stats.Quick;
      }
      layered acc;
      double sa = haloAlpha(*s.L, rad[x]);
      if (sa > 0.001) acc.over(s.col, sa);
      bool unsure = false;
      if (rad[x] < s.reach) {
        for (int i = floatingLayers - 1; i >= 0; --i) {
          if (at[i][x] == ringReach::fill) acc.over(s.col, s.L->fillA);
          if (at[i][x] == ringReach::edge) addRing(acc, s, i, rad[x], rk[i][x], true, &unsure);
        }
      }
      if (rad[x] < 39) addCore(acc, s, X.d[x], dy);
      uint8_t* p = dst->At(x, y);
      bool done = !(quick && (unsure || std::abs(acc.a - 0.002) <= s.alphaDoubt));
      if (done && acc.a > 0.002) {
        done = tint(p, acc.r / acc.a, acc.g / acc.a, acc.b / acc.a, acc.a, quick ? s.byteDoubt : 0);
      }
      if (!done) {
        acc = shadeLibrary(s, X.d[x], dy, rad[x]);
        if (acc.a > 0.002) tint(p, acc.r / acc.a, acc.g / acc.a, acc.b / acc.a, acc.a, 0);
        ++stats.Redone;
      }
    }
  }
  return stats;
}

}  // namespace

double finiteLevel(float v) {
  if (!std::isfinite(v)) return 0;
  return std::clamp(static_cast<double>(v), 0.0, 1.0);
}

void putTint(RGBA* dst, int x, int y, double r, double g, double b, double a) {
  if (dst == nullptr || x < 0 || y < 0 || x >= dst->Width || y >= dst->Height) return;
  tint(dst->At(x, y), r, g, b, a, 0);
}

floatingPigment floatingHSL(double hue, double sat, double lum) {
  double h = std::fmod(hue, 360);
  if (h < 0) h += 360;
  double c = (1 - std::abs(2 * lum - 1)) * sat;
  double x = c * (1 - std::abs(std::fmod(h / 60, 2) - 1));
  double m = lum - c / 2;
  floatingPigment p;
  if (h < 60) {
    p = {c, x, 0};
  } else if (h < 120) {
    p = {x, c, 0};
  } else if (h < 180) {
    p = {0, c, x};
  } else if (h < 240) {
    p = {0, x, c};
  } else if (h < 300) {
    p = {x, 0, c};
  } else {
    p = {c, 0, x};
  }
  return {p.r + m, p.g + m, p.b + m};
}

void floatingBracket(RGBA* dst, double g, const floatingPigment& col, double x, double y, double sx,
                     double sy) {
  struct bar {
    double x0, y0, x1, y1;
  };
  const bar bars[2] = {{x, y - 0.6, x - 7 * sx, y + 0.6}, {x - 0.6, y, x + 0.6, y - 7 * sy}};
  for (bar b : bars) {
    double x0 = std::min(b.x0, b.x1), x1 = std::max(b.x0, b.x1);
    double y0 = std::min(b.y0, b.y1), y1 = std::max(b.y0, b.y1);
    int rowFrom = static_cast<int>(y0 * g) - 2, rowTo = static_cast<int>(y1 * g) + 2;
    int colFrom = static_cast<int>((x0 - 16) * g) - 2, colTo = static_cast<int>((x1 - 16) * g) + 2;
    for (int py = rowFrom; py <= rowTo; ++py) {
      if (py < 0 || py >= Size) continue;
      for (int px = colFrom; px <= colTo; ++px) {
        if (px < 0 || px >= Size) continue;
        double vx = 16 + (px + 0.5) / g;
        double vy = (py + 0.5) / g;
        double d = std::min({vx - x0, x1 - vx, vy - y0, y1 - vy});
        double cov = 0.5 + d;
        if (cov > 0) putTint(dst, px, py, col.r, col.g, col.b, 0.9 * std::min(cov, 1.0));
      }
    }
  }
}

void Renderer::frameFloating(RGBA* dst, const Input& in) {
  drawFloating(dst, in, smooth, floatingTrig::quick);
}

floatingStats drawFloating(RGBA* dst, const Input& in, float& smooth, floatingTrig trig) {
  std::memset(dst->Pix.data(), 0, dst->Pix.size());
  const floatingLook& L = in.Ink ? inkLook : darkLook;

  double dt = std::clamp(std::chrono::duration<double>(in.Delta).count(), 0.0, 0.05);
  double level = 0, t = 0;
  if (in.Static) {
    smooth = 0;
  } else {
    smooth = static_cast<float>(smooth +
                                (1 - std::exp(-smoothing * dt)) * (finiteLevel(in.Level) - smooth));
    level = smooth;
    t = std::chrono::duration<double>(in.Elapsed).count();
  }

  const Phase ph = in.Phase;
  const bool waiting = ph == Phase::Work || ph == Phase::Polishing;
  const bool calm = waiting || ph == Phase::Hold;
  const double amp = calm ? 1.4 : 0.8 + 3.8 * level;
  const double hue = calm ? 260 : (ph == Phase::Speak ? 198 : 170);
  const floatingScene s = sceneFor(L, hue, amp, t, waiting ? -1.7 : 1.4);

  floatingStats stats;
  if (trig == floatingTrig::quick && s.quickSines) {
    stats = discQuick(dst, s);
  } else {
    discLibrary(dst, s);
  }

  // Particles drift outwards from radius 44 to 63 while fading; while waiting they run backwards.
  const floatingPigment& col = s.col;
  constexpr double dotR = 0.75 * gain;  // 1.0135135 pixels
  for (int k = 0; k < floatingParticles; ++k) {
    double ang = 2.4 * k + 0.2 * t;
    double p = fract(static_cast<double>(k) / floatingParticles + t * (waiting ? -0.17 : 0.1));
    double orbit = 44 + 19 * p;
    double X = centreX + orbit * std::cos(ang);
    double Y = centreY + orbit * std::sin(ang);
    double alpha = (1 - p) * L.particlePeak;
    double qx = (X - 16) * gain, qy = Y * gain;
    for (int py = static_cast<int>(qy - dotR - 1); py <= static_cast<int>(qy + dotR + 1); ++py) {
      if (py < 0 || py >= Size) continue;
      for (int px = static_cast<int>(qx - dotR - 1); px <= static_cast<int>(qx + dotR + 1); ++px) {
        if (px < 0 || px >= Size) continue;
        double cov = std::min(dotR + 0.5 - std::hypot(px + 0.5 - qx, py + 0.5 - qy), 1.0);
        if (cov > 0) putTint(dst, px, py, col.r, col.g, col.b, cov * alpha);
      }
    }
  }

  if (ph == Phase::Hold) {
    for (double sx : {-1.0, 1.0}) {
      for (double sy : {-1.0, 1.0}) {
        floatingBracket(dst, gain, col, centreX + 38 * sx, centreY + 38 * sy, sx, sy);
      }
    }
  }
  return stats;
}

}  // namespace qv::orb
