// The floating orb: a translucent disc of six wavy, rotating contour rings with soft shadows
// around a glossy core, a halo, particles drifting outwards, and corner brackets while the
// session waits on the user. It is laid out in a 148-unit design square mapped onto the 200-pixel
// raster and composited straight into the picture, pixel by pixel, in 64-bit arithmetic.

#include "internal/orb/floating.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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

}  // namespace

double finiteLevel(float v) {
  if (!std::isfinite(v)) return 0;
  return std::clamp(static_cast<double>(v), 0.0, 1.0);
}

void putTint(RGBA* dst, int x, int y, double r, double g, double b, double a) {
  if (dst == nullptr || x < 0 || y < 0 || x >= dst->Width || y >= dst->Height) return;
  a = std::clamp(a, 0.0, 1.0);
  uint8_t* p = dst->At(x, y);
  const double c[3] = {r, g, b};
  for (int k = 0; k < 3; ++k) {
    p[k] = static_cast<uint8_t>(std::min(255.0, (1 - a) * p[k] + 255 * c[k] * a));
  }
  p[3] = static_cast<uint8_t>(std::min(255.0, (1 - a) * p[3] + 255 * a));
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

  const floatingPigment col = floatingHSL(hue, L.sat, L.baseL);
  floatingStop stops[4];
  for (int k = 0; k < 3; ++k) {
    floatingPigment c = floatingHSL(hue, L.sat, L.coreL[k] / 100);
    stops[k] = {c.r, c.g, c.b, L.coreA[k]};
  }
  stops[3] = {col.r, col.g, col.b, 0};

  double phi[floatingLayers];
  for (int i = 0; i < floatingLayers; ++i) phi[i] = 0.4 * i + t * (waiting ? -1.7 : 1.4);

  const double sigma = 0.45 * L.shadowBlur;
  const double shadowPeak = std::min(0.22, 0.65 * L.strokeW / (2.5066 * sigma));
  const double reach = 40.75 + 1.5 * amp + 3 * sigma;
  // How far from a ring's edge its shadow or stroke can still reach (with room for rounding).
  const double edgeReach = std::max(3 * sigma, 0.5 + 0.5 * L.strokeW) + 0.01;

  for (int y = 0; y < Size; ++y) {
    double fy = (y + 0.5) / gain;
    if (fy < 0.6 || fy > 147.4) continue;
    for (int x = 0; x < Size; ++x) {
      double fx = (x + 0.5) / gain;
      if (fx < 0.6 || fx > 147.4) continue;
      double dx = 16 + fx - centreX;
      double dy = fy - centreY;
      double rad = std::sqrt(dx * dx + dy * dy);
      if (rad > 66) continue;
      layered acc;

      // Halo: flat to 18 units, falling to haloMid at 46.8, and to nothing at 66.
      double sa;
      if (rad <= 18) {
        sa = L.haloPeak;
      } else if (rad <= 46.8) {
        sa = L.haloPeak + (rad - 18) * (L.haloMid - L.haloPeak) / (46.8 - 18);
      } else {
        sa = (66 - rad) * L.haloMid / (66 - 46.8);
      }
      if (sa > 0.001) acc.over(col, sa);

      // Contour rings, outermost first. A ring's radius swings by at most 1.5·amp about its
      // rest, so far inside it only its fill can reach the pixel and far outside nothing does:
      // the sines are worked out only where the ring's edge may be near.
      if (rad < reach) {
        double a = 0, w5 = 0;
        bool angled = false;
        for (int i = floatingLayers - 1; i >= 0; --i) {
          double restK = 34 + 1.35 * i;
          if (rad < restK - 1.5 * amp - edgeReach) {
            acc.over(col, L.fillA);
            continue;
          }
          if (rad > restK + 1.5 * amp + edgeReach) continue;
          if (!angled) {
            a = std::atan2(dy, dx);
            w5 = amp * std::sin(5 * a - 2 * t);
            angled = true;
          }
          double rk = restK + amp * std::sin(3 * a + phi[i]) + 0.5 * w5;
          double strength = 0.23 + L.strokeStep * i;
          if (rad < rk) acc.over(col, L.fillA);
          double d = std::abs(rad - rk);
          if (d < 3 * sigma) {
            double k = std::exp(-(d * d) / (2 * sigma * sigma)) * shadowPeak * strength;
            if (k > 0.002) acc.over(col, k);
          }
          double cov = 0.5 + 0.5 * L.strokeW - d;
          if (cov > 0) acc.over(col, std::min(cov, 1.0) * strength);
        }
      }

      // The glossy core: a radial gradient of radius 39 whose focus sits up and to the left.
      if (rad < 39) {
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
        const floatingStop& s0 = stops[from];
        const floatingStop& s1 = stops[from + 1];
        floatingPigment c{s0.r + (s1.r - s0.r) * f, s0.g + (s1.g - s0.g) * f,
                          s0.b + (s1.b - s0.b) * f};
        double alpha = s0.a + (s1.a - s0.a) * f;
        if (alpha > 0.002) acc.over(c, alpha);
      }

      if (acc.a > 0.002) putTint(dst, x, y, acc.r / acc.a, acc.g / acc.a, acc.b / acc.a, acc.a);
    }
  }

  // Particles drift outwards from radius 44 to 63 while fading; while waiting they run backwards.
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
}

}  // namespace qv::orb
