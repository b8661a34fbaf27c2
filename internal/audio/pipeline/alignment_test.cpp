#include "internal/audio/pipeline/alignment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/audio/pipeline/alignment_packets_testing.h"

namespace qv::audio {

void PrintTo(const playSpan& s, std::ostream* os) {
  *os << "{token " << s.Token.Serial << ", " << s.From << ".." << s.To
      << (s.Sealed ? ", sealed}" : "}");
}

namespace {

const timelineFault* faultOf(const Error& err) { return As<timelineFault>(err); }

std::vector<alignedBlock> feed(timeline& tl, packetSource& src, int packets) {
  std::vector<alignedBlock> all;
  for (int i = 0; i < packets; ++i) {
    auto r = tl.Accept(src.next());
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    if (!r.has_value()) break;
    for (const alignedBlock& b : *r) all.push_back(b);
  }
  return all;
}

TEST(TimelineTest, BlocksFollowBothSignalsOnTheGrid) {
  timeline tl(pipelineConfig);
  packetSource src;
  src.capture.signal = [](double t) { return 0.5 * std::sin(2 * M_PI * 440 * t); };
  src.render.channels = 1;
  src.render.signal = [](double t) { return 0.25 * std::sin(2 * M_PI * 300 * t); };
  const std::vector<alignedBlock> blocks = feed(tl, src, 50);
  ASSERT_GE(blocks.size(), 48u);
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    SCOPED_TRACE(k);
    const alignedBlock& b = blocks[k];
    EXPECT_EQ(b.Epoch, 0u);
    EXPECT_EQ(b.Sequence, k + 1);
    EXPECT_EQ(b.Boundary, k == 0);
    EXPECT_NEAR(b.From, 0.01 * double(k), 1e-9);
    EXPECT_NEAR(b.To, 0.01 * double(k + 1), 1e-9);
    for (int i = 0; i < timelineBlock; i += 7) {
      const double t = b.From + i / 16000.0;
      // Linear interpolation of a 440 Hz tone sampled at 48 kHz stays within 0.2 %.
      EXPECT_NEAR(b.Capture[i], 0.5 * std::sin(2 * M_PI * 440 * t), 1e-3);
      EXPECT_NEAR(b.Render[i], 0.25 * std::sin(2 * M_PI * 300 * t), 1e-3);
    }
  }
}

// With a render lead, block [from, to) carries the render that sounds `lead` later; a block waits
// until that render has arrived, so the blocks keep coming only as far as the render reaches.
TEST(TimelineTest, RenderLeadCarriesTheLaterRender) {
  timelineConfig cfg = pipelineConfig;
  cfg.RenderLead = 0.03;
  struct Case {
    const char* name;
    double renderStart;  // when the render's first frame sounds, against capture's 0
    std::size_t minBlocks, maxBlocks;
  };
  const Case cases[] = {
      // Playout 30 ms ahead of capture, as a real stream's latency puts it: nothing waits.
      {"playout ahead", 0.03, 48, 50},
      // Render stamped at the capture's own times: the last 30 ms of capture wait for it.
      {"playout level", 0.0, 45, 47},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    timeline tl(cfg);
    packetSource src;
    src.capture.signal = [](double t) { return 0.5 * std::sin(2 * M_PI * 440 * t); };
    src.render.channels = 1;
    src.render.start = c.renderStart;
    src.render.signal = [](double t) { return 0.25 * std::sin(2 * M_PI * 300 * t); };
    const std::vector<alignedBlock> blocks = feed(tl, src, 50);
    EXPECT_GE(blocks.size(), c.minBlocks);
    EXPECT_LE(blocks.size(), c.maxBlocks);
    for (std::size_t k = 0; k < blocks.size(); ++k) {
      SCOPED_TRACE(k);
      const alignedBlock& b = blocks[k];
      EXPECT_EQ(b.Sequence, k + 1);
      for (int i = 0; i < timelineBlock; i += 7) {
        const double t = b.From + i / 16000.0;
        EXPECT_NEAR(b.Capture[i], 0.5 * std::sin(2 * M_PI * 440 * t), 1e-3);
        const double r = t + 0.03;
        EXPECT_NEAR(b.Render[i], r < c.renderStart ? 0.0 : 0.25 * std::sin(2 * M_PI * 300 * r),
                    1e-3);
      }
    }
  }
}

TEST(TimelineTest, FaultsAfterAGoodStart) {
  struct Case {
    std::string name;
    std::function<void(duplexPacket&, packetSource&)> spoil;
    bool fatal;
    std::string reason;
  };
  static std::vector<float> threeChannels(480 * 3, 0.0f), oddStereo(481, 0.0f);
  const std::vector<Case> cases = {
      {"capture jumps 480 frames",
       [](duplexPacket& p, packetSource&) { p.Capture.FirstSample += 480; }, false,
       "timeline: capture samples missing 480 frames at 1440"},
      {"render repeats 480 frames",
       [](duplexPacket& p, packetSource&) { p.Render.FirstSample -= 480; }, false,
       "timeline: render samples missing -480 frames at 480"},
      {"capture 10 ms late", [](duplexPacket& p, packetSource&) { p.Capture.At += 0.01; }, false,
       "timeline: capture time gap of 0.010 s before 960"},
      {"capture 10 ms early", [](duplexPacket& p, packetSource&) { p.Capture.At -= 0.01; }, true,
       "timeline: capture device time regressed 0.010 s"},
      {"render 10 ms early", [](duplexPacket& p, packetSource&) { p.Render.At -= 0.01; }, true,
       "timeline: render device time regressed 0.010 s"},
      {"capture lost samples", [](duplexPacket& p, packetSource&) { p.LostCapture = true; }, false,
       "timeline: capture callback reported lost samples"},
      {"render lost samples", [](duplexPacket& p, packetSource&) { p.LostRender = true; }, false,
       "timeline: render callback reported lost samples"},
      {"span metadata lost", [](duplexPacket& p, packetSource&) { p.LostSpans = true; }, true,
       "timeline: playback boundary metadata lost"},
      {"callback time not finite",
       [](duplexPacket& p, packetSource&) { p.CurrentTime = std::nan(""); }, true,
       "timeline: callback time is not a finite stream time"},
      {"capture rate changed", [](duplexPacket& p, packetSource&) { p.Capture.Rate = 44100; }, true,
       "timeline: capture rate changed from 48000 Hz to 44100 Hz mid-stream"},
      {"three render channels",
       [](duplexPacket& p, packetSource&) {
         p.Render.Channels = 3;
         p.Render.Samples = threeChannels;
       },
       true, "timeline: invalid render chunk"},
      {"odd stereo sample count",
       [](duplexPacket& p, packetSource&) { p.Capture.Samples = oddStereo; }, true,
       "timeline: invalid capture chunk"},
      {"capture time not finite", [](duplexPacket& p, packetSource&) { p.Capture.At = INFINITY; },
       true, "timeline: invalid capture chunk"},
      {"render rate zero", [](duplexPacket& p, packetSource&) { p.Render.Rate = 0; }, true,
       "timeline: invalid render chunk"},
      // Checked before the lost flag would matter: a lost flag wins over a bad chunk.
      {"lost capture beats a bad chunk",
       [](duplexPacket& p, packetSource&) {
         p.LostCapture = true;
         p.Capture.Rate = -1;
       },
       false, "timeline: capture callback reported lost samples"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    timeline tl(pipelineConfig);
    packetSource src;
    feed(tl, src, 2);
    duplexPacket p = src.next();
    c.spoil(p, src);
    auto r = tl.Accept(p);
    ASSERT_FALSE(r.has_value());
    const timelineFault* f = faultOf(r.error());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Fatal, c.fatal);
    EXPECT_EQ(r.error().Text(), c.reason);
  }
}

// Small timing jitter inside the tolerance (2 ms plus 3 % of the chunk) is no fault.
TEST(TimelineTest, JitterWithinToleranceIsAccepted) {
  for (double shift : {0.0022, -0.0022}) {
    SCOPED_TRACE(shift);
    timeline tl(pipelineConfig);
    packetSource src;
    feed(tl, src, 2);
    duplexPacket p = src.next();
    p.Capture.At += shift;
    auto r = tl.Accept(p);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
  }
}

TEST(TimelineTest, RateEstimateSlewsTowardAFastClockAndStaysInBounds) {
  sideClock clock("capture");
  const double nominal = 48000, truth = nominal * 1.005;
  std::vector<float> samples(480, 0.0f);
  double prevEst = nominal, prevAt = 0;
  for (uint64_t k = 0; k < 300; ++k) {
    const double at = static_cast<double>(k * 480) / truth;
    ASSERT_FALSE(clock.accept({k * 480, at, nominal, 1, samples}, pipelineConfig));
    const double allowed = 0.01 * nominal * (at - prevAt) + 1e-6;
    EXPECT_LE(std::fabs(clock.est - prevEst), allowed) << "at " << at;
    EXPECT_GE(clock.est, nominal * 0.97);
    EXPECT_LE(clock.est, nominal * 1.03);
    if (at < 0.25) {
      EXPECT_EQ(clock.est, nominal) << "no fit before a quarter window";
    }
    prevEst = clock.est;
    prevAt = at;
  }
  // 240 Hz at 480 Hz per second: reached about half a second after the fit starts.
  EXPECT_NEAR(clock.est, truth, 0.5);
}

TEST(TimelineTest, ClockFasterThanThreePercentIsFatal) {
  timeline tl(pipelineConfig);
  packetSource src;
  src.capture.trueRate = 48000 * 1.04;
  Error err;
  for (int i = 0; i < 100 && !err; ++i) {
    auto r = tl.Accept(src.next());
    if (!r.has_value()) err = r.error();
  }
  ASSERT_TRUE(err);
  const timelineFault* f = faultOf(err);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->Fatal);
  EXPECT_EQ(err.Text(), "timeline: capture rate 49920 Hz is outside 3% of 48000 Hz");
}

