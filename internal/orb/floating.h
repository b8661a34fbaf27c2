#pragma once
// Helpers of the floating orb, open to the tests: its colours and corner brackets.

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

}  // namespace qv::orb
