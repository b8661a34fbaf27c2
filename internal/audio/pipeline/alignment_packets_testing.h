#pragma once
// Test-only: synthetic duplex packets from two devices sharing one stream clock, for the
// timeline and pipeline tests.

#include <deque>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "internal/audio/pipeline/alignment.h"
#include "internal/audio/pipeline/packet.h"

namespace qv::audio {

inline const timelineConfig pipelineConfig{1.0, 0.002, 0.25, 0.03, 0.01};

// Builds duplex packets from two synthetic devices sharing one stream clock. Each side's frame
// n sounds at start + n / trueRate and carries signal(that time). Packets own their samples
// until the source is destroyed.
class packetSource {
 public:
  struct side {
    double rate = 48000;      // nominal rate the chunks report
    double trueRate = 48000;  // rate the frames really come at
    int channels = 2;
    double start = 0;  // stream time of frame 0
    uint64_t next = 0;
    std::function<double(double)> signal = [](double) { return 0.0; };
  };

  side capture, render;
  int frames = 480;  // frames per callback
  uint64_t sequence = 0;
  uint64_t generation = 1;

  // The next packet; `withCapture` / `withRender` leave a side empty (its frames are skipped
  // nonetheless, as a silent device would).
  duplexPacket next(bool withCapture = true, bool withRender = true,
                    std::vector<playSpan> spans = {}) {
    duplexPacket p;
    p.Spans = spanStore_.emplace_back(std::move(spans));
    p.Generation = generation;
    p.CallbackSequence = ++sequence;
    if (withCapture) p.Capture = chunk(capture);
    if (withRender) p.Render = chunk(render);
    capture.next += static_cast<uint64_t>(frames);
    render.next += static_cast<uint64_t>(frames);
    p.CurrentTime = capture.start + static_cast<double>(capture.next) / capture.trueRate;
    return p;
  }

  double timeOf(const side& s, uint64_t frame) const {
    return s.start + static_cast<double>(frame) / s.trueRate;
  }

 private:
  timedChunk chunk(const side& s) {
    std::vector<float>& buf = store_.emplace_back();
    for (int i = 0; i < frames; ++i) {
      const float v = static_cast<float>(s.signal(timeOf(s, s.next + static_cast<uint64_t>(i))));
      for (int c = 0; c < s.channels; ++c) buf.push_back(v);
    }
    return {s.next, timeOf(s, s.next), s.rate, s.channels, std::span<const float>(buf)};
  }

  std::deque<std::vector<float>> store_;
  std::deque<std::vector<playSpan>> spanStore_;
};

}  // namespace qv::audio
