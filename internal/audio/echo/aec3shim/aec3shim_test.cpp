/*
 * Exercises the shim's C functions and their C++ wrappers directly. Null handles make render and
 * capture return -1 and the wrappers false, and destroying null is ignored. Handles created with
 * differing rate, channel and delay arguments must all accept 160-sample frames for 100 blocks
 * (one second) and give finite output within [-1, 1].
 */
#include "internal/audio/echo/aec3shim/aec3shim.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace qv::audio::echo::aec3shim {
namespace {

TEST(Aec3ShimTest, NullHandleGivesMinusOne) {
  std::vector<float> in(kFrameSamples, 0.1f), out(kFrameSamples);
  EXPECT_EQ(va_aec_render(nullptr, in.data()), -1);
  EXPECT_EQ(va_aec_capture(nullptr, in.data(), out.data()), -1);
  EXPECT_FALSE(Render(nullptr, in.data()));
  EXPECT_FALSE(Capture(nullptr, in.data(), out.data()));
  va_aec_destroy(nullptr);  // ignored
}

// The frame is 16 kHz mono whatever the creation arguments: the processor always creates with
// (16000, 1, 0), and other arguments must not change the frame the shim expects.
TEST(Aec3ShimTest, FrameIsFixedWhateverTheCreationArguments) {
  struct Case {
    std::string name;
    int rate, channels, delayMs;
  };
  const Case cases[] = {
      {"program's own", 16000, 1, 0},
      {"48 kHz stereo", 48000, 2, 0},
      {"known delay", 16000, 1, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    va_aec* h = va_aec_create(c.rate, c.channels, c.delayMs);
    ASSERT_NE(h, nullptr);
    // out starts at 9.0, so any sample the capture did not overwrite would break the bound of 1
    // checked below.
    std::vector<float> render(kFrameSamples), capture(kFrameSamples), out(kFrameSamples, 9.0f);
    for (int block = 0; block < 100; ++block) {
      for (int i = 0; i < kFrameSamples; ++i) {
        // t is taken from the global sample index so the tone runs on across blocks; block 2,
        // sample 5 gives t = 325 / 16000.
        double t = double(block * kFrameSamples + i) / kRate;
        render[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * 300 * t));
        // The capture is the render tone at half the amplitude, delayed by 10 ms, one whole frame,
        // standing in for an echo.
        capture[i] = static_cast<float>(0.1 * std::sin(2 * M_PI * 300 * (t - 0.01)));
      }
      ASSERT_TRUE(Render(h, render.data()));
      ASSERT_TRUE(Capture(h, capture.data(), out.data()));
      for (float s : out) {
        ASSERT_TRUE(std::isfinite(s));
        ASSERT_LE(std::fabs(s), 1.0f);
      }
    }
    Destroy(h);
  }
}

}  // namespace
}  // namespace qv::audio::echo::aec3shim
