/*
 * Checks the icon rendering and its cache against fixed expectations: the tint arithmetic pixel by
 * pixel, the size and a few sample pixels of both encoded images, that a rendering started ahead
 * is taken only for its own accent and only once, that broken artwork names the image at fault,
 * that Catmull-Rom scaling keeps a flat colour flat, and how iconState renders, pushes on the
 * heartbeat and retries the dock image. The push callbacks are counting fakes whose returned
 * errors each test sets.
 */
#include "internal/desktop/tray/tray_icon.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/desktop/app/english_app_test.h"
#include "internal/desktop/ui/render.h"

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;
using ui::Color;

// Each want follows g × accent ÷ 101 per channel: green 255 with red 200 gives 505, clamped to
// 255; green 50 with 203 gives 100.49, cut to 100; the accent's own alpha never reaches the
// result, which keeps the pixel's.
TEST(TrayIcon, TintTable) {
  struct Case {
    const char* name;
    Color bg, accent, want;
  };
  for (const Case& k : {
           Case{"green 0 is black at the pixel's alpha",
                {9, 0, 9, 200},
                {50, 100, 200, 255},
                {0, 0, 0, 200}},
           Case{
               "green 101 is the accent", {0, 101, 0, 255}, {50, 100, 200, 7}, {50, 100, 200, 255}},
           Case{"green 255 clamps", {0, 255, 0, 128}, {200, 40, 101, 255}, {255, 100, 255, 128}},
           Case{"integer division drops the rest",
                {0, 50, 0, 255},
                {202, 203, 1, 255},
                {100, 100, 0, 255}},
       }) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(tintPixel(k.bg, k.accent), k.want);
  }
}

TEST(TrayIcon, RendersBothSizesInTheAccent) {
  Color accent = Color::RGB(20, 120, 220);
  Result<iconImages> r = renderIcons(accent);
  ASSERT_TRUE(r) << r.error().Text();
  Result<ui::Bitmap> tray = ui::DecodePNG(r->tray), dock = ui::DecodePNG(r->dock);
  ASSERT_TRUE(tray && dock);
  EXPECT_EQ(tray->Width, 36);
  EXPECT_EQ(tray->Height, 36);
  EXPECT_EQ(dock->Width, 512);
  EXPECT_EQ(dock->Height, 512);
  // A corner is outside the rounded square; the middle of the left edge is tinted background.
  EXPECT_EQ(dock->Row(0)[3], 0);
  // Row gives the bytes of one row at four per pixel with alpha last, so this is the pixel at x
  // 48; the accent's blue 220 beats its red 20 after tinting.
  const uint8_t* side = dock->Row(256) + 48 * 4;
  EXPECT_EQ(side[3], 255);
  EXPECT_GT(side[2], side[0]) << "the accent's blue leads";
  // The mark is drawn untinted: white at the microphone's middle.
  const uint8_t* mark = dock->Row(180) + 256 * 4;
  EXPECT_EQ(mark[0], 255);
  EXPECT_EQ(mark[1], 255);
}

// Both wanted results are rendered straight from the artwork, past any rendering ahead, and must
// differ so that taking the wrong one would fail the comparison.
TEST(TrayIcon, ARenderingStartedAheadGivesTheImagesOfItsAccentOnly) {
  const Color violet = Color::RGB(124, 58, 237), teal = Color::RGB(13, 148, 136);
  Result<iconImages> wantViolet = renderIconsFrom(iconBackground(), iconForeground(), violet);
  Result<iconImages> wantTeal = renderIconsFrom(iconBackground(), iconForeground(), teal);
  ASSERT_TRUE(wantViolet && wantTeal);
  ASSERT_NE(wantViolet->tray, wantTeal->tray);
  struct Case {
    const char* name;
    Color ahead, asked;
    const iconImages* want;
    bool join;  // the rendering ahead has ended before the ask
  };
  for (const Case& k : {Case{"taken while it runs", violet, violet, &*wantViolet, false},
                        Case{"taken after it ended", violet, violet, &*wantViolet, true},
                        Case{"another accent renders its own", violet, teal, &*wantTeal, true}}) {
    SCOPED_TRACE(k.name);
    // In the third case the violet rendering ahead goes unused by the teal ask; joining first
    // means it has already finished when renderIcons looks for it.
    std::jthread ahead = renderIconsAhead(k.ahead);
    if (k.join) ahead.join();
    Result<iconImages> got = renderIcons(k.asked);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->tray, k.want->tray);
    EXPECT_EQ(got->dock, k.want->dock);
    // Joined here when not joined above, so the next case does not start while a rendering is
    // still under way.
    if (ahead.joinable()) ahead.join();
    // A rendering ahead is taken once; asking again renders on the spot.
    Result<iconImages> again = renderIcons(k.asked);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->tray, k.want->tray);
  }
}

