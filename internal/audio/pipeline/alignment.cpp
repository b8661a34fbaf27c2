// The timeline: chunk validation, the 16 kHz grid walk, block emission with playback spans,
// trimming, deadlines and restarts.

#include "internal/audio/pipeline/alignment.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace qv::audio {
namespace {

// One grid sample in seconds: 1 / 16000 = 62.5 µs.
constexpr double gridStep = 1.0 / timelineRate;
// Span times come from two different anchors of the render clock, so a boundary that lies exactly
// on a block edge can land a few ulps either side of it; within this margin it counts as on it.
constexpr double edgeMargin = 1e-9;

// The format attribute lets the compiler check the arguments against the format string.
Error fault(bool fatal, const char* format, ...) __attribute__((format(printf, 2, 3)));

Error fault(bool fatal, const char* format, ...) {
  // Longer reasons are cut off by vsnprintf to fit the 256 bytes.
  char reason[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(reason, sizeof reason, format, args);
  va_end(args);
  return MakeError<timelineFault>(fatal, reason);
}

// Rounds halves away from zero (2.5 -> 3, -2.5 -> -3).
int64_t roundHalfAway(double x) { return static_cast<int64_t>(std::round(x)); }

}  // namespace

timeline::timeline(const timelineConfig& cfg) : cfg_(cfg) {}

// The lost flag is checked before anything else, so it wins over a malformed chunk. An empty chunk
// skips every check. The continuity and timing checks run only once the side has data to compare
// with.
Error timeline::validate(const timedChunk& chunk, bool lost, const sideClock& clock) const {
  const char* name = clock.name.c_str();
  if (lost) return fault(false, "timeline: %s callback reported lost samples", name);
  if (chunk.Samples.empty()) return nullptr;
  if (!(chunk.Rate > 0) || !std::isfinite(chunk.Rate) || !std::isfinite(chunk.At) ||
      (chunk.Channels != 1 && chunk.Channels != 2) ||
      chunk.Samples.size() % static_cast<std::size_t>(chunk.Channels) != 0) {
    return fault(true, "timeline: invalid %s chunk", name);
  }
  if (!clock.hasData) return nullptr;
  if (chunk.Rate != clock.nominal) {
    return fault(true, "timeline: %s rate changed from %.0f Hz to %.0f Hz mid-stream", name,
                 clock.nominal, chunk.Rate);
  }
  const uint64_t expected = clock.anchorSample + clock.lastFrames;
  if (chunk.FirstSample != expected) {
    // The unsigned difference is cast to signed, so a repeat reads as negative. For example, 480
    // frames back gives -480.
    const int64_t diff = static_cast<int64_t>(chunk.FirstSample - expected);
    return fault(false, "timeline: %s samples missing %" PRId64 " frames at %" PRIu64, name, diff,
                 chunk.FirstSample);
  }
  const double last = static_cast<double>(clock.lastFrames) / clock.nominal;
  const double dt = chunk.At - (clock.anchorTime + last);
  // The tolerance grows with the previous chunk's length. For 480 frames at 48 kHz: 0.002 + 0.03 ×
  // 0.01 = 0.0023 s. Arriving earlier than that is fatal; arriving later is recoverable.
  const double tolerance = cfg_.TimestampTolerance + cfg_.MaxRateDeviation * last;
  if (dt < -tolerance) return fault(true, "timeline: %s device time regressed %.3f s", name, -dt);
  if (dt > tolerance) {
    return fault(false, "timeline: %s time gap of %.3f s before %" PRIu64, name, dt,
                 chunk.FirstSample);
  }
  return nullptr;
}

Error timeline::checkBacklog(const timedChunk& chunk, const sideClock& clock) const {
  // With WaitLimit 0.25 s at 48 kHz, the limit is floor(0.5 × 48000) = 24000 frames.
  const auto limit = static_cast<int64_t>(std::floor((cfg_.WaitLimit + 0.25) * chunk.Rate));
  auto backlog = static_cast<int64_t>(
      clock.mono.size() + chunk.Samples.size() / static_cast<std::size_t>(chunk.Channels));
  // The address comparison tells which side is being checked.
  if (&clock == &render_ && capture_.hasData && render_.hasData) {
    // Render past the newest capture is the playout's lead over it (the cushion, and whatever a
    // stall of the stream added to it for the rest of the run): it waits for capture still to
    // come, not for the grid, and counts only as far as it exceeds maxRenderLead.
    const double frontier =
        capture_.anchorTime + static_cast<double>(capture_.lastFrames) / capture_.nominal;
    // The render frames up to the capture frontier, clamped to 0..backlog, count in full.
    const int64_t passed =
        std::clamp<int64_t>(static_cast<int64_t>(std::floor(render_.positionAt(frontier))) -
                                static_cast<int64_t>(render_.monoStart),
                            0, backlog);
    // 2 s at 48 kHz allows a lead of 96000 frames.
    const auto allowed = static_cast<int64_t>(std::floor(maxRenderLead * chunk.Rate));
    backlog = passed + std::max<int64_t>(0, backlog - passed - allowed);
  }
  if (backlog > limit) {
    return fault(false,
                 "timeline: %s backlog of %" PRId64 " frames exceeds the %" PRId64
                 "-frame grid limit",
                 clock.name.c_str(), backlog, limit);
  }
  return nullptr;
}

// Both sides are validated before either clock takes its chunk. Capture is accepted before the
// grid starts, so the epoch begins at this epoch's first capture chunk.
Result<std::span<const alignedBlock>> timeline::Accept(const duplexPacket& packet) {
  if (!std::isfinite(packet.CurrentTime)) {
    return fault(true, "timeline: callback time is not a finite stream time");
  }
  if (packet.LostSpans) return fault(true, "timeline: playback boundary metadata lost");
  if (Error err = validate(packet.Capture, packet.LostCapture, capture_)) return err;
  if (Error err = validate(packet.Render, packet.LostRender, render_)) return err;

  if (!packet.Capture.Samples.empty()) {
    if (Error err = checkBacklog(packet.Capture, capture_)) return err;
    if (Error err = capture_.accept(packet.Capture, cfg_)) return err;
  }
  if (!gridActive_ && capture_.hasData) {
    gridActive_ = true;
    epochStart_ = capture_.anchorTime;
    gridNext_ = 0;
    // The slots between the restart frontier and the new epoch start are added, rounded half away
    // from zero. For example, a frontier of 0.09 s and a start of 0.13 s add 4. The slots are
    // added only when the new start is not earlier than the frontier.
    if (hadFrontier_ && epochStart_ >= frontierAtRestart_) {
      // Keep counting 10 ms slots across the restart so that gaps in Sequence show lost audio.
      sequence_ += static_cast<uint64_t>(roundHalfAway((epochStart_ - frontierAtRestart_) / 0.01));
    }
    hadFrontier_ = false;
  }
  if (!packet.Render.Samples.empty()) {
    if (Error err = checkBacklog(packet.Render, render_)) return err;
    if (Error err = render_.accept(packet.Render, cfg_)) return err;
    // This time is set once per timeline; Restart leaves it alone.
    if (!sessionRenderSeen_) {
      sessionRenderSeen_ = true;
      sessionRenderAt_ = packet.Render.At;
    }
    // Span offsets are relative to the chunk; adding FirstSample makes them absolute render frame
    // numbers.
    const auto base = static_cast<int64_t>(packet.Render.FirstSample);
    for (const playSpan& s : packet.Spans) {
      spans_.push_back({s.Token, base + s.From, base + s.To, s.Sealed});
    }
  }
  // Trimming comes after consumption so that the samples the emitted blocks used can be dropped.
  // The returned span points into blocks_, which the next call overwrites.
  consume(packet.CurrentTime);
  trim();
  return std::span<const alignedBlock>(blocks_);
}

// A repeated wait on the same side keeps its original start time, so the deadline keeps running. A
// wait on the other side starts a new one.
void timeline::waitFor(const sideClock& side, double now) {
  if (wait_.active && wait_.side == &side) return;
  wait_ = {true, &side, now, false};
}

// Each block covers grid samples n..n+159. A block needs capture through its last sample and,
// unless it lies entirely before the first render this timeline ever saw, render through last +
// RenderLead. A block that cannot be filled leaves a wait and stops the loop. Each block that is
// emitted or skipped advances gridNext_ and clears the wait.
void timeline::consume(double now) {
  blocks_.clear();
  spanScratch_.clear();
  blockSpans_.clear();
  if (!gridActive_) {
    if (render_.hasData && !capture_.hasData) waitFor(capture_, now);
    return;
  }
  for (;;) {
    const uint64_t n = gridNext_;
    const double from = epochStart_ + static_cast<double>(n) / timelineRate;
    const double to = epochStart_ + static_cast<double>(n + timelineBlock) / timelineRate;
    const double last = to - gridStep;
    if (!capture_.canFill(last)) {
      waitFor(capture_, now);
      break;
    }
    const double lead = cfg_.RenderLead;
    // The whole block, shifted by the lead, ends before any render sounded, so it is emitted with
    // zero render and without waiting.
    const bool silent = sessionRenderSeen_ && to + lead <= sessionRenderAt_;
    if (silent) {
      emit(from, to);
    } else if (!render_.hasData) {
      waitFor(render_, now);
      break;
    } else if (from + lead >= render_.firstAt ||
               (sessionRenderSeen_ && from + lead < sessionRenderAt_ &&
                render_.firstAt <= sessionRenderAt_ + 1e-12)) {
      if (!render_.canFill(last + lead)) {
        waitFor(render_, now);
        break;
      }
      emit(from, to);
    } else {
      // Before this epoch's first render audio but after the first render audio the timeline
      // ever saw: the render side of this block is gone, so the slot is skipped.
      ++sequence_;
    }
    gridNext_ = n + timelineBlock;
    wait_ = {};
  }
  // The scratch list is complete only now; point each block at its slice.
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    const auto [offset, count] = blockSpans_[i];
    blocks_[i].Spans = std::span<const playSpan>(spanScratch_).subspan(offset, count);
  }
}