TEST(TimelineTest, MissingCaptureIsReportedOnceAfterTheWaitLimit) {
  timeline tl(pipelineConfig);
  packetSource src;
  feed(tl, src, 9);
  // Each packet ends with the grid waiting for the capture that completes its last block; the
  // wait that lasts starts with the last packet that still had capture.
  duplexPacket last = src.next();
  const double since = last.CurrentTime;
  ASSERT_TRUE(tl.Accept(last).has_value());
  for (int i = 0; i < 5; ++i) {
    auto r = tl.Accept(src.next(false, true));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_TRUE(r->empty());
  }
  EXPECT_FALSE(tl.CheckDeadline(since + 0.1));
  EXPECT_FALSE(tl.CheckDeadline(since + 0.25));
  Error err = tl.CheckDeadline(since + 0.2625);
  ASSERT_TRUE(err);
  ASSERT_NE(faultOf(err), nullptr);
  EXPECT_FALSE(faultOf(err)->Fatal);
  EXPECT_EQ(err.Text(), "timeline: capture data missing for 0.263 s (wait limit 250 ms)");
  EXPECT_FALSE(tl.CheckDeadline(since + 1.0));
  Error nan = tl.CheckDeadline(std::nan(""));
  ASSERT_TRUE(nan);
  EXPECT_TRUE(faultOf(nan)->Fatal);
  EXPECT_EQ(nan.Text(), "timeline: stream time is not finite");
}

