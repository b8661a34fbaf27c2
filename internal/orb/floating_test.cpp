// The floating orb's quick path: the contour rings' sines from the pixel's offset instead of the
// library's atan2 and sine, with the pixels it cannot vouch for redone. Its frames must be the
// library's byte for byte, in every phase and look, at any level and clock.

#include "internal/orb/floating.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "internal/orb/orb.h"

namespace qv::orb {
namespace {

using namespace std::chrono_literals;

TEST(FloatingQuick, MultipleAnglesMatchTheLibrary) {
  // Offsets across the rings' reach (radius 15 to 70 units), at clocks from 0 to a day.
  std::mt19937_64 rng(58);
  std::uniform_real_distribution<double> radius(15, 70), turn(-std::numbers::pi, std::numbers::pi);
  double worst3 = 0, worst5 = 0;
  for (double t : {0.0, 1.2, 77.777, 3600.0, 86400.0}) {
    for (int k = 0; k < 20000; ++k) {
      double r = radius(rng), th = turn(rng);
      double dx = r * std::cos(th), dy = r * std::sin(th);
      double rad = std::sqrt(dx * dx + dy * dy);
      double a = std::atan2(dy, dx), phi = 0.4 * (k % 6) + t * 1.4;
      angleSines m = multipleAngles(dx, dy, rad);
      double ulps3 = 0x1p-52 * (3 * std::numbers::pi + std::abs(phi));
      double ulps5 = 0x1p-52 * (5 * std::numbers::pi + 2 * t);
      double e3 = std::abs(m.s3 * std::cos(phi) + m.c3 * std::sin(phi) - std::sin(3 * a + phi));
      double e5 =
          std::abs(m.s5 * std::cos(2 * t) - m.c5 * std::sin(2 * t) - std::sin(5 * a - 2 * t));
      // The renderer allows 1e-13 plus two ulps of the argument's size; a quarter of it here.
      worst3 = std::max(worst3, e3 / (1e-13 + 2 * ulps3));
      worst5 = std::max(worst5, e5 / (1e-13 + 2 * ulps5));
    }
  }
  EXPECT_LT(worst3, 0.25);
  EXPECT_LT(worst5, 0.25);
}

TEST(FloatingQuick, FramesMatchTheLibraryByteForByte) {
  struct Case {
    const char* name;
    Duration start;
    bool quick;  // whether the quick path is expected to carry the frame
  };
  const Case cases[] = {
      {"clock at 0", 0ms, true},
      {"a minute in", 77777ms, true},
      {"an hour in", 1h, true},
      {"three days in", 72h, true},
      // So far along that the arguments' own rounding outweighs the bounds: the library draws.
      {"ten years in", 87600h, false},
  };
  // One phase of each kind: the level drives the rings (Listen), the speaking hue (Speak), the
  // rings run backwards (Work), and the calm rings with brackets (Hold).
  const Phase phases[] = {Phase::Listen, Phase::Speak, Phase::Work, Phase::Hold};
  long quick = 0, redone = 0;
  for (const Case& c : cases) {
    for (Phase p : phases) {
      for (bool inkLook : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << c.name << " phase " << static_cast<int>(p) << " ink " << inkLook);
        Input in;
        in.Floating = true;
        in.Phase = p;
        in.Ink = inkLook;
        in.Delta = 33ms;
        in.Elapsed = c.start;
        float quickSmooth = 0, librarySmooth = 0;
        RGBA fast = NewRGBA(Size, Size), slow = NewRGBA(Size, Size);
        // A level that swings from silence to full and back, so the rings' amplitude moves.
        for (int f = 0; f < 3; ++f) {
          in.Level = f % 2 == 0 ? 1.0f : 0.1f;
          floatingStats st = drawFloating(&fast, in, quickSmooth, floatingTrig::quick);
          drawFloating(&slow, in, librarySmooth, floatingTrig::library);
          ASSERT_EQ(fast.Pix, slow.Pix) << "frame " << f;
          if (c.quick) {
            EXPECT_GT(st.Quick, 5000);
          } else {
            EXPECT_EQ(st.Quick, 0);
          }
          quick += st.Quick;
          redone += st.Redone;
          in.Elapsed += in.Delta;
        }
      }
    }
  }
  // The doubts are rare: a handful of pixels in millions, never a share worth the name.
  EXPECT_LT(redone * 10000, quick) << redone << " of " << quick;
  RecordProperty("quick_pixels", static_cast<int>(quick));
  RecordProperty("redone_pixels", static_cast<int>(redone));
}

}  // namespace
}  // namespace qv::orb
