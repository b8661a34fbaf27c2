#pragma once
// How the phase orb looks in each phase: the fixed table of look parameters, the two base palettes
// with their per-phase recolouring in HSL, and the glyph (the shapes drawn at the orb's centre,
// in a unit space where the orb's radius is about 1). Fixed data and pure functions; any thread.

#include <cstdint>
#include <vector>

#include "internal/orb/orb.h"
#include "internal/orb/shape.h"

namespace qv::orb {

enum class RingMode : uint8_t { RingNone = 0, RingOut = 1, RingIn = 2, RingFrozen = 3 };

// One phase's look.
struct Params {
  float Energy = 0;         // target of the renderer's energy, 0..1
  float CoreRadius = 0;     // radius of the core in unit space
  bool CoreHollow = false;  // the core is a ring of width 0.11
  orb::RingMode RingMode = orb::RingMode::RingNone;
  int RingCount = 0;
  float RingSpeed = 0;       // ring cycles per second; the sign sets the direction
  bool RingBracket = false;  // four corner brackets
  bool Meter = false;        // the level meter
  bool MarkSlash = false;    // the muted mark instead of the core
  float Hue = 0;             // degrees added to the palette's hue
  float Sat = 0;             // factor on the palette's saturation
  float Lum = 0;             // factor on the palette's lightness
  float Glow = 0;            // strength of the glow layer
  float Breath = 0;          // depth of the breathing wave
  int Stars = 0;
  int Glints = 0;
  int Nebula = 0;
  float Sweep = 0;  // ring sweep rate factor; above 0 the rings carry a moving highlight

  bool operator==(const Params&) const = default;
};

struct RGB {
  uint8_t R = 0, G = 0, B = 0;
  bool operator==(const RGB&) const = default;
};

// The six colours of a palette.
struct Roles {
  RGB Core, Accent, Hot, Deep, Line, White;
  bool operator==(const Roles&) const = default;
};

// The row of `p`; a phase missing from the table gets the Off row.
Params ParamsFor(Phase p);
// The dark and the light ("ink") palettes recoloured for `p`.
Roles Colors(Phase p);
Roles InkColors(Phase p);
Roles coloursFrom(const Roles& src, Phase p);

RGB shift(RGB col, float dHue, float sat, float lum);
struct HSL {
  float h = 0, s = 0, l = 0;
};
HSL rgbToHSL(RGB col);
RGB hslToRGB(float h, float s, float l);
uint8_t channel(float p, float q, float t);

// The phase's shapes in unit space (reads only `Elapsed` and `RingWeight` of `in`).
std::vector<Shape> Glyph(Phase p, const Input& in);
// Ring i of n: the fractional part of i/n + speed*elapsed, in [0, 1).
float ringPhase(int i, int n, double elapsed, float speed);
// A ring fades in as it leaves the core and out as it reaches the rim.
float ringFade(float ph);
// The muted mark: two arcs with gaps where a slash crosses them.
std::vector<Shape> mutedMark(float radius);

}  // namespace qv::orb