TEST(TimelineTest, CaptureWithoutRenderRunsIntoTheBacklogLimit) {
  timeline tl(pipelineConfig);
  packetSource src;
  Error err;
  int packets = 0;
  while (!err && packets < 100) {
    auto r = tl.Accept(src.next(true, false));
    ++packets;
    if (!r.has_value()) {
      err = r.error();
    } else {
      EXPECT_TRUE(r->empty());
    }
  }
  ASSERT_TRUE(err);
  EXPECT_FALSE(faultOf(err)->Fatal);
  // 0.5 s of 48 kHz is 24000 frames; the 51st chunk of 480 would make 24480.
  EXPECT_EQ(packets, 51);
  EXPECT_EQ(err.Text(),
            "timeline: capture backlog of 24480 frames exceeds the 24000-frame grid limit");
}

// A playout that runs far behind its capture (a stall of the stream left the playback that much
// later for the rest of the run) sends its render well ahead of the capture it is heard in: the
// render waits for the capture, and the blocks go on aligned by time instead of the timeline
// restarting on every packet. Only a lead beyond maxRenderLead counts against the grid limit.
TEST(TimelineTest, RenderFarAheadOfItsCaptureWaitsForIt) {
  struct Case {
    const char* name;
    double lead;  // seconds the render's frames sound after the capture's of the same packet
    bool fault;
  };
  for (const Case& c : {Case{"the cushion and a stall", 0.8, false},
                        Case{"beyond the longest lead", maxRenderLead + 0.6, true}}) {
    SCOPED_TRACE(c.name);
    timeline tl(pipelineConfig);
    packetSource src;
    src.capture.signal = [](double) { return 0.1; };
    src.render.signal = [](double) { return 0.5; };
    src.render.start = c.lead;
    Error err;
    int heard = 0;  // blocks whose render is the playout's
    for (int i = 0; i < 300 && !err; ++i) {
      auto r = tl.Accept(src.next());
      if (!r.has_value()) {
        err = r.error();
        break;
      }
      for (const alignedBlock& b : *r) {
        EXPECT_FLOAT_EQ(b.Capture[0], 0.1f);
        EXPECT_FLOAT_EQ(b.Render[159], b.To <= c.lead ? 0.0f : 0.5f) << b.From;
        if (b.From >= c.lead) ++heard;
      }
    }
    if (!c.fault) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_GT(heard, 100);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_FALSE(faultOf(err)->Fatal);
    EXPECT_EQ(err.Text().rfind("timeline: render backlog of ", 0), 0u) << err.Text();
  }
}