TEST(TrayIcon, BrokenArtworkNamesWhichImage) {
  Result<iconImages> r = renderIconsFrom("not a png", iconForegroundPNG(), Color::RGB(1, 2, 3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "decode icon background: desktop: not a PNG image");
  r = renderIconsFrom(iconBackgroundPNG(), "", Color::RGB(1, 2, 3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "decode icon foreground: desktop: not a PNG image");
}

// A flat source must come out flat because the Catmull-Rom weights sum to one; only red and alpha
// are checked, at 7 × 5 from 100 × 60.
TEST(TrayIcon, CatmullRomKeepsAFlatColourFlat) {
  ui::Bitmap src(100, 60);
  for (size_t i = 0; i < src.Pixels.size(); i += 4) {
    src.Pixels[i] = 40;
    src.Pixels[i + 1] = 80;
    src.Pixels[i + 2] = 120;
    src.Pixels[i + 3] = 200;
  }
  ui::Bitmap dst = scaleCatmullRom(src, 7, 5);
  ASSERT_EQ(dst.Width, 7);
  for (size_t i = 0; i < dst.Pixels.size(); i += 4) {
    EXPECT_EQ(dst.Pixels[i], 40);
    EXPECT_EQ(dst.Pixels[i + 3], 200);
  }
}

// Counting fakes for the two push callbacks: each call adds one and returns the error set on the
// struct, and a tray push must carry a non-empty PNG. The lambdas capture this, so the struct must
// outlive them.
struct pushes {
  int tray = 0, dock = 0;
  Error trayErr, dockErr;
  pushImage setTray() {
    return [this](std::string_view png) {
      EXPECT_FALSE(png.empty());
      tray++;
      return trayErr;
    };
  }
  pushImage setDock() {
    return [this](std::string_view) {
      dock++;
      return dockErr;
    };
  }
};

TEST(IconState, RendersOnlyWhenTheAccentChanges) {
  iconState s;
  Color blue = Color::RGB(20, 120, 220);
  ASSERT_FALSE(s.prepare(blue));
  std::string first = s.images.dock;
  // trayAt and dockReady are set by hand as markers: a fresh rendering clears both, so they show
  // whether the next prepare rendered again.
  s.trayAt = t0;
  s.dockReady = true;
  ASSERT_FALSE(s.prepare(blue));
  EXPECT_EQ(s.trayAt, t0) << "the same accent renders nothing";
  Color seeThrough = blue;
  seeThrough.A = 10;
  ASSERT_FALSE(s.prepare(seeThrough));
  EXPECT_EQ(s.trayAt, Time{}) << "a different alpha alone renders again";
  EXPECT_FALSE(s.dockReady);
  EXPECT_EQ(s.images.dock, first) << "the alpha is not used by the tint";
}

TEST(IconState, HeartbeatAndDockRetries) {
  Color blue = Color::RGB(20, 120, 220);
  struct Case {
    Duration gap;
    int trayPushes;
  };
  // The heartbeat counts as due once it has fully passed: 1500 ms after the first sync gives no
  // second tray push, exactly 2000 ms gives one.
  for (const Case& k : {Case{1500ms, 1}, Case{2000ms, 2}}) {
    iconState s;
    pushes p;
    EXPECT_FALSE(s.sync(t0, blue, p.setTray(), p.setDock()));
    EXPECT_FALSE(s.sync(t0 + k.gap, blue, p.setTray(), p.setDock()));
    EXPECT_EQ(p.tray, k.trayPushes);
    EXPECT_EQ(p.dock, 1) << "an accepted dock image is not pushed again";
  }

  iconState s;
  pushes p;
  p.dockErr = qv::New("dock refused");
  p.trayErr = qv::New("tray refused");
  // Both pushes fail; the errors come back joined, tray first, one per line.
  Error err = s.sync(t0, blue, p.setTray(), p.setDock());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "tray refused\ndock refused");
  p.dockErr = nullptr;
  p.trayErr = nullptr;
  // One second on no push is due, so the refused dock image waits; at two seconds it goes out with
  // the tray image and is accepted.
  EXPECT_FALSE(s.sync(t0 + 1s, blue, p.setTray(), p.setDock()));
  EXPECT_EQ(p.dock, 1) << "retried with the next tray push, not before";
  EXPECT_FALSE(s.sync(t0 + 2s, blue, p.setTray(), p.setDock()));
  EXPECT_EQ(p.dock, 2);
  EXPECT_TRUE(s.dockReady);
}

}  // namespace
}  // namespace qv::desktop
