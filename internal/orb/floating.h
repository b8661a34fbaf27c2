#pragma once
// Helpers of the floating orb, open to the tests: its colours, corner brackets and the frame
// itself with a choice of how its sines are worked out.

#include "internal/orb/orb.h"

namespace qv::orb {

// A colour as fractions 0..1.
struct floatingPigment {
  double r = 0, g = 0, b = 0;
};

inline constexpr int floatingLayers = 6;
inline constexpr int floatingParticles = 18;

floatingPigment floatingHSL(double hue, double sat, double lum);
// One corner bracket at the design point (x, y), its arms pointing inwards along (sx, sy).
void floatingBracket(RGBA* dst, double gain, const floatingPigment& col, double x, double y,
                     double sx, double sy);

// How the floating orb works out the angle and sines of its contour rings. `quick` derives them
// from the pixel's offset with the multiple-angle formulas and redoes with the C library's atan2
// and sine any pixel whose bytes that could change; `library` always uses the C library (the
// reference the quick path must match).
enum class floatingTrig { quick, library };

// sin and cos of 3a and 5a, a being the angle of the offset (dx, dy) at distance rad > 0.
struct angleSines {
  double s3, c3, s5, c5;
};
angleSines multipleAngles(double dx, double dy, double rad);

// How many of a frame's pixels took the quick path's sines, and how many of those it redid with
// the library's.
struct floatingStats {
  int Quick = 0, Redone = 0;
};

// Draws one floating-orb frame into `dst` (at least 200 x 200); `smooth` is the renderer's
// smoothed level.
floatingStats drawFloating(RGBA* dst, const Input& in, float& smooth, floatingTrig trig);

}  // namespace qv::orb
