#include "internal/audio/stream/stream_clock.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace qv::audio {

void duplexClock::reset(double rate) {
  *this = duplexClock{};
  nominal_ = rate > 0 ? 1 / rate : 0;
  period_ = nominal_;
}

uint64_t duplexClock::reanchors(int side) const {
  const line& l = lines_[side == 0 ? 0 : 1];
  return l.anchors > 0 ? l.anchors - 1 : 0;
}

bool duplexClock::advance(line& l, const sideStamp& s, double& out, double& err) const {
  out = s.raw;
  if (!s.present || !std::isfinite(s.raw)) {
    l.have = false;
    l.strays = 0;
    return false;
  }
  auto anchor = [&] {
    ++l.anchors;
    l.have = true;
    l.last = s.raw;
    l.strays = 0;
    return false;
  };
  if (!l.have || s.lost || lastFrames_ == 0) return anchor();
  const double predicted = l.last + lastFrames_ * period_;
  err = s.raw - predicted;
  if (std::fabs(err) > clockJumpLimit) {
    // Coast on the line while the stamps are away; move only once they agree where they are.
    l.stray[static_cast<std::size_t>(l.strays % clockSettleBuffers)] = err;
    ++l.strays;
    if (l.strays >= clockSettleBuffers) {
      const auto [lo, hi] = std::minmax_element(l.stray.begin(), l.stray.end());
      if (*hi - *lo <= clockSettleSpread) return anchor();
    }
    l.last = out = predicted;
    return false;
  }
  l.strays = 0;
  out = predicted;
  return true;
}

std::pair<double, double> duplexClock::step(uint32_t frames, sideStamp capture, sideStamp render) {
  if (nominal_ == 0) return {capture.raw, render.raw};
  const sideStamp stamps[2] = {capture, render};
  double out[2] = {0, 0};
  double errs[2] = {0, 0};
  bool inLoop[2] = {false, false};
  double sum = 0;
  int count = 0;
  for (int i = 0; i < 2; ++i) {
    inLoop[i] = advance(lines_[i], stamps[i], out[i], errs[i]);
    if (inLoop[i]) {
      sum += errs[i];
      ++count;
    }
  }
  if (!inLoop[0] || !inLoop[1]) together_ = 0;
  if (count > 0) {
    // A critically damped second-order loop, its gains scaled to the buffer's length. Both
    // lines take the same correction; the latency between them moves apart from it, first as a
    // running mean and then very slowly.
    const double nominalLength = lastFrames_ * nominal_;
    const double err = sum / count;
    const double w = 2 * std::numbers::pi * clockLoopBandwidth * nominalLength;
    double trim = 0;
    if (count == 2) {
      ++together_;
      trim = 1.0 / static_cast<double>(std::min<uint64_t>(together_ + 1, clockLatencyBuffers));
    }
    for (int i = 0; i < 2; ++i) {
      if (!inLoop[i]) continue;
      line& l = lines_[i];
      const double own = (errs[i] - err) * trim;
      l.last = out[i] = std::clamp(out[i] + std::numbers::sqrt2 * w * err + own,
                                   l.last + nominalLength * (1 - clockMaxSlew),
                                   l.last + nominalLength * (1 + clockMaxSlew));
    }
    period_ = std::clamp(period_ + w * w * err / lastFrames_, nominal_ * (1 - clockMaxRateError),
                         nominal_ * (1 + clockMaxRateError));
  }
  lastFrames_ = frames;
  return {out[0], out[1]};
}

void sideLine::reset(double rate) {
  *this = sideLine{};
  period_ = rate > 0 ? 1 / rate : 0;
}

double sideLine::step(uint32_t frames, double raw, bool& jumped) {
  jumped = false;
  if (period_ == 0 || !std::isfinite(raw)) return raw;
  double at = raw;
  if (have_) {
    at = next_;
    // The first buffers average the anchor's own jitter out; later ones weigh the recent error.
    const double weight =
        1.0 / static_cast<double>(std::min<uint64_t>(count_ + 1, lineErrorBuffers));
    err_ += (raw - at - err_) * weight;
    if (std::fabs(err_) > lineStepLimit) {
      at = raw;
      err_ = 0;
      count_ = 0;
      jumped = true;
    } else {
      const double limit = frames * period_ * lineMaxDrift;
      const double move = std::clamp(err_ * 0.1, -limit, limit);
      at += move;
      err_ -= move;
    }
  }
  have_ = true;
  ++count_;
  next_ = at + frames * period_;
  return at;
}

double pairedLine::step(double leaderAt, double leaderRaw, double raw, bool lost, bool& jumped) {
  jumped = false;
  if (!std::isfinite(raw) || !std::isfinite(leaderAt)) return raw;
  // Measured between the two stamps, not from the leader's line: the line may still be coming
  // round to its stamps after an anchor, and the latency between the sides does not move with it.
  const double measured = raw - (std::isfinite(leaderRaw) ? leaderRaw : leaderAt);
  if (have_ && !lost && settle_ == 0) {
    err_ += (measured - latency_ - err_) / pairErrorBuffers;
    if (std::fabs(err_) <= pairStepLimit) {
      if (count_ < pairLatencyBuffers) {
        ++count_;
        mean_ += (measured - mean_) / count_;
        if (std::fabs(mean_ - latency_) > pairDriftLimit) {
          // The held latency came from a few buffers and the longer mean has left it (the
          // server's figures were still moving): move it there in one reported step rather
          // than let the delay the alignment sees wander unreported. Not a new anchor: the
          // mean goes on, so figures that creep between the server's timing updates cost a
          // step or two, never a train of settle buffers.
          err_ -= mean_ - latency_;
          latency_ = mean_;
          jumped = true;
        }
      }
      return leaderAt + latency_;
    }
  }
  if (!have_ || lost || settle_ == 0) {
    // The stream's start, or a discontinuity: the server's figures take a few buffers to show
    // where the audio went. After a discontinuity those buffers follow the stamps and are
    // reported, each one; at the start nothing is aligned yet, so they follow the mean so far
    // quietly.
    reported_ = have_;
    settle_ = pairSettleBuffers;
    count_ = 0;
    mean_ = 0;
  }
  have_ = true;
  jumped = reported_;
  settled_[static_cast<std::size_t>(count_)] = measured;
  ++count_;
  mean_ += (measured - mean_) / count_;
  latency_ = reported_ ? measured : mean_;
  if (--settle_ == 0) {
    // Held from here on: the median of the settle buffers, not the last of them alone, and not
    // pulled by the odd stamp from before the figures settled. The longer mean starts there.
    std::array<double, pairSettleBuffers> v = settled_;
    constexpr std::size_t mid = pairSettleBuffers / 2;
    std::nth_element(v.begin(), v.begin() + mid, v.end());
    double median = v[mid];
    if (pairSettleBuffers % 2 == 0)
      median = (median + *std::max_element(v.begin(), v.begin() + mid)) / 2;
    latency_ = mean_ = median;
    err_ = 0;
  }
  return leaderAt + latency_;
}

}  // namespace qv::audio
