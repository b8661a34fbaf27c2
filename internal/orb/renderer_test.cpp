/*
 * Tests the renderer through whole frames. They cover writes confined to the Size square, the
 * backdrop disc and ink look, limits on time steps and levels, static frames, Reset, the level
 * meter, and the floating orb's colours, edges, brackets and tint blending. frame() reuses a given
 * Renderer so its eased state carries across calls, while frameOnce() starts from a fresh one.
 * Tests that compare two renderers feed both the same first frame, so the compared second frames
 * differ only through the input under test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/orb/floating.h"
#include "internal/orb/look.h"
#include "internal/orb/orb.h"

namespace qv::orb {
namespace {

using namespace std::chrono_literals;

// Reuses r, so energy, smoothing and breath carry over from earlier frames.
RGBA frame(Renderer& r, const Input& in) {
  RGBA img = NewRGBA(Size, Size);
  r.Frame(&img, in);
  return img;
}

// A fresh renderer, so the frame has no history.
RGBA frameOnce(const Input& in) {
  Renderer r;
  return frame(r, in);
}

// The RGBA bytes of one pixel, as an array that EXPECT_EQ can compare.
std::array<uint8_t, 4> px(const RGBA& img, int x, int y) {
  const uint8_t* p = img.At(x, y);
  return {p[0], p[1], p[2], p[3]};
}

bool allTransparent(const RGBA& img) {
  for (uint8_t b : img.Pix) {
    if (b != 0) return false;
  }
  return true;
}

// A 199-wide image and a null target must both be left untouched. On a 230 x 210 image the
// top-left square must match a frame drawn at exact size.
TEST(Renderer, OnlyThe200PixelSquareIsWritten) {
  Input in;
  in.Phase = Phase::Listen;
  Renderer r;
  RGBA narrow = NewRGBA(199, 200);
  std::fill(narrow.Pix.begin(), narrow.Pix.end(), 7);
  r.Frame(&narrow, in);
  r.Frame(nullptr, in);
  for (uint8_t b : narrow.Pix) ASSERT_EQ(b, 7);

  for (bool floating : {false, true}) {
    in.Floating = floating;
    RGBA big = NewRGBA(230, 210);
    std::fill(big.Pix.begin(), big.Pix.end(), 7);
    Renderer rb;
    rb.Frame(&big, in);
    RGBA exact = frameOnce(in);
    for (int y = 0; y < 210; ++y) {
      for (int x = 0; x < 230; ++x) {
        if (x < Size && y < Size) {
          ASSERT_EQ(px(big, x, y), px(exact, x, y)) << x << "," << y;
        } else if (!floating) {
          // The floating orb clears the whole picture first; the phase orb leaves the rest.
          ASSERT_EQ(px(big, x, y), (std::array<uint8_t, 4>{7, 7, 7, 7}));
        }
      }
    }
  }
}

TEST(Renderer, TheBackdropDiscAndTheInkLook) {
  // Off draws no sky, and its glow ends before 94 pixels from the centre: there only the
  // backdrop's soft rim is left, in the phase's Deep colour; the corners stay transparent.
  Input in;
  // Static, at the default phase the comment calls Off, so neither time nor level adds anything.
  in.Static = true;
  RGBA dark = frameOnce(in);
  EXPECT_EQ(px(dark, 0, 0), (std::array<uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(px(dark, 199, 199), (std::array<uint8_t, 4>{0, 0, 0, 0}));
  // Pixel (33, 33) has its centre about 94.05 from (100, 100), so the backdrop strength is (96.4 -
  // 94.05) / 9.64 ≈ 0.244 and alpha is 62.
  double d = std::hypot(33.5 - 100, 33.5 - 100);
  double fa = (96.4 - d) / 9.64;
  RGB deep = Colors(Phase::Off).Deep;
  EXPECT_EQ(px(dark, 33, 33), (std::array<uint8_t, 4>{static_cast<uint8_t>(std::round(deep.R * fa)),
                                                      static_cast<uint8_t>(std::round(deep.G * fa)),
                                                      static_cast<uint8_t>(std::round(deep.B * fa)),
                                                      static_cast<uint8_t>(std::round(255 * fa))}));
  // The backdrop's strength is 1 at the centre, so the pixel is fully opaque.
  EXPECT_EQ(px(dark, 100, 100)[3], 255);

  // The ink look has no backdrop: what nothing covers is transparent.
  in.Ink = true;
  RGBA ink = frameOnce(in);
  EXPECT_EQ(px(ink, 33, 33), (std::array<uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(px(ink, 100, 4), (std::array<uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_GT(px(ink, 100, 100)[3], 0);
  // No colour byte may exceed alpha anywhere in the ink frame.
  for (int i = 0; i < Size * Size; ++i) {
    const uint8_t* p = &ink.Pix[4 * static_cast<size_t>(i)];
    ASSERT_LE(std::max({p[0], p[1], p[2]}), p[3]) << "not premultiplied at " << i;
  }
}

// Each case pairs an out-of-range input with the in-range input it must behave like. The cases
// take 50 ms as the cap on a step. The floating orb treats an infinite level as 0, where the phase
// orb treats it as 1.
TEST(Renderer, TimeStepsAndLevelsAreBounded) {
  struct Case {
    const char* name;
    Input a, b;  // each the second frame after a first of the same phase
  };
  auto in = [](Phase p, Duration delta, float level, bool floating = false) {
    Input i;
    i.Phase = p;
    i.Delta = delta;
    i.Level = level;
    i.Elapsed = 1s;
    i.Floating = floating;
    return i;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"a long step advances 50 ms", in(Phase::Hear, 400ms, 0.5f), in(Phase::Hear, 50ms, 0.5f)},
      {"a negative step advances nothing", in(Phase::Listen, -30ms, 0.5f),
       in(Phase::Listen, 0ms, 0.5f)},
      {"a level above 1 counts as 1", in(Phase::Dictating, 30ms, 7), in(Phase::Dictating, 30ms, 1)},
      {"a level below 0 counts as 0", in(Phase::Listen, 30ms, -3), in(Phase::Listen, 30ms, 0)},
      {"a level that is not a number counts as 0", in(Phase::Hear, 30ms, nan),
       in(Phase::Hear, 30ms, 0)},
      {"an infinite level counts as 1", in(Phase::Hear, 30ms, inf), in(Phase::Hear, 30ms, 1)},
      {"floating: a long step", in(Phase::Listen, 1s, 0.6f, true),
       in(Phase::Listen, 50ms, 0.6f, true)},
      {"floating: a level that is not a number", in(Phase::Listen, 30ms, nan, true),
       in(Phase::Listen, 30ms, 0, true)},
      {"floating: an infinite level", in(Phase::Speak, 30ms, inf, true),
       in(Phase::Speak, 30ms, 0, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Renderer ra, rb;
    // First frames only set up the eased state; their pixels are discarded.
    frame(ra, c.a);
    frame(rb, c.b);
    EXPECT_EQ(frame(ra, c.a).Pix, frame(rb, c.b).Pix);
  }
}

// Runs every look, mode and phase 0 to 8. A static frame after a moving one must survive a changed
// Elapsed, match a fresh renderer and not be empty.
TEST(Renderer, StaticFramesNeverChange) {
  for (bool floating : {false, true}) {
    for (bool inkLook : {false, true}) {
      for (int p = 0; p <= 8; ++p) {
        SCOPED_TRACE(::testing::Message() << floating << inkLook << p);
        Renderer r;
        Input moving;
        moving.Floating = floating;
        moving.Ink = inkLook;
        moving.Phase = static_cast<Phase>(p);
        moving.Level = 0.8f;
        moving.Delta = 40ms;
        moving.Elapsed = 3s;
        frame(r, moving);
        Input still = moving;
        still.Static = true;
        RGBA first = frame(r, still);
        still.Elapsed = 9s;  // ignored while still
        ASSERT_EQ(frame(r, still).Pix, first.Pix);
        ASSERT_EQ(frameOnce(still).Pix, first.Pix) << "a still frame does not depend on history";
        ASSERT_FALSE(allTransparent(first));
      }
    }
  }
}

// Twenty Speak frames build up state that Reset must wipe completely.
TEST(Renderer, ResetStartsTheAnimationOver) {
  Input in;
  in.Phase = Phase::Speak;
  in.Delta = 33ms;
  in.Level = 0.7f;
  Renderer fresh, used;
  for (int i = 0; i < 20; ++i) frame(used, in);
  used.Reset();
  EXPECT_EQ(frame(used, in).Pix, frame(fresh, in).Pix);
}

// Thirty 50 ms frames give the eased level time to settle.
TEST(Renderer, TheMeterFollowsTheLevel) {
  // The track is drawn at any level; the bright head only once the level shows.
  auto centre = [](float level) {
    Renderer r;
    Input in;
    in.Phase = Phase::Listen;
    in.Level = level;
    in.Delta = 50ms;
    RGBA img;
    for (int i = 0; i < 30; ++i) img = frame(r, in);
    return img;
  };
  RGBA quiet = centre(0), loud = centre(1);
  // Along the meter, outside the core's glow, the loud frame is brighter.
  EXPECT_GT(px(loud, 50, 100)[0], px(quiet, 50, 100)[0]);
  EXPECT_GT(px(quiet, 50, 100)[0], px(quiet, 50, 96)[0]) << "the track is there at level 0";
}

// At saturation 1 and lightness 0.5, whole-number hues give pure primaries. -120 and 600 both wrap
// to 240.
TEST(Floating, ColoursAndEdges) {
  // The stroke colour of each phase group at the dark look's saturation and lightness.
  struct Case {
    double hue;
    floatingPigment want;
  };
  const Case cases[] = {
      {0, {1, 0, 0}},    {120, {0, 1, 0}}, {240, {0, 0, 1}},
      {-120, {0, 0, 1}}, {600, {0, 0, 1}}, {300, {1, 0, 1}},
  };
  for (const Case& c : cases) {
    floatingPigment p = floatingHSL(c.hue, 1, 0.5);
    EXPECT_NEAR(p.r, c.want.r, 1e-9) << c.hue;
    EXPECT_NEAR(p.g, c.want.g, 1e-9) << c.hue;
    EXPECT_NEAR(p.b, c.want.b, 1e-9) << c.hue;
  }

  // Beyond radius 66 units, and within 0.6 units of the design square's edge, nothing is drawn.
  for (Phase p : {Phase::Listen, Phase::Hold, Phase::Work}) {
    Input in;
    in.Floating = true;
    in.Phase = p;
    in.Level = 1;
    in.Delta = 50ms;
    in.Elapsed = 2s;
    RGBA img = frameOnce(in);
    // The 148-unit design square maps onto 200 pixels, with x offset by 16 units. Points more than
    // 67.5 units from (90, 64), or within 0.6 of the top or bottom, must stay transparent.
    constexpr double gain = 200.0 / 148;
    for (int y = 0; y < Size; ++y) {
      for (int x = 0; x < Size; ++x) {
        double X = 16 + (x + 0.5) / gain, Y = (y + 0.5) / gain;
        if (std::hypot(X - 90, Y - 64) > 66 + 1.5 || Y < 0.6 || Y > 147.4) {
          ASSERT_EQ(img.At(x, y)[3], 0) << x << "," << y;
        }
      }
    }
  }
}

TEST(Floating, BracketsOnlyWhileHolding) {
  // The top-left bracket (corner at design point (52, 26)): its vertical arm at (52, 28).
  constexpr double gain = 200.0 / 148;
  // Design point (52, 28) maps to pixel (48, 37): 36 * 1.351 = 48.6 and 28 * 1.351 = 37.8, both
  // truncated.
  int x = static_cast<int>((52 - 16) * gain), y = static_cast<int>(28 * gain);
  auto at = [&](Phase p) {
    Input in;
    in.Floating = true;
    in.Static = true;
    in.Phase = p;
    return px(frameOnce(in), x, y)[3];
  };
  EXPECT_GT(at(Phase::Hold), 200);
  EXPECT_LT(at(Phase::Work), 100);
  EXPECT_LT(at(Phase::Listen), 100);
}

// Blue at alpha 0.5 over the opaque orange gives R 255 * 0.5 = 127, G 127 * 0.5 = 63, B 127 and
// alpha 255.
TEST(Floating, PutTintBlendsSourceOver) {
  RGBA img = NewRGBA(2, 1);
  putTint(&img, 0, 0, 1, 0.5, 0, 1);
  EXPECT_EQ(px(img, 0, 0), (std::array<uint8_t, 4>{255, 127, 0, 255}));
  putTint(&img, 0, 0, 0, 0, 1, 0.5);
  EXPECT_EQ(px(img, 0, 0), (std::array<uint8_t, 4>{127, 63, 127, 255}));
  putTint(&img, 1, 0, 1, 1, 1, 7);  // alpha clamped to 1
  EXPECT_EQ(px(img, 1, 0), (std::array<uint8_t, 4>{255, 255, 255, 255}));
  // Coordinates outside the image and a null image are ignored, and the pixel buffer keeps its
  // size.
  putTint(&img, 2, 0, 1, 1, 1, 1);  // outside: nothing
  putTint(&img, -1, 0, 1, 1, 1, 1);
  putTint(nullptr, 0, 0, 1, 1, 1, 1);
  EXPECT_EQ(img.Pix.size(), 8u);
}

}  // namespace
}  // namespace qv::orb