void timeline::emit(double from, double to) {
  alignedBlock& b = blocks_.emplace_back();
  b.Epoch = epoch_;
  // Sequence is counted before the increment, so the first block ever has Sequence 1.
  b.Sequence = sequence_ + 1;
  b.From = from;
  b.To = to;
  for (int i = 0; i < timelineBlock; ++i) {
    const double t = from + static_cast<double>(i) / timelineRate;
    b.Capture[i] = capture_.sampleAt(t);
    const double r = t + cfg_.RenderLead;
    // Render from before the session's first render chunk is zero instead of the edge sample.
    b.Render[i] = r < sessionRenderAt_ ? 0.0f : render_.sampleAt(r);
  }
  // Only the first block emitted in an epoch carries the boundary.
  b.Boundary = pendingBoundary_;
  pendingBoundary_ = false;
  ++sequence_;

  const std::size_t offset = spanScratch_.size();
  if (render_.hasData && !spans_.empty()) {
    keptSpans_.clear();
    for (const frameSpan& s : spans_) {
      const double tf = render_.timeAt(s.From);
      const double tt = render_.timeAt(s.To);
      // A span that ended before this block is dropped. One that starts at or after the block end,
      // within the margin, stays pending. Everything else is clipped to offsets 0..160 and kept
      // only if it runs on past this block.
      if (tt < from - edgeMargin) continue;
      if (to <= tf + edgeMargin) {
        keptSpans_.push_back(s);
        continue;
      }
      // For example, at 48 kHz device frame 240 of a packet at 0 s is 0.005 s, which maps to grid
      // offset 80. At 32 kHz frame 1 is half a grid sample, which rounds to 1.
      auto offsetOf = [&](double t) {
        return static_cast<int>(
            std::clamp<int64_t>(roundHalfAway((t - from) * timelineRate), 0, timelineBlock));
      };
      spanScratch_.push_back({s.Token, offsetOf(tf), offsetOf(tt), s.Sealed});
      if (to < tt - edgeMargin) keptSpans_.push_back(s);
    }
    spans_.swap(keptSpans_);
  }
  blockSpans_.emplace_back(offset, spanScratch_.size() - offset);
}

