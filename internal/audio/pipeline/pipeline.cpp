// The duplex pipeline: alignment, echo processing, rebuilds, the echo status and diagnostics.

#include "internal/audio/pipeline/pipeline.h"

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace qv::audio {
namespace {

// Rate window 1 s, timestamp tolerance 2 ms, wait limit 250 ms, 3 % rate deviation, the
// estimate moving at most 1 % of nominal per second, and the render 30 ms ahead of the capture.
// The lead gives the canceller the causal echo path it models: with render and echo lined up to
// the sample it removes about 13 dB of speech, from a lead of 12 ms on 40 dB and more, and 30 ms
// leaves room for stamps that are off by a few milliseconds either way. A playout that runs
// ahead of capture by the stream's own latency means the render is normally already there.
const timelineConfig alignmentConfig{1.0, 0.002, 0.25, 0.03, 0.01, 0.03};

// Scales seconds by 1e9 and rounds to the nearest integer before building the Duration, so
// 0.0100000004 s becomes 10000000 and float noise in stream times does not accumulate as
// truncation.
Duration durationOf(double s) { return Duration(std::llround(s * 1e9)); }

// Sums squares in double so long blocks keep precision; samples 0.5 and -0.5 give 0.5, and an
// empty span gives 0.
double energy(std::span<const float> v) {
  double sum = 0;
  for (float s : v) sum += static_cast<double>(s) * s;
  return sum;
}

}  // namespace

// The status starts at Version 1 and Enabled; when the factory fails, the bypass processor takes
// over with the factory's error as the notice, so `proc_` is never empty once construction
// finishes.
duplexPipeline::duplexPipeline(uint64_t generation, Time base, echo::processorFactory factory,
                               double streamBase)
    : generation_(generation),
      base_(base),
      streamBase_(streamBase),
      tl_(alignmentConfig),
      factory_(std::move(factory)) {
  status_.Generation = generation_;
  status_.Version = 1;
  status_.Enabled = true;
  auto p = factory_();
  if (p.has_value()) {
    proc_ = std::move(p).value();
  } else {
    const std::string reason = p.error().Text();
    proc_ = echo::NewBypassProcessor(reason);
    status_.Enabled = false;
    status_.Notice = reason;
  }
}

std::unique_ptr<duplexPipeline> newPipeline(uint64_t generation, Time base,
                                            echo::processorFactory factory, double streamBase) {
  return std::make_unique<duplexPipeline>(generation, base, std::move(factory), streamBase);
}

Result<std::vector<Frame>> duplexPipeline::Accept(const duplexPacket& packet) {
  std::lock_guard lock(mu);
  if (closed_) return Error(ErrPipelineClosed);
  // A packet from another generation is refused before the timeline sees it, so alignment state
  // stays untouched.
  if (packet.Generation != generation_) {
    char text[128];
    std::snprintf(text, sizeof text,
                  "pipeline: packet generation %" PRIu64
                  " does not match session generation %" PRIu64,
                  packet.Generation, generation_);
    return New(text);
  }
  auto blocks = tl_.Accept(packet);
  if (!blocks.has_value()) {
    const timelineFault* f = As<timelineFault>(blocks.error());
    // A recoverable fault rebuilds and yields no frames and no error; fatal faults and errors that
    // are not timeline faults go back unchanged.
    if (f != nullptr && !f->Fatal) {
      rebuildLocked(f->Reason);
      return std::vector<Frame>();
    }
    return blocks.error();
  }

  std::vector<Frame> frames;
  frames.reserve(blocks->size());
  for (const alignedBlock& b : *blocks) {
    auto out = proc_->Process(b.Render, b.Capture);
    if (!out.has_value()) {
      // The bypass processor replaces the failed one and the same block is processed again, so the
      // block still yields a frame; if the bypass also fails, frames already built from this
      // packet are not returned.
      disableLocked("echo processing failed: " + out.error().Text());
      out = proc_->Process(b.Render, b.Capture);
      if (!out.has_value()) {
        return WrapText("pipeline: bypass processor failed: " + out.error().Text(), out.error());
      }
    }
    Frame& f = frames.emplace_back();
    f.PCM.Rate = timelineRate;
    f.PCM.Samples.assign(out->begin(), out->end());
    // Recorded before `Recovering` is cleared, so the diagnostic of the first block after a
    // rebuild still shows Recovering.
    recordLocked(b, f.PCM.Samples);
    if (status_.Recovering) {
      status_.Recovering = false;
      status_.Notice.clear();
      ++status_.Version;
    }
    f.Sequence = b.Sequence;
    f.Epoch = b.Epoch;
    f.Generation = generation_;
    f.SegmentID = 1;
    // Maps stream seconds onto wall time: with streamBase 2.0 and From 2.5 the frame starts 500 ms
    // after `base_`; 160 samples at 16 kHz end it 10 ms later.
    f.StartedAt = base_ + durationOf(b.From - streamBase_);
    f.EndedAt = f.StartedAt + durationOf(static_cast<double>(f.PCM.Samples.size()) / timelineRate);
    // Only the first frame after a rebuild or a delivery loss is incomplete, because the flag is
    // consumed here.
    f.Complete = !pendingIncomplete_;
    pendingIncomplete_ = false;
  }
  return frames;
}

void duplexPipeline::recordLocked(const alignedBlock& b, std::span<const float> out) {
  Diagnostic& d = diag_.push();
  d.Generation = generation_;
  d.Epoch = b.Epoch;
  d.Sequence = b.Sequence;
  d.From = b.From;
  d.To = b.To;
  d.Count = timelineBlock;
  d.RenderEnergy = energy(b.Render);
  d.CaptureEnergy = energy(b.Capture);
  d.ResidualEnergy = energy(out);
  // A block with too many spans keeps its energies but no spans, with Valid false and the count in
  // Reason.
  if (b.Spans.size() > static_cast<std::size_t>(maxDiagnosticSpans)) {
    char reason[96];
    std::snprintf(reason, sizeof reason,
                  "block has %zu playback boundaries; diagnostics hold at most %d", b.Spans.size(),
                  maxDiagnosticSpans);
    d.Valid = false;
    d.SpanCount = 0;
    d.Reason = reason;
  } else {
    std::copy(b.Spans.begin(), b.Spans.end(), d.Spans.begin());
    d.SpanCount = static_cast<int>(b.Spans.size());
    d.Valid = true;
    d.Reason.clear();
  }
  d.Status = status_;
  // `status_.Epoch` is not kept current, so the timeline's epoch is read at record time.
  d.Status.Epoch = tl_.Epoch();
}

std::string duplexPipeline::closeProcessorLocked(const std::string& reason) {
  // A close error is appended to the reason, so the notice shown carries both causes.
  if (Error err = proc_->Close()) {
    return reason + "; closing the replaced processor failed: " + err.Text();
  }
  return reason;
}

// The old processor is closed before the timeline restarts and the factory runs; Version grows
// once whether the new processor comes up or the bypass takes over, and Recovering is set only
// when it comes up.
void duplexPipeline::rebuildLocked(const std::string& cause) {
  const std::string notice = closeProcessorLocked(cause);
  tl_.Restart();
  auto p = factory_();
  pendingIncomplete_ = true;
  ++status_.Version;
  if (!p.has_value()) {
    const std::string reason = p.error().Text();
    proc_ = echo::NewBypassProcessor(reason);
    status_.Enabled = false;
    status_.Recovering = false;
    status_.Notice = reason;
    return;
  }
  proc_ = std::move(p).value();
  status_.Enabled = true;
  status_.Recovering = true;
  status_.Notice = notice;
}

// The bypass stays in place until the next rebuild asks the factory again.
void duplexPipeline::disableLocked(const std::string& reason) {
  const std::string notice = closeProcessorLocked(reason);
  proc_ = echo::NewBypassProcessor(notice);
  ++status_.Version;
  status_.Enabled = false;
  status_.Recovering = false;
  status_.Notice = notice;
}

Error duplexPipeline::CheckDeadline(double streamTime) {
  std::lock_guard lock(mu);
  // After Close there is nothing to check, so no error is returned.
  if (closed_) return nullptr;
  Error err = tl_.CheckDeadline(streamTime);
  const timelineFault* f = As<timelineFault>(err);
  if (f != nullptr && !f->Fatal) {
    rebuildLocked(f->Reason);
    return nullptr;
  }
  return err;
}

void duplexPipeline::MarkDeliveryLoss() {
  std::lock_guard lock(mu);
  if (closed_) return;
  pendingIncomplete_ = true;
}

audio::EchoStatus duplexPipeline::EchoStatus() const {
  std::lock_guard lock(mu);
  audio::EchoStatus s = status_;
  s.Epoch = tl_.Epoch();
  return s;
}

std::pair<int, uint64_t> duplexPipeline::ReadDiagnostics(std::span<Diagnostic> dst) {
  std::lock_guard lock(mu);
  return diag_.read(dst);
}

// Only the first call closes the processor; afterwards Accept returns ErrPipelineClosed and
// CheckDeadline and MarkDeliveryLoss do nothing.
Error duplexPipeline::Close() {
  std::lock_guard lock(mu);
  if (closed_) return nullptr;
  closed_ = true;
  return proc_->Close();
}

}  // namespace qv::audio
