/*
 * Runs the same checks against both processors through a table of factories with the Enabled and
 * Notice each should report. The table-driven tests cover refused frame sizes followed by a usable
 * block, and closing twice with blocks refused in between. Two more tests check that the bypass
 * output equals its capture exactly and that four cancellers can run interleaved for 50 blocks
 * with finite output.
 */
#include "internal/audio/echo/processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "internal/audio/echo/errors.h"

namespace qv::audio::echo {
namespace {

struct ProcessorCase {
  std::string name;
  std::function<std::unique_ptr<Processor>()> make;
  bool enabled;
  std::string notice;
};

// The cases are rebuilt on each call, so every test gets fresh processors.
std::vector<ProcessorCase> processorCases() {
  return {
      {"aec3",
       [] {
         // A failed NewProcessor is a non-fatal expectation here and the maker returns null, so
         // the caller's ASSERT_NE ends that case.
         auto p = NewProcessor();
         EXPECT_TRUE(p.has_value()) << p.error().Text();
         return p.has_value() ? std::move(p).value() : nullptr;
       },
       true, ""},
      {"bypass", [] { return NewBypassProcessor("audio: no echo for you"); }, false,
       "audio: no echo for you"},
  };
}

// Amplitude 0.3; offset shifts the phase by that many samples, so offset 160 continues exactly
// where a tone of 160 samples from offset 0 ended.
std::vector<float> tone(std::size_t n, double freq, std::size_t offset = 0) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * freq * double(i + offset) / SampleRate));
  }
  return v;
}

TEST(ProcessorTest, WrongFrameSizesAreRefusedAndTheProcessorStaysUsable) {
  struct Size {
    std::string name;
    std::size_t render, capture;
  };
  // Sizes one sample off either side of 160 for each input, and both empty.
  const std::vector<Size> sizes = {
      {"render 159", 159, 160},  {"render 161", 161, 160}, {"capture 159", 160, 159},
      {"capture 161", 160, 161}, {"both empty", 0, 0},
  };
  for (const ProcessorCase& pc : processorCases()) {
    SCOPED_TRACE(pc.name);
    auto p = pc.make();
    ASSERT_NE(p, nullptr);
    for (const Size& s : sizes) {
      SCOPED_TRACE(s.name);
      auto r = p->Process(tone(s.render, 440), tone(s.capture, 440));
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(Is(r.error(), ErrFrameSize));
      EXPECT_EQ(r.error().Text(),
                "echo: render and capture must each be one 10 ms frame (160 samples)");
    }
    // After every refusal a correctly sized block must still succeed, showing a size error leaves
    // the processor usable; render and capture differ here (440 Hz against 300 Hz).
    auto ok = p->Process(tone(FrameSize, 440), tone(FrameSize, 300));
    ASSERT_TRUE(ok.has_value()) << ok.error().Text();
    EXPECT_EQ(ok->size(), FrameSize);
    EXPECT_EQ(p->Enabled(), pc.enabled);
    EXPECT_EQ(p->Notice(), pc.notice);
  }
}

TEST(ProcessorTest, ClosedProcessorRefusesBlocksAndClosesAgain) {
  for (const ProcessorCase& pc : processorCases()) {
    SCOPED_TRACE(pc.name);
    auto p = pc.make();
    ASSERT_NE(p, nullptr);
    // Close returns a null Error on success, so EXPECT_FALSE checks that it succeeded; the second
    // Close below checks that repeating it does too.
    EXPECT_FALSE(p->Close());
    // Both report false after Close: the canceller because its handle is now null, the bypass
    // because it always does.
    EXPECT_FALSE(p->Enabled());
    auto r = p->Process(tone(FrameSize, 440), tone(FrameSize, 440));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "echo: processor is closed");
    EXPECT_TRUE(Is(r.error(), ErrProcessorClosed));
    EXPECT_FALSE(p->Close());
  }
}

TEST(ProcessorTest, BypassReturnsExactlyTheCapture) {
  auto p = NewBypassProcessor("echo off");
  // Offset 17 and 523 Hz make the capture differ from the render, so the test can tell which input
  // came back.
  const std::vector<float> capture = tone(FrameSize, 523, 17);
  const std::vector<float> render = tone(FrameSize, 440);
  auto r = p->Process(render, capture);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::vector<float>(r->begin(), r->end()), capture);
}

// Processors are independent: many can live side by side, as a rebuild makes a new one before
// the old one is gone from every caller's view.
TEST(ProcessorTest, SeveralCancellersLiveSideBySide) {
  std::vector<std::unique_ptr<Processor>> ps;
  for (int i = 0; i < 4; ++i) {
    auto p = NewProcessor();
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    ps.push_back(std::move(p).value());
  }
  for (std::size_t block = 0; block < 50; ++block) {
    for (auto& p : ps) {
      // Render and capture are the same tone at the same phase, an echo with no delay, continued
      // across blocks through the offset.
      auto r = p->Process(tone(FrameSize, 440, block * FrameSize),
                          tone(FrameSize, 440, block * FrameSize));
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      for (float s : *r) ASSERT_TRUE(std::isfinite(s));
    }
  }
}

}  // namespace
}  // namespace qv::audio::echo
