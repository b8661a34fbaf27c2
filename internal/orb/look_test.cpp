#include "internal/orb/look.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace qv::orb {
namespace {

using namespace std::chrono_literals;

std::vector<RGB> all(const Roles& r) { return {r.Core, r.Accent, r.Hot, r.Deep, r.Line, r.White}; }

TEST(Look, APhaseOutsideTheTableLooksOff) {
  EXPECT_EQ(ParamsFor(static_cast<Phase>(9)), ParamsFor(Phase::Off));
  EXPECT_EQ(ParamsFor(static_cast<Phase>(255)), ParamsFor(Phase::Off));
  std::vector<Shape> g = Glyph(static_cast<Phase>(9), Input{});
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].kind, kindRing);  // the hollow Off core
  EXPECT_FLOAT_EQ(g[0].r, 0.78f);
  EXPECT_FLOAT_EQ(g[0].w, 0.11f);
}

TEST(Look, PalettesFollowThePhase) {
  // Listen shows the base palettes as they are.
  EXPECT_EQ(Colors(Phase::Listen).Core, (RGB{176, 107, 255}));
  EXPECT_EQ(Colors(Phase::Listen).Deep, (RGB{7, 4, 15}));
  EXPECT_EQ(InkColors(Phase::Listen).Core, (RGB{240, 136, 34}));
  EXPECT_EQ(InkColors(Phase::Listen).White, (RGB{127, 55, 3}));

  // Off and Muted keep a tenth of the saturation at the same lightness: nearly grey.
  for (Phase p : {Phase::Off, Phase::Muted}) {
    for (bool inkLook : {false, true}) {
      SCOPED_TRACE(static_cast<int>(p) * 10 + inkLook);
      std::vector<RGB> got = all(inkLook ? InkColors(p) : Colors(p));
      std::vector<RGB> src = all(inkLook ? InkColors(Phase::Listen) : Colors(Phase::Listen));
      for (size_t i = 0; i < got.size(); ++i) {
        HSL g = rgbToHSL(got[i]), s = rgbToHSL(src[i]);
        EXPECT_NEAR(g.l, s.l, 1.0 / 255);
        EXPECT_NEAR(g.s, 0.12f * s.s, 0.05);  // bytes blur the darkest and lightest
        int spread =
            std::max({got[i].R, got[i].G, got[i].B}) - std::min({got[i].R, got[i].G, got[i].B});
        EXPECT_LE(spread, 40);
      }
    }
  }
  // Other phases turn the hue: Work by -20 degrees.
  HSL work = rgbToHSL(Colors(Phase::Work).Core), listen = rgbToHSL(Colors(Phase::Listen).Core);
  EXPECT_NEAR(work.h, listen.h - 20, 1.5);
}

TEST(Look, GreyStaysGreyAndConversionsRoundTrip) {
  for (uint8_t v : {0, 1, 128, 254, 255}) {
    RGB grey{v, v, v};
    HSL h = rgbToHSL(grey);
    EXPECT_EQ(h.h, 0);
    EXPECT_EQ(h.s, 0);
    for (float dHue : {-400.0f, 0.0f, 16.0f, 720.0f}) {
      RGB out = shift(grey, dHue, 3, 1);
      EXPECT_EQ(out.R, out.G);
      EXPECT_EQ(out.G, out.B);
      EXPECT_EQ(out.R, v);
    }
  }
  for (const Roles& r : {Colors(Phase::Listen), InkColors(Phase::Listen)}) {
    for (RGB c : all(r)) {
      HSL h = rgbToHSL(c);
      EXPECT_EQ(hslToRGB(h.h, h.s, h.l), c);
      EXPECT_EQ(hslToRGB(h.h - 720, h.s, h.l), c) << "hues wrap in both directions";
      EXPECT_EQ(hslToRGB(h.h + 360, h.s, h.l), c);
    }
  }
  EXPECT_EQ(hslToRGB(0, 1, 0.5f), (RGB{255, 0, 0}));
  EXPECT_EQ(hslToRGB(120, 1, 0.5f), (RGB{0, 255, 0}));
  EXPECT_EQ(hslToRGB(240, 1, 0.25f), (RGB{0, 0, 128}));  // 127.5 rounds away from zero
}