void timeline::trim() {
  if (!gridActive_) return;
  const double next = epochStart_ + static_cast<double>(gridNext_) / timelineRate;
  // The margin is in device frames. At 48 kHz: 48000 × 0.002 + 0.03 × 8192 ≈ 342 frames before the
  // next block's start are kept.
  const double margin =
      capture_.est * cfg_.TimestampTolerance + cfg_.MaxRateDeviation * maxCallbackFrames;
  for (sideClock* side : {&capture_, &render_}) {
    if (!side->hasData) continue;
    side->trimTo(static_cast<int64_t>(std::floor(side->positionAt(next) - margin)));
  }
}

Error timeline::CheckDeadline(double now) {
  // A non-finite time is fatal even when no wait is pending.
  if (!std::isfinite(now)) return fault(true, "timeline: stream time is not finite");
  // A wait is reported only once, and only when it has lasted strictly longer than WaitLimit.
  // Exactly 0.25 s does not count.
  if (!wait_.active || wait_.reported || !(now - wait_.since > cfg_.WaitLimit)) return nullptr;
  wait_.reported = true;
  return fault(false, "timeline: %s data missing for %.3f s (wait limit %.0f ms)",
               wait_.side->name.c_str(), now - wait_.since, cfg_.WaitLimit * 1000);
}

void timeline::Restart() {
  // The frontier is the start time of the next slot not yet emitted. Accept uses it to move the
  // sequence forward when the new epoch's grid starts.
  hadFrontier_ = gridActive_;
  frontierAtRestart_ =
      gridActive_ ? epochStart_ + static_cast<double>(gridNext_) / timelineRate : 0;
  ++epoch_;
  gridActive_ = false;
  gridNext_ = 0;
  pendingBoundary_ = true;
  wait_ = {};
  capture_.reset();
  render_.reset();
  spans_.clear();
  keptSpans_.clear();
  spanScratch_.clear();
  blockSpans_.clear();
  blocks_.clear();
}

}  // namespace qv::audio