TEST(TimelineTest, BlocksBeforeTheFirstRenderAudioCarrySilence) {
  timeline tl(pipelineConfig);
  packetSource src;
  src.capture.signal = [](double) { return 0.1; };
  src.render.signal = [](double) { return 0.5; };
  // The first render audio arrives with the second packet and sounds from 15.03 ms on, between
  // grid samples 80 and 81 of the second block.
  src.render.start = 0.01503;
  std::vector<alignedBlock> blocks;
  for (int i = 0; i < 6; ++i) {
    const bool withRender = i >= 1;
    duplexPacket p = src.next(true, withRender);
    if (!withRender) src.render.next = 0;
    auto r = tl.Accept(p);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    for (const alignedBlock& b : *r) blocks.push_back(b);
  }
  ASSERT_GE(blocks.size(), 3u);
  for (float s : blocks[0].Render) EXPECT_EQ(s, 0.0f);
  for (int i = 0; i < timelineBlock; ++i) {
    EXPECT_FLOAT_EQ(blocks[1].Render[i], i <= 80 ? 0.0f : 0.5f) << i;
    EXPECT_FLOAT_EQ(blocks[1].Capture[i], 0.1f);
  }
  for (float s : blocks[2].Render) EXPECT_FLOAT_EQ(s, 0.5f);
  EXPECT_EQ(blocks[2].Sequence, 3u);
}

