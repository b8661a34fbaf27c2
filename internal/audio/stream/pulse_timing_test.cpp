#include "internal/audio/stream/pulse_timing.h"

#include <gtest/gtest.h>
#include <portaudio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/audio/stream/stream_clock.h"
#include "internal/testing/source_paths.h"

namespace qv::audio {
namespace {

constexpr double traceRate = 48000;
constexpr uint32_t bufferFrames = 480;
constexpr double playBytesPerSecond = traceRate * 2 * sizeof(float);  // stereo float
constexpr double recBytesPerSecond = traceRate * sizeof(float);       // mono float

TEST(ServerTiming, PlacesBytesFromTheLatestReplyOfThisRun) {
  // A run whose audio starts at playback byte 3840 (what an earlier run left written).
  serverTiming t;
  t.reset(playBytesPerSecond, 3840);
  EXPECT_FALSE(t.ready());
  EXPECT_TRUE(std::isnan(t.timeOf(0)));

  // Replies that place no byte of this run's audio say nothing about it, however they look:
  // the stream still corked (usable, the read index standing at the start), or the sink not
  // yet playing.
  t.update({10.0, 3840, 0.280, true});
  t.update({10.5, 5760, 0.250, false});
  EXPECT_FALSE(t.ready());
  t.update({10.6, 9600, 0.002, true});
  ASSERT_TRUE(t.ready());
  // The byte the sink read at 10.6 s sounds 2 ms later; 0.1 s of audio after it, 0.1 s later.
  EXPECT_DOUBLE_EQ(t.timeOf(9600), 10.602);
  EXPECT_NEAR(t.timeOf(9600 + 38400), 10.702, 1e-12);
  EXPECT_NEAR(t.timeOf(0), 10.577, 1e-12);

  // Unusable replies leave the last usable one standing.
  t.update({11.0, 19200, 0, false});
  t.update({11.0, 19200, std::nan(""), true});
  EXPECT_DOUBLE_EQ(t.timeOf(9600), 10.602);

  t.reset(recBytesPerSecond, 0);
  EXPECT_FALSE(t.ready()) << "a reset forgets the replies";
  // Record: a reply from before any audio reached the stream places nothing.
  t.update({19.0, 0, 0.045, true});
  EXPECT_FALSE(t.ready());
  t.update({20.0, 19200, -0.0005, true});
  // The byte queued last at 20 s was captured half a millisecond before; the oldest unread
  // byte, 100 ms of audio behind it, 100 ms before that.
  EXPECT_NEAR(t.timeOf(0), 20.0 - 0.0005 - 0.1, 1e-12);
}

// A recorded stream run as the backend's event thread saw it: the timing replies, the record
// read index at each capture stamp and the playback write index at each buffer, with the stamps
// libpulse's interpolated latency gave at the same moments. Format in the file's own header.
struct traceLine {
  char kind = 0;
  double at = 0;  // P/C: the reply's time; S/B: the interpolated stamp; seconds
  int64_t index = 0;
  double offset = 0;
  bool usable = false;
  int64_t frames = 0;   // S: frames gathered before the read index
  uint32_t status = 0;  // B: flags the server raised for the buffer
};

std::vector<traceLine> readTrace(const std::string& name) {
  std::ifstream in(qv::testing::SourceDir() + "/internal/audio/stream/testdata/" + name);
  std::vector<traceLine> lines;
  std::string text;
  while (std::getline(in, text)) {
    if (text.empty() || text[0] == '#') continue;
    std::istringstream f(text);
    traceLine l;
    f >> l.kind;
    double us = 0, offsetUs = 0;
    int usable = 0;
    switch (l.kind) {
      case 'P':
      case 'C':
        f >> us >> l.index >> offsetUs >> usable;
        l.offset = offsetUs / 1e6;
        l.usable = usable != 0;
        break;
      case 'S':
        f >> l.index >> l.frames >> us;
        break;
      case 'B':
        f >> l.index >> us >> l.status;
        break;
      default:
        ADD_FAILURE() << "unknown trace line: " << text;
        return {};
    }
    if (!f) {
      ADD_FAILURE() << "bad trace line: " << text;
      return {};
    }
    l.at = us / 1e6;
    lines.push_back(l);
  }
  return lines;
}

// What the backend's lines made of one run's stamps.
struct lineOutcome {
  int dropped = 0;  // buffers before the replies placed both streams' audio
  int buffers = 0;
  int reported = 0;                // buffers flagged to the alignment (each one restarts it)
  double heldLo = 1, heldHi = -1;  // the playout latency the alignment saw, after the start
  std::vector<double> measured;    // the stamps' own playout latency per buffer
};

// The backend's stepping of one buffer: the capture line, then the playout held against it.
struct backendLines {
  sideLine capture;
  pairedLine playout;
  lineOutcome out;

