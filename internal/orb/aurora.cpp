// The aurora: the voice strip's thin band of four overlapping waves, drawn column by column with
// one reusable buffer of coverages, so the cost is a few sines per layer and column and one blend
// per covered pixel.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "internal/orb/orb.h"

namespace qv::orb {
namespace {

struct tint {
  double r, g, b;
};

// Three groups of phases each have a pair of colours, and ink picks the first of the pair.
tint visualTint(Phase p, bool ink) {
  switch (p) {
    case Phase::Work:
    case Phase::Hold:
    case Phase::Polishing:
      return ink ? tint{0.38, 0.25, 0.66} : tint{0.68, 0.54, 1.0};
    case Phase::Speak:
      return ink ? tint{0.12, 0.40, 0.56} : tint{0.38, 0.79, 1.0};
    default:
      return ink ? tint{0.10, 0.48, 0.43} : tint{0.39, 0.88, 0.77};
  }
}

}  // namespace

double AuroraSample(int layer, Duration elapsed, double u, float level) {
  if (u <= 0 || u >= 1) return 0;
  // Wrapping time at 2π seconds keeps the sines precise on long runs without changing them, since
  // t enters only with the whole factors 5 and 3.
  double t = std::fmod(std::chrono::duration<double>(elapsed).count(), 2 * std::numbers::pi);
  double a = finiteLevel(level);
  // Pinned to the centre line at both ends.
  double envelope = std::pow(std::sin(std::numbers::pi * u), 1.3);
  // Layers differ only by the 0.6·layer phase of the main wave. At u 0.5, t 0, layer 0 and level
  // 1, the envelope is 1 and the result is 0.75·sin 7.5 + 0.25·sin 13.
  return envelope * a *
         (0.75 * std::sin(15 * u - 5 * t + 0.6 * layer) + 0.25 * std::sin(26 * u + 3 * t));
}

// Each row gets the share of itself that the stroke spans, times alpha, keeping the larger of old
// and new. For example, y 2.5 with thickness 2 spans 1.5..3.5 and gives rows 1..3 the values 0.5,
// 1 and 0.5 times alpha.
void coverStroke(std::vector<double>& band, double y, double thickness, double alpha) {
  double top = y - thickness / 2;
  double bottom = y + thickness / 2;
  int from = static_cast<int>(std::floor(top));
  int to = static_cast<int>(std::ceil(bottom)) - 1;
  for (int yy = std::max(from, 0); yy <= to && yy < static_cast<int>(band.size()); ++yy) {
    double cov = std::min(yy + 1.0, bottom) - std::max(static_cast<double>(yy), top);
    if (cov > 0)
      band[static_cast<size_t>(yy)] = std::max(band[static_cast<size_t>(yy)], cov * alpha);
  }
}

void DrawAurora(RGBA* dst, const AuroraInput& in) {
  if (dst == nullptr) return;
  std::memset(dst->Pix.data(), 0, dst->Pix.size());
  const int w = dst->Width, h = dst->Height;
  if (w < 2 || h < 2) return;
  Duration elapsed = in.Static ? Duration::zero() : in.Elapsed;
  float level = in.Scan || in.Static ? 0.18f : in.Level;
  tint colour = visualTint(in.Phase, in.Ink);
  double share = in.StrokeShare > 0 ? in.StrokeShare : 0.09375;
  // At h 16 the default share gives 1.5, which is raised to 2; amp is then 6, and a flat stroke
  // centred on 7.5 covers rows 6 to 8.
  double stroke = std::max(2.0, share * h);
  double amp = std::max(1.0, (h - stroke) / 2 - 1);
  double rest = in.Ink ? 0.55 : 0.35;
  double strength = rest + (1 - rest) * finiteLevel(level);

  std::vector<double> band(static_cast<size_t>(h));
  for (int x = 0; x < w; ++x) {
    std::fill(band.begin(), band.end(), 0.0);
    double u = static_cast<double>(x) / (w - 1);
    for (int layer = 0; layer < auroraLayers; ++layer) {
      double y = (h - 1) / 2.0 + amp * AuroraSample(layer, elapsed, u, level);
      // Layer alphas are 0.45, 0.62, 0.79 and 0.96 of strength; because coverStroke keeps the
      // maximum, overlapping layers show the strongest, not a sum.
      coverStroke(band, y, stroke, (0.45 + 0.17 * layer) * strength);
    }
    for (int yy = 0; yy < h; ++yy) {
      double c = band[static_cast<size_t>(yy)];
      if (c > 0) putTint(dst, x, yy, colour.r, colour.g, colour.b, c);
    }
  }
}

}  // namespace qv::orb
