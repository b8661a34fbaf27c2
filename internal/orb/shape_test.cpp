/*
 * Checks the shape primitives against hand-worked values. It covers coverage at and around each
 * kind's edges, Arc's angle ordering and one-turn cap, bounding boxes, scaling and segment
 * distance. Expected coverage follows half-width minus distance plus 0.5, clamped to [0, 1].
 */
#include "internal/orb/shape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace qv::orb {
namespace {

constexpr float pi = std::numbers::pi_v<float>;

TEST(Shape, CoverageAtTheEdgesOfEachKind) {
  // Reuses a segment's end points and w for a capsule ring, then switches the kind.
  Shape capsule = Segment(0, 0, 10, 0, 6);
  capsule.kind = kindCapsuleRing;
  capsule.t = 2;  // a 2-wide outline of a 6-wide capsule: its centre line is 2 from the axis
  Shape unknown = Disc(5, 5, 3);
  unknown.kind = 9;
  struct Case {
    const char* name;
    Shape s;
    float px, py;
    float want;
  };
  // Worked values: the thin ring gives 0.2 + 0.5 = 0.7, and the segment side at distance 1 with
  // half-width 1 gives 0.5. With w = 20 the arc's band ends at 21, so 21.1 is rejected.
  const Case cases[] = {
      {"disc centre", Disc(10, 10, 4), 10, 10, 1},
      {"pixel centre on the disc's edge", Disc(10, 10, 4), 14, 10, 0.5f},
      {"outside the disc", Disc(10, 10, 4), 15, 10, 0},
      {"ring centre line", Ring(0, 0, 5, 2), 5, 0, 1},
      {"thin ring still draws at reduced strength", Ring(0, 0, 5, 0.4f), 0, 5, 0.7f},
      {"zero-length segment is a dot of radius w/2", Segment(3, 3, 3, 3, 4), 5, 3, 0.5f},
      {"inside that dot", Segment(3, 3, 3, 3, 4), 4, 3, 1},
      {"segment beyond its end", Segment(0, 0, 10, 0, 2), 12, 0, 0},
      {"segment side", Segment(0, 0, 10, 0, 2), 5, 1, 0.5f},
      {"arc in its sweep", Arc(0, 0, 10, 2, 0, pi / 2), 0, 10, 1},
      {"arc opposite its sweep", Arc(0, 0, 10, 2, 0, pi / 2), -10, 0, 0},
      {"round cap just past the arc's start", Arc(0, 0, 10, 2, 0, pi / 2), 10.3f, -0.5f, 0.92f},
      {"beyond r + w/2 + 1 even in the sweep", Arc(0, 0, 10, 20, 0, pi), 0, 21.1f, 0},
      {"capsule outline on its centre line", capsule, 5, 2, 1},
      {"inside the capsule's outline", capsule, 5, 0, 0},
      {"an unknown kind covers nothing", unknown, 5, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(c.s.Coverage(c.px, c.py), c.want, 0.01f);
  }
}

TEST(Shape, ArcNormalisesItsAngles) {
  Shape swapped = Arc(1, 2, 3, 0.5f, 2, 1);
  EXPECT_EQ(swapped.a0, 1);
  EXPECT_EQ(swapped.a1, 2);
  EXPECT_EQ(swapped.alpha, 1);
  EXPECT_EQ(swapped.t, 0);
  EXPECT_FLOAT_EQ(swapped.x0, 1 + 3 * std::cos(1.0f));
  EXPECT_FLOAT_EQ(swapped.y1, 2 + 3 * std::sin(2.0f));

  // Asked for more than one turn, an arc is cut to exactly one; then every point of the circle
  // is in its sweep.
  Shape turn = Arc(0, 0, 10, 2, -1, 20);
  EXPECT_EQ(turn.a0, -1);
  EXPECT_EQ(turn.a1, -1 + 6.2831855f);
  // With a full-turn sweep every angle is inside, so the whole centre line is covered.
  for (float a = 0; a < 6.28f; a += 0.25f) {
    EXPECT_GT(turn.Coverage(10 * std::cos(a), 10 * std::sin(a)), 0.99f) << a;
  }
}

TEST(Shape, BoxEnclosesEverythingTheShapeTouches) {
  Shape unknown = Ring(10, 10, 4, 2);
  unknown.kind = 7;
  struct Case {
    const char* name;
    Shape s;
    PixelBox want;
  };
  // The segment box pads by w/2 + 1 = 2: x from 2 - 2 to 5 + 2, y from 3 - 2 to 8 + 2. The
  // one-quadrant arc runs from (9.95, 1.00) to (9.80, 1.99), padded by 1.
  const Case cases[] = {
      // 10 ± r, padded by 1.
      {"disc", Disc(10, 10, 4), {5, 5, 15, 15}},
      // 10 ± (4 + 1), padded by 2.
      {"ring", Ring(10, 10, 4, 2), {3, 3, 17, 17}},
      {"unknown kind keeps the disc-shaped box", unknown, {3, 3, 17, 17}},
      {"segment from its end points", Segment(5, 8, 2, 3, 2), {0, 1, 7, 10}},
      // From 45° to 135°: the box reaches the +y axis point (0, 10), not only the ends at 7.07.
      {"a quarter arc across an axis", Arc(0, 0, 10, 2, pi / 4, 3 * pi / 4), {-10, 5, 10, 12}},
      {"an arc inside one quadrant", Arc(0, 0, 10, 0, 0.1f, 0.2f), {8, -1, 11, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.s.Box(), c.want) << c.s.Box().X0 << "," << c.s.Box().Y0 << " " << c.s.Box().X1
                                 << "," << c.s.Box().Y1;
  }
}

TEST(Shape, ScaledPlacesPointsAndLengths) {
  // Centre (1, -1) becomes (110, 40). The start point (3, -1) becomes x 130.
  Shape s = Arc(1, -1, 2, 0.5f, 0, 1).Scaled(100, 50, 10);
  EXPECT_EQ(s.cx, 110);
  EXPECT_EQ(s.cy, 40);
  EXPECT_EQ(s.r, 20);
  EXPECT_EQ(s.w, 5);
  EXPECT_EQ(s.a1, 1);  // angles unchanged
  EXPECT_FLOAT_EQ(s.x0, 130);
}

TEST(Shape, DistSegment) {
  EXPECT_FLOAT_EQ(distSegment(3, 4, 0, 0, 0, 0), 5);     // a point
  EXPECT_FLOAT_EQ(distSegment(5, 3, 0, 0, 10, 0), 3);    // beside
  EXPECT_FLOAT_EQ(distSegment(-3, 4, 0, 0, 10, 0), 5);   // before its start
  EXPECT_FLOAT_EQ(distSegment(13, -4, 0, 0, 10, 0), 5);  // past its end
}

}  // namespace
}  // namespace qv::orb
