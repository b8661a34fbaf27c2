#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "internal/orb/orb.h"

namespace qv::orb {
namespace {

using namespace std::chrono_literals;

RGBA band(int w, int h, const AuroraInput& in) {
  RGBA img = NewRGBA(w, h);
  DrawAurora(&img, in);
  return img;
}

std::vector<uint8_t> column(const RGBA& img, int x) {
  std::vector<uint8_t> out;
  for (int y = 0; y < img.Height; ++y) out.insert(out.end(), img.At(x, y), img.At(x, y) + 4);
  return out;
}

bool transparent(const RGBA& img) {
  return std::all_of(img.Pix.begin(), img.Pix.end(), [](uint8_t b) { return b == 0; });
}

TEST(Aurora, BandsTooSmallToDrawAreCleared) {
  DrawAurora(nullptr, AuroraInput{});
  AuroraInput in;
  in.Level = 1;
  in.Elapsed = 2s;
  for (auto [w, h] : {std::pair{1, 16}, std::pair{200, 1}, std::pair{1, 1}}) {
    RGBA img = NewRGBA(w, h);
    std::fill(img.Pix.begin(), img.Pix.end(), 9);
    DrawAurora(&img, in);
    EXPECT_TRUE(transparent(img)) << w << "x" << h;
  }
}

TEST(Aurora, LevelScanAndStillness) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto in = [](float level, bool scan, bool still, Duration elapsed = 1300ms) {
    AuroraInput a;
    a.Phase = Phase::Listen;
    a.Level = level;
    a.Scan = scan;
    a.Static = still;
    a.Elapsed = elapsed;
    return a;
  };
  // Level 0: four flat strokes on the centre line at the resting strength.
  RGBA flat = band(120, 16, in(0, false, false));
  for (int x = 1; x < 120; ++x) ASSERT_EQ(column(flat, x), column(flat, 0)) << x;
  // A 1.5-pixel stroke (the default share of 16) centred on 7.5: rows 6 to 8.
  EXPECT_EQ(flat.At(0, 5)[3], 0);
  EXPECT_GT(flat.At(0, 7)[3], 0);
  EXPECT_EQ(flat.At(0, 9)[3], 0);
  EXPECT_EQ(flat.At(0, 7)[3], static_cast<uint8_t>(255 * (0.45 + 0.17 * 3) * 0.35));
  EXPECT_EQ(band(120, 16, in(nan, false, false)).Pix, flat.Pix) << "not a number counts as 0";

  // Scanning and still bands always show the 0.18 wave; a still one at t = 0 whatever the time.
  RGBA scan = band(120, 16, in(0, true, false));
  EXPECT_NE(scan.Pix, flat.Pix);
  EXPECT_EQ(band(120, 16, in(0.9f, true, false)).Pix, scan.Pix);
  RGBA still = band(120, 16, in(0.9f, false, true, 5s));
  EXPECT_EQ(band(120, 16, in(0, false, true, 77s)).Pix, still.Pix);
  EXPECT_EQ(band(120, 16, in(0.18f, false, false, 0s)).Pix, still.Pix);
  EXPECT_NE(band(120, 16, in(0.9f, false, false, 5s)).Pix, still.Pix);

  // The first and last columns stay on the centre line, like a flat band's.
  RGBA loud = band(120, 16, in(1, false, false));
  auto rowsDrawn = [](const RGBA& img, int x) {
    std::vector<bool> rows;
    for (int y = 0; y < img.Height; ++y) rows.push_back(img.At(x, y)[3] != 0);
    return rows;
  };
  EXPECT_EQ(rowsDrawn(loud, 0), rowsDrawn(flat, 0));
  EXPECT_EQ(rowsDrawn(loud, 119), rowsDrawn(flat, 0));
  EXPECT_NE(rowsDrawn(loud, 30), rowsDrawn(flat, 0));
}

TEST(Aurora, SampleAndStroke) {
  EXPECT_EQ(AuroraSample(0, 1s, 0, 1), 0);
  EXPECT_EQ(AuroraSample(0, 1s, 1, 1), 0);
  EXPECT_EQ(AuroraSample(2, 1s, 0.4, 0), 0);
  EXPECT_NEAR(AuroraSample(0, 0s, 0.5, 1), 0.75 * std::sin(7.5) + 0.25 * std::sin(13), 1e-12);
  // Time wraps at 2π seconds.
  EXPECT_NEAR(AuroraSample(1, 700ms, 0.3, 0.5f),
              AuroraSample(1, 700ms + std::chrono::nanoseconds(6283185307), 0.3, 0.5f), 1e-6);

  std::vector<double> b(6, 0);
  coverStroke(b, 2.5, 2, 0.5);  // rows 1.5..3.5
  EXPECT_EQ(b, (std::vector<double>{0, 0.25, 0.5, 0.25, 0, 0}));
  coverStroke(b, 2, 2, 1);  // rows 1..3: the brightest wins, nothing adds up
  EXPECT_EQ(b, (std::vector<double>{0, 1, 1, 0.25, 0, 0}));
  coverStroke(b, -0.5, 3, 1);  // partly above the band
  coverStroke(b, 6.5, 3, 1);   // partly below it
  EXPECT_EQ(b, (std::vector<double>{1, 1, 1, 0.25, 0, 1}));
}

}  // namespace
}  // namespace qv::orb
