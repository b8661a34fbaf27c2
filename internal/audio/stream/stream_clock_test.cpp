#include "internal/audio/stream/stream_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "internal/audio/pipeline/alignment.h"

namespace qv::audio {
namespace {

constexpr double rate = 48000;
constexpr uint32_t buffer = 480;
constexpr double bufferSeconds = buffer / rate;
// The duplex pipeline's alignment settings.
const timelineConfig alignment{1.0, 0.002, 0.25, 0.03, 0.01};

// One side's driver stamps: the time the buffer's first frame truly sounded, and what the driver
// said about it.
struct stamp {
  double truth = 0;
  double raw = 0;
  bool lost = false;
};

struct outcome {
  std::vector<std::string> faults;  // the alignment's, in order ("fatal: ..." or "restart: ...")
  double worstAfterSettling = 0;    // largest |steady - truth| once settled, seconds
  double shortestStep = std::numeric_limits<double>::infinity();  // smallest step, seconds
  uint64_t captureReanchors = 0;
  uint64_t renderReanchors = 0;
};

// Runs `buffers` callbacks of both sides through the clock and the alignment; the render side
// plays 40 ms after capture with 2 ms of jitter of its own. Faults restart the alignment as the
// pipeline would; a fatal one ends the run. Buffers in [coastFrom, coastTo) are not held to the
// truth: the line coasts there until the stamps settle after a jump.
outcome run(int buffers, const std::function<stamp(int, std::mt19937&)>& capture,
            double settleSeconds, int coastFrom = 0, int coastTo = 0) {
  std::mt19937 rng(7);
  duplexClock clock;
  clock.reset(rate);
  timeline tl(alignment);
  outcome out;
  const std::vector<float> silence(buffer, 0.0f);
  double prevCap = 0, prevRen = 0;
  for (int i = 0; i < buffers; ++i) {
    const stamp c = capture(i, rng);
    stamp r = c;
    r.truth += 0.04;
    r.raw = r.truth + std::uniform_real_distribution<double>(-0.002, 0.002)(rng);
    const auto [capAt, renAt] =
        clock.step(buffer, sideStamp{c.raw, true, c.lost}, sideStamp{r.raw, true, r.lost});
    if (i > 0) out.shortestStep = std::min({out.shortestStep, capAt - prevCap, renAt - prevRen});
    prevCap = capAt;
    prevRen = renAt;
    if (i * bufferSeconds >= settleSeconds && (i < coastFrom || i >= coastTo)) {
      out.worstAfterSettling = std::max(
          {out.worstAfterSettling, std::fabs(capAt - c.truth), std::fabs(renAt - r.truth)});
    }
    duplexPacket p;
    p.CallbackSequence = static_cast<uint64_t>(i) + 1;
    p.CurrentTime = c.truth;
    const uint64_t first = static_cast<uint64_t>(i) * buffer;
    p.Capture = timedChunk{first, capAt, rate, 1, silence};
    p.Render = timedChunk{first, renAt, rate, 1, silence};
    p.LostCapture = c.lost;
    p.LostRender = r.lost;
    Result<std::span<const alignedBlock>> blocks = tl.Accept(p);
    if (!blocks) {
      const timelineFault* f = As<timelineFault>(blocks.error());
      if (f == nullptr || f->Fatal) {
        out.faults.push_back("fatal: " + blocks.error().Text());
        break;
      }
      out.faults.push_back("restart: " + blocks.error().Text());
      tl.Restart();
    }
  }
  out.captureReanchors = clock.reanchors(0);
  out.renderReanchors = clock.reanchors(1);
  return out;
}

double jitter(std::mt19937& rng, double amount) {
  return std::uniform_real_distribution<double>(-amount, amount)(rng);
}

TEST(DuplexClock, MakesDriverStampsSteady) {
  struct Case {
    const char* name;
    int buffers;
    std::function<stamp(int, std::mt19937&)> capture;
    double settle;       // seconds after which the times must be close to the truth
    double bound;        // how close, seconds
    int restarts;        // recoverable alignment faults expected
    uint64_t reanchors;  // capture re-anchors expected
    uint64_t renderReanchors;
    int coastFrom = 0;  // buffers where the line may coast away from the truth
    int coastTo = 0;
  };
  const double start = 1000.0;
  const Case cases[] = {
      {"jitter of 5 ms only", 1000,
       [&](int i, std::mt19937& rng) {
         const double t = start + i * bufferSeconds;
         return stamp{t, t + jitter(rng, 0.005)};
       },
       3.0, 0.0015, 0, 0, 0},
      {"jitter with stamps 10 ms early now and then", 1000,
       [&](int i, std::mt19937& rng) {
         const double t = start + i * bufferSeconds;
         return stamp{t, t + jitter(rng, 0.002) - (i % 37 == 0 ? 0.010 : 0)};
       },
       3.0, 0.0015, 0, 0, 0},
      {"a clock 0.5 % fast", 1500,
       [&](int i, std::mt19937& rng) {
         const double t = start + i * bufferSeconds / 1.005;
         return stamp{t, t + jitter(rng, 0.001)};
       },
       0.0, alignment.TimestampTolerance, 0, 0, 0},
      {"a real gap of 40 ms", 600,
       [&](int i, std::mt19937& rng) {
         const double t = start + i * bufferSeconds + (i >= 300 ? 0.040 : 0);
         return stamp{t, t + jitter(rng, 0.002)};
       },
       0.0, 0.004, 1, 1, 1, 300, 300 + clockSettleBuffers - 1},
      {"a buffer flagged lost", 600,
       [&](int i, std::mt19937& rng) {
         const double t = start + i * bufferSeconds + (i >= 300 ? 0.015 : 0);
         return stamp{t, t + jitter(rng, 0.001), i == 300};
       },
       0.0, 0.003, 1, 1, 1},
      {"a driver that settles its capture latency after start", 600,
       [&](int i, std::mt19937& rng) {
         // Stamps 0.3 s early at first, then closing in at twice the stream's pace.
         const double t = start + i * bufferSeconds;
         const double early = i < 60 ? 0.3 : std::max(0.0, 0.3 - (i - 60) * bufferSeconds);
         return stamp{t, t - early + jitter(rng, 0.0003)};
       },
       2.0, 0.002, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const outcome o = run(c.buffers, c.capture, c.settle, c.coastFrom, c.coastTo);
    ASSERT_TRUE(o.faults.empty() || o.faults.back().rfind("fatal", 0) != 0) << o.faults.back();
    std::string faults;
    for (const std::string& f : o.faults) faults += f + "\n";
    EXPECT_EQ(static_cast<int>(o.faults.size()), c.restarts) << faults;
    for (const std::string& f : o.faults) {
      EXPECT_TRUE(f.find("time gap") != std::string::npos ||
                  f.find("reported lost samples") != std::string::npos)
          << f;
    }
    EXPECT_LE(o.worstAfterSettling, c.bound);
    EXPECT_GT(o.shortestStep, bufferSeconds * (1 - clockMaxSlew - clockMaxRateError));
    EXPECT_EQ(o.captureReanchors, c.reanchors);
    EXPECT_EQ(o.renderReanchors, c.renderReanchors);
  }
}

// A jump back in time is a real fault of the stream: it re-anchors and the alignment sees it.
TEST(DuplexClock, ABackwardJumpStillReachesTheAlignment) {
  const outcome o = run(
      400,
      [](int i, std::mt19937&) {
        const double t = 50.0 + i * bufferSeconds - (i >= 200 ? 0.050 : 0);
        return stamp{t, t};
      },
      0.0);
  ASSERT_EQ(o.faults.size(), 1u);
  EXPECT_NE(o.faults[0].find("fatal: timeline: capture device time regressed"), std::string::npos)
      << o.faults[0];
}

TEST(DuplexClock, PassesOnStampsItCannotUse) {
  duplexClock c;
  c.reset(rate);
  const sideStamp none{0, false, false};
  EXPECT_EQ(c.step(buffer, sideStamp{10.0, true}, sideStamp{10.05, true}),
            std::make_pair(10.0, 10.05));
  // A capture stamp that is not finite passes through and drops the capture line; the render
  // line carries on.
  const auto [nan, next] = c.step(buffer, sideStamp{std::nan(""), true}, sideStamp{10.06, true});
  EXPECT_TRUE(std::isnan(nan));
  EXPECT_NEAR(next, 10.06, 1e-9);
  EXPECT_EQ(c.step(buffer, sideStamp{10.5, true}, sideStamp{10.07, true}).first, 10.5);
  EXPECT_EQ(c.reanchors(0), 1u);
  EXPECT_EQ(c.reanchors(1), 0u);
  // An output-only stream has no capture side at all.
  EXPECT_EQ(c.step(buffer, none, sideStamp{10.08, true}).first, 0.0);

  duplexClock unset;  // never given a rate: nothing to count frames with
  EXPECT_EQ(unset.step(buffer, sideStamp{3.0, true}, sideStamp{3.1, true}),
            std::make_pair(3.0, 3.1));
  EXPECT_EQ(unset.step(buffer, sideStamp{3.0, true}, sideStamp{3.1, true}),
            std::make_pair(3.0, 3.1));
}

}  // namespace
}  // namespace qv::audio

namespace qv::audio {
namespace {

// The sound server's capture and playout lines: stamps with ±2 ms of jitter around a true line,
// one real step of the playout's latency, and a capture clock 0.05 % fast. The capture line must
// follow the slow clock, the playout must hold its latency to the capture line through the
// jitter, and the step must be reported (and only the step and its settling buffers).
TEST(ServerLines, HoldTheLatencyThroughJitterAndReportTheStep) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> jitter(-0.002, 0.002);
  sideLine capture;
  capture.reset(rate);
  pairedLine playout;
  constexpr int buffers = 1000;
  constexpr int stepAt = 600;
  constexpr double latency = 0.045, step = 0.017;
  const double truePeriod = bufferSeconds / 1.0005;
  int reported = 0, firstReport = -1;
  double worstCapture = 0, worstLatency = 0, prevAt = 0;
  for (int k = 0; k < buffers; ++k) {
    const double truth = 100 + k * truePeriod;
    const double lat = latency + (k >= stepAt ? step : 0);
    bool captureJumped = false, playoutJumped = false;
    const double rawAt = truth + jitter(rng);
    const double at = capture.step(buffer, rawAt, captureJumped);
    const double dac = playout.step(at, rawAt, truth + lat + jitter(rng), false, playoutJumped);
    EXPECT_FALSE(captureJumped) << k;
    if (k > 0) {
      // Never more than the alignment's tolerance from one buffer's length.
      EXPECT_NEAR(at - prevAt, bufferSeconds, alignment.TimestampTolerance) << k;
    }
    prevAt = at;
    if (playoutJumped) {
      ++reported;
      if (firstReport < 0) firstReport = k;
    }
    if (k > 200) worstCapture = std::max(worstCapture, std::fabs(at - truth));
    // Once settled after the anchor, and away from the step, the held latency stays true.
    if ((k > 300 && k < stepAt) || k > stepAt + 300) {
      worstLatency = std::max(worstLatency, std::fabs(dac - at - lat));
    }
  }
  EXPECT_GE(firstReport, stepAt);
  EXPECT_LE(firstReport, stepAt + 10);
  EXPECT_EQ(reported, pairSettleBuffers);
  EXPECT_LT(worstCapture, 0.002);
  EXPECT_LT(worstLatency, 0.0015);
}

// A loss the driver flags re-anchors the playout at once (reported), while the frames' relation
// held by the line stays put otherwise; a line that is not finite passes its stamps on.
TEST(ServerLines, FlaggedLossReanchorsAndBadStampsPassThrough) {
  pairedLine playout;
  bool jumped = false;
  for (int k = 0; k < 50; ++k) {
    const double at = k * bufferSeconds;
    EXPECT_NEAR(playout.step(at, at, at + 0.040, false, jumped), at + 0.040, 1e-9);
    EXPECT_FALSE(jumped);
  }
  const double at = 50 * bufferSeconds;
  EXPECT_NEAR(playout.step(at, at, at + 0.090, true, jumped), at + 0.090, 1e-9);
  EXPECT_TRUE(jumped);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(playout.step(at, at, nan, false, jumped)));
  sideLine side;
  side.reset(rate);
  EXPECT_TRUE(std::isnan(side.step(buffer, nan, jumped)));
  EXPECT_FALSE(jumped);
}

// The latency the alignment sees between two reported buffers never moves: whatever the
// stamps do after an anchor (jitter, figures that are still settling, one stray stamp at the
// end of the settle buffers), the held latency stays put or steps in a reported buffer, and it
// ends near the truth. A latency that drifted toward the mean unreported moved the echo by
// milliseconds right after each disturbance.
TEST(ServerLines, HeldLatencyNeverMovesUnreported) {
  constexpr int buffers = 700, stepAt = 300;
  constexpr double latency = 0.045, step = 0.017;
  struct Case {
    const char* name;
    double jitter;                        // uniform, ± seconds
    bool flagged;                         // the driver flagged the step as a loss
    std::function<double(int)> settling;  // the figures' extra error k buffers after the step
  };
  const Case cases[] = {
      {"jitter", 0.002, false, [](int) { return 0.0; }},
      {"figures still settling", 0.0005, true, [](int k) { return 0.006 * std::exp(-k / 6.0); }},
      {"a stray last settle stamp", 0.0002, true,
       [](int k) { return k == pairSettleBuffers - 1 ? 0.006 : 0.0; }},
      {"figures settling the other way", 0.001, true,
       [](int k) { return k < pairSettleBuffers + 4 ? -0.004 : 0.0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> jitter(-c.jitter, c.jitter);
    pairedLine playout;
    int reported = 0;
    double lo = 1, hi = -1;  // the latency seen since the last reported buffer
    double worstSpread = 0, worstHeld = 0;
    for (int k = 0; k < buffers; ++k) {
      const double at = 100 + k * bufferSeconds;
      const double lat = latency + (k >= stepAt ? step + c.settling(k - stepAt) : 0);
      bool jumped = false;
      const bool lost = c.flagged && k == stepAt;
      const double seen = playout.step(at, at, at + lat + jitter(rng), lost, jumped) - at;
      if (jumped) {
        ++reported;
        lo = 1;
        hi = -1;
        continue;
      }
      // At the stream's start the settle buffers follow the mean quietly (nothing to restart).
      if (k < pairSettleBuffers) continue;
      lo = std::min(lo, seen);
      hi = std::max(hi, seen);
      worstSpread = std::max(worstSpread, hi - lo);
      if (k > stepAt + 100) worstHeld = std::max(worstHeld, std::fabs(seen - latency - step));
    }
    EXPECT_LT(worstSpread, 1e-9) << "the latency moved between reported buffers";
    // Within the drift limit of the longer mean, which carries a little of the settle
    // buffers' own error (8 of its 100 buffers).
    EXPECT_LE(worstHeld, pairDriftLimit + 0.0006);
    EXPECT_GE(reported, pairSettleBuffers);
    EXPECT_LE(reported, pairSettleBuffers + 3);  // the settle buffers and a step or two
  }
}

}  // namespace
}  // namespace qv::audio