TEST(Look, RingsMoveWithTheClock) {
  // Ring i of n starts at phase i/n: two rings are always half a cycle apart.
  for (double t : {0.0, 0.3, 7.9}) {
    float a = ringPhase(0, 2, t, 0.42f), b = ringPhase(1, 2, t, 0.42f);
    EXPECT_NEAR(std::fmod(b - a + 1, 1.0), 0.5, 1e-6) << t;
    EXPECT_GE(a, 0);
    EXPECT_LT(a, 1);
  }
  EXPECT_FLOAT_EQ(ringFade(0), 0);
  EXPECT_FLOAT_EQ(ringFade(0.5f), 1);

  auto rings = [](Phase p, Duration elapsed, float weight) {
    Input in;
    in.Elapsed = elapsed;
    in.RingWeight = weight;
    std::vector<Shape> g = Glyph(p, in);
    g.erase(g.begin());  // the core
    return g;
  };
  // Listen's rings grow outwards, Hear's contract (its speed is negative).
  std::vector<Shape> out0 = rings(Phase::Listen, 100ms, 1), out1 = rings(Phase::Listen, 200ms, 1);
  std::vector<Shape> in0 = rings(Phase::Hear, 100ms, 1), in1 = rings(Phase::Hear, 200ms, 1);
  ASSERT_EQ(out0.size(), 2u);
  ASSERT_EQ(in0.size(), 2u);
  EXPECT_GT(out1[0].r, out0[0].r);
  EXPECT_LT(in1[0].r, in0[0].r);
  for (const Shape& s : out0) {
    EXPECT_GE(s.r, 0.62f);
    EXPECT_LE(s.r, 1.17f);
    EXPECT_NEAR(s.alpha, ringFade((s.r - 0.62f) / 0.54999995f), 1e-6);
  }
  // A weight of 0 or below counts as 1.
  EXPECT_FLOAT_EQ(rings(Phase::Listen, 0ms, 0)[0].w, 0.17f);
  EXPECT_FLOAT_EQ(rings(Phase::Listen, 0ms, -2)[0].w, 0.17f);
  EXPECT_FLOAT_EQ(rings(Phase::Listen, 0ms, 0.4f)[0].w, 0.17f * 0.4f);
  // Frozen rings stand still at full strength.
  std::vector<Shape> frozen = rings(Phase::Polishing, 5s, 1);
  ASSERT_EQ(frozen.size(), 2u);
  EXPECT_FLOAT_EQ(frozen[1].r, 1.08f);
  EXPECT_FLOAT_EQ(frozen[1].w, 0.16f);
  EXPECT_EQ(frozen[1].alpha, 1);
}

TEST(Look, MarksAndBrackets) {
  std::vector<Shape> muted = Glyph(Phase::Muted, Input{});
  ASSERT_EQ(muted.size(), 3u);
  EXPECT_EQ(muted[0].kind, kindArc);
  EXPECT_EQ(muted[1].kind, kindArc);
  EXPECT_EQ(muted[2].kind, kindSegment);
  // The arcs leave gaps of 0.2π centred on the slash's two directions.
  auto angle = [](float x, float y) {
    double a = std::atan2(y, x);
    return a < 0 ? a + 2 * M_PI : a;
  };
  const Shape& slash = muted[2];
  double lowerLeft = angle(slash.x0, slash.y0), upperRight = angle(slash.x1, slash.y1);
  EXPECT_NEAR(muted[0].a0 - lowerLeft, 0.1 * M_PI, 1e-5);
  EXPECT_NEAR(lowerLeft + 2 * M_PI - muted[1].a1, 0.1 * M_PI, 1e-5);
  EXPECT_NEAR(upperRight - muted[0].a1, 0.1 * M_PI, 1e-5);
  EXPECT_NEAR(muted[1].a0 - upperRight, 0.1 * M_PI, 1e-5);

  std::vector<Shape> hold = Glyph(Phase::Hold, Input{});
  ASSERT_EQ(hold.size(), 9u);  // the core and four brackets of two arms
  EXPECT_EQ(hold[0].kind, kindDisc);
  for (size_t i = 1; i < hold.size(); ++i) {
    const Shape& s = hold[i];
    EXPECT_EQ(s.kind, kindSegment);
    EXPECT_FLOAT_EQ(s.w, 0.13f);
    EXPECT_NEAR(distSegment(s.x0, s.y0, s.x1, s.y1, s.x1, s.y1), 0.42f, 1e-6);
    // Each arm runs from the inside of the square to its corner or from the corner inwards.
    EXPECT_FLOAT_EQ(std::max(std::abs(s.x0), std::abs(s.x1)), 0.92f);
    EXPECT_FLOAT_EQ(std::max(std::abs(s.y0), std::abs(s.y1)), 0.92f);
  }
}

}  // namespace
}  // namespace qv::orb
