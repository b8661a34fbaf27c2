#include "internal/desktop/voice/aurora_view.h"

#include <gtest/gtest.h>

namespace qv::desktop {
namespace {

TEST(AuroraView, FollowsTheElementsSizeAndScale) {
  auroraView v;
  orb::AuroraInput in;
  in.Phase = orb::Phase::Speak;
  in.Level = 0.6f;
  in.StrokeShare = 0.1875;
  ui::BitmapRef a = v.draw(in, 120, 2);
  ASSERT_TRUE(a && a->Valid());
  EXPECT_EQ(a->Width, 240);
  EXPECT_EQ(a->Height, 32);
  orb::RGBA direct = orb::NewRGBA(240, 32);
  orb::DrawAurora(&direct, in);
  EXPECT_EQ(a->Pixels, direct.Pix);

  // A new frame hands over a new bitmap; the one a painted frame holds stays as it was.
  std::vector<uint8_t> before = a->Pixels;
  in.Elapsed = std::chrono::milliseconds(700);
  ui::BitmapRef b = v.draw(in, 120, 2);
  EXPECT_EQ(a->Pixels, before);
  EXPECT_NE(b->Pixels, before);

  ui::BitmapRef c = v.draw(in, 100.4f, 1.5f);
  EXPECT_EQ(c->Width, 151);
  EXPECT_EQ(c->Height, 24);
  EXPECT_EQ(v.draw(in, 0, 2), nullptr);
}

}  // namespace
}  // namespace qv::desktop