  backendLines() {
    capture.reset(traceRate);
    playout.reset();
  }
  void step(double rawAdc, double rawDac, uint32_t status) {
    bool jumped = false;
    const double adc = capture.step(bufferFrames, rawAdc, jumped);
    if (jumped) status |= paInputOverflow;
    const bool lost = (status & (paOutputUnderflow | paOutputOverflow | paInputOverflow)) != 0;
    const double dac = playout.step(adc, rawAdc, rawDac, lost, jumped);
    if (jumped) status |= paOutputUnderflow;
    ++out.buffers;
    out.measured.push_back(rawDac - rawAdc);
    if ((status & (paOutputUnderflow | paInputOverflow)) != 0) {
      ++out.reported;
    } else if (out.buffers > pairSettleBuffers) {
      out.heldLo = std::min(out.heldLo, dac - adc);
      out.heldHi = std::max(out.heldHi, dac - adc);
    }
  }
};

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Replays a trace twice: with the stamps from the server's replies and with libpulse's
// interpolated ones. As the backend does, the replies' stamps start only once both streams'
// replies place this run's audio; the buffers before are dropped.
void replay(const std::vector<traceLine>& trace, lineOutcome& fromReplies,
            lineOutcome& interpolated) {
  serverTiming play, rec;
  play.reset(playBytesPerSecond, 0);
  rec.reset(recBytesPerSecond, 0);
  backendLines viaReplies, viaInterpolation;
  double adc = 0, oldAdc = 0;
  bool gated = true;
  for (const traceLine& l : trace) {
    switch (l.kind) {
      case 'P':
      case 'C':
        (l.kind == 'P' ? play : rec).update({l.at, l.index, l.offset, l.usable});
        break;
      case 'S':
        // One capture callback: the gate is looked at as it starts.
        gated = !play.ready() || !rec.ready();
        adc = rec.timeOf(l.index) - static_cast<double>(l.frames) / traceRate;
        oldAdc = l.at;
        break;
      case 'B':
        if (gated) {
          ++viaReplies.out.dropped;
        } else {
          viaReplies.step(adc, play.timeOf(l.index), l.status);
        }
        viaInterpolation.step(oldAdc, l.at, l.status);
        adc += bufferFrames / traceRate;
        oldAdc += bufferFrames / traceRate;
        break;
    }
  }
  fromReplies = viaReplies.out;
  interpolated = viaInterpolation.out;
}

// Recorded runs of the paced duplex stream on the test sound server. The playout-to-capture
// latency of such a stream is fixed in frames, and nothing in these runs disturbed it (the
// server flagged nothing): every buffer the lines report to the alignment restarts it for
// nothing. Stamped from the server's replies, the lines report none and hold the latency the
// stamps measure; libpulse's interpolated figures, from the same moments, wander far enough to
// make them report.
TEST(ServerTiming, RecordedRunsStampedFromRepliesHoldTheirLatency) {
  struct Case {
    const char* name;
    const char* file;
    int interpolatedReportsAtLeast;
    int droppedAtMost;  // buffers libpulse's own replies left unplaced at the start
  };
  const Case cases[] = {
      // The null sink was still starting (280 ms of sink latency, falling): the interpolated
      // figures start hundreds of milliseconds off.
      {"sink starting", "pulse_timing_sink_start.trace", 1, 5},
      // A steady start; between replies the interpolated latency creeps 11 ms in 4 s, past the
      // playout line's step limit.
      {"creeping figures", "pulse_timing_creep.trace", pairSettleBuffers, 0},
      // The sink was starting (685 ms); the record stream's last reply before its first audio
      // had placed no byte of it, and libpulse's next came 0.64 s later, 4.9 ms away. Stamped
      // from the early reply the lines reported a step. (Recorded before the backend asked for
      // figures at the first audio: here the buffers until that next reply go unplaced.)
      {"record reply before its audio", "pulse_timing_record_early.trace", 0, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<traceLine> trace = readTrace(c.file);
    ASSERT_GT(trace.size(), 400u) << "trace missing or short";
    lineOutcome replies, interpolated;
    replay(trace, replies, interpolated);
    ASSERT_GT(replies.buffers, 150);
    EXPECT_LE(replies.dropped, c.droppedAtMost);

    EXPECT_EQ(replies.reported, 0) << "the lines restarted the alignment on an undisturbed run";
    // Held, not followed: one latency from the settle buffers on, the measured one.
    EXPECT_LT(replies.heldHi - replies.heldLo, 1e-9);
    EXPECT_NEAR(replies.heldLo, median(replies.measured), pairDriftLimit);
    const auto [lo, hi] =
        std::minmax_element(replies.measured.begin() + pairSettleBuffers, replies.measured.end());
    EXPECT_LT(*hi - *lo, 0.002) << "the replies' stamps moved more than a render block";

    EXPECT_GE(interpolated.reported, c.interpolatedReportsAtLeast);
  }
}

}  // namespace
}  // namespace qv::audio