TEST(TimelineTest, RestartContinuesTheSequenceWithABoundary) {
  struct Case {
    std::string name;
    int packetsBefore;      // full packets before the restart
    bool captureOnlyFirst;  // the first packet before the restart has no render
    double resumeAt;        // stream time capture resumes at
    double renderDelay;     // render resumes this much later (whole packets)
    uint64_t wantSequence;  // Sequence of the first block after the restart
    double wantFrom;
  };
  const std::vector<Case> cases = {
      // 9 blocks out, frontier 0.09 s; capture resumes at 0.13 s: 4 slots later.
      {"mid-stream", 10, false, 0.13, 0, 9 + 4 + 1, 0.13},
      // Nothing out yet, frontier 0 s; 25 ms is 2.5 slots, which rounds away from zero to 3.
      {"half a slot rounds up", 1, true, 0.025, 0, 0 + 3 + 1, 0.025},
      // Render of the new epoch starts 20 ms after capture: those two slots are skipped but
      // still counted, and the first block delivered still carries the boundary.
      {"render resumes later", 10, false, 0.13, 0.02, 9 + 4 + 2 + 1, 0.15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    timeline tl(pipelineConfig);
    packetSource before;
    for (int i = 0; i < c.packetsBefore; ++i) {
      ASSERT_TRUE(tl.Accept(before.next(true, !(c.captureOnlyFirst && i == 0))).has_value());
    }
    tl.Restart();
    EXPECT_EQ(tl.Epoch(), 1u);

    packetSource after;
    after.capture.start = c.resumeAt;
    after.render.start = c.resumeAt + c.renderDelay;
    std::vector<alignedBlock> blocks;
    const int renderless = static_cast<int>(std::lround(c.renderDelay / 0.01));
    for (int i = 0; i < renderless + 4; ++i) {
      const bool withRender = i >= renderless;
      duplexPacket p = after.next(true, withRender);
      if (!withRender) after.render.next = 0;
      auto r = tl.Accept(p);
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      blocks.insert(blocks.end(), r->begin(), r->end());
    }
    ASSERT_GE(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].Epoch, 1u);
    EXPECT_TRUE(blocks[0].Boundary);
    EXPECT_EQ(blocks[0].Sequence, c.wantSequence);
    EXPECT_NEAR(blocks[0].From, c.wantFrom, 1e-9);
    EXPECT_FALSE(blocks[1].Boundary);
    EXPECT_EQ(blocks[1].Sequence, c.wantSequence + 1);
  }
}

TEST(TimelineTest, PlaybackSpansLandInTheBlocksTheySoundIn) {
  const playToken a{1, 1, 1}, b{1, 1, 2}, c{1, 2, 3};
  struct Case {
    std::string name;
    double rate;
    int frames;
    std::vector<std::vector<playSpan>> spans;  // per packet
    // Spans wanted per block, in block order.
    std::vector<std::vector<playSpan>> want;
  };
  const std::vector<Case> cases = {
      // 16 kHz device, one block per packet, times exactly on the grid.
      {"span ending on a block edge stays in its block",
       16000,
       160,
       {{{a, 0, 160, false}}, {}, {}},
       {{{a, 0, 160, false}}, {}}},
      {"seal on a block edge belongs to the block that starts there",
       16000,
       160,
       {{}, {}, {{b, 0, 0, true}}, {}, {}},
       {{}, {}, {{b, 0, 0, true}}, {}}},
      // 48 kHz: the second half of a packet is 80 grid samples into its block; a span over a
      // whole packet covers one block.
      {"offsets scale to the grid",
       48000,
       480,
       {{{a, 0, 240, false}, {b, 240, 480, true}}, {{c, 0, 480, false}}, {}},
       {{{a, 0, 80, false}, {b, 80, 160, true}}, {{c, 0, 160, false}}}},
      // 32 kHz: device frame 1 is half a grid sample in, which rounds away from zero to 1.
      {"half a grid sample rounds up", 32000, 320, {{{b, 1, 1, true}}, {}}, {{{b, 1, 1, true}}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    timeline tl(pipelineConfig);
    packetSource src;
    src.frames = k.frames;
    for (packetSource::side* s : {&src.capture, &src.render}) {
      s->rate = s->trueRate = k.rate;
      s->channels = 1;
    }
    std::vector<std::vector<playSpan>> got;
    for (const auto& spans : k.spans) {
      auto r = tl.Accept(src.next(true, true, spans));
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      for (const alignedBlock& blk : *r) got.emplace_back(blk.Spans.begin(), blk.Spans.end());
    }
    ASSERT_GE(got.size(), k.want.size());
    for (std::size_t i = 0; i < k.want.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i], k.want[i]);
    }
  }
}

}  // namespace
}  // namespace qv::audio
