// One side's clock: rate estimate from chunk anchors, the stream-time mapping and the mono
// samples the grid still needs.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "internal/audio/pipeline/alignment.h"

namespace qv::audio {
namespace {

// Anchors dropped from the front are compacted away once they outnumber the live ones.
constexpr std::size_t anchorCompactAt = 64;

}  // namespace

// Only hasData, nominal, est, the anchors and the samples are cleared; the name stays.
void sideClock::reset() {
  hasData = false;
  nominal = est = prevAt = anchorTime = firstAt = 0;
  anchorSample = lastFrames = monoStart = 0;
  mono.clear();
  anchors_.clear();
  anchorHead_ = 0;
}

// Takes the least-squares slope of frame number against stream time over the live anchors, which
// gives frames per second. The fit needs at least two anchors, a positive time span and non-zero
// variance.
bool sideClock::fitRate(double& fitted, double& span) const {
  const std::size_t n = anchors_.size() - anchorHead_;
  if (n < 2) return false;
  const clockAnchor& first = anchors_[anchorHead_];
  span = anchors_.back().at - first.at;
  if (!(span > 0)) return false;
  // Work relative to the first anchor: frame numbers grow without bound over a long stream.
  double meanT = 0, meanS = 0;
  for (std::size_t i = anchorHead_; i < anchors_.size(); ++i) {
    meanT += anchors_[i].at - first.at;
    meanS += static_cast<double>(anchors_[i].sample - first.sample);
  }
  meanT /= static_cast<double>(n);
  meanS /= static_cast<double>(n);
  double cov = 0, var = 0;
  for (std::size_t i = anchorHead_; i < anchors_.size(); ++i) {
    const double dt = anchors_[i].at - first.at - meanT;
    const double ds = static_cast<double>(anchors_[i].sample - first.sample) - meanS;
    cov += dt * ds;
    var += dt * dt;
  }
  if (var == 0) return false;
  fitted = cov / var;
  return true;
}

// The first chunk after a reset fixes nominal, est and mono's starting frame. Later chunks only
// extend them.
Error sideClock::accept(const timedChunk& chunk, const timelineConfig& cfg) {
  if (!hasData) {
    hasData = true;
    nominal = est = chunk.Rate;
    anchorSample = chunk.FirstSample;
    anchorTime = prevAt = firstAt = chunk.At;
    mono.clear();
    monoStart = chunk.FirstSample;
    anchors_.clear();
    anchorHead_ = 0;
  }
  const std::size_t channels = static_cast<std::size_t>(chunk.Channels);
  lastFrames = chunk.Samples.size() / channels;

  anchors_.push_back({chunk.FirstSample, chunk.At});
  // Anchors older than RateWindow are dropped, but only while at least three are live, so two
  // always remain.
  while (anchors_.size() - anchorHead_ >= 3 &&
         anchors_[anchorHead_].at < chunk.At - cfg.RateWindow) {
    ++anchorHead_;
  }
  // For example, once 64 anchors are dead and they make up at least half the vector, they are
  // erased in one go.
  if (anchorHead_ >= anchorCompactAt && anchorHead_ * 2 >= anchors_.size()) {
    anchors_.erase(anchors_.begin(), anchors_.begin() + static_cast<std::ptrdiff_t>(anchorHead_));
    anchorHead_ = 0;
  }

  double fitted = 0, span = 0;
  // The fit is used only once it spans a quarter of the window, which is 0.25 s for a 1 s window.
  // Before that, est stays at nominal.
  if (fitRate(fitted, span) && span >= 0.25 * cfg.RateWindow) {
    // For example, a clock 4 % fast fits at 49920 Hz, which is outside 3 % of 48000 Hz and is
    // fatal.
    if (std::fabs(fitted / nominal - 1) > cfg.MaxRateDeviation) {
      char reason[160];
      std::snprintf(reason, sizeof reason, "timeline: %s rate %.0f Hz is outside %.0f%% of %.0f Hz",
                    name.c_str(), fitted, 100 * cfg.MaxRateDeviation, nominal);
      return MakeError<timelineFault>(true, reason);
    }
    // With 1 %/s slew at 48 kHz and 10 ms chunks, est moves at most 4.8 Hz per chunk.
    const double step = cfg.MaxRatioSlewPerSecond * nominal * std::max(0.0, chunk.At - prevAt);
    est += std::clamp(fitted - est, -step, step);
  }
  est = std::clamp(est, nominal * (1 - cfg.MaxRateDeviation), nominal * (1 + cfg.MaxRateDeviation));

  prevAt = anchorTime = chunk.At;
  anchorSample = chunk.FirstSample;

  if (channels == 1) {
    mono.insert(mono.end(), chunk.Samples.begin(), chunk.Samples.end());
  } else {
    // Stereo is downmixed to mono by averaging each pair of samples.
    for (std::size_t i = 0; i + 1 < chunk.Samples.size(); i += 2) {
      mono.push_back((chunk.Samples[i] + chunk.Samples[i + 1]) * 0.5f);
    }
  }
  return nullptr;
}

double sideClock::positionAt(double t) const {
  // A linear map from the latest anchor at the estimated rate; timeAt is its inverse.
  return est * (t - anchorTime) + static_cast<double>(anchorSample);
}

double sideClock::timeAt(int64_t n) const {
  return anchorTime + static_cast<double>(n - static_cast<int64_t>(anchorSample)) / est;
}

bool sideClock::canFill(double t) const {
  const int64_t i =
      static_cast<int64_t>(std::floor(positionAt(t))) - static_cast<int64_t>(monoStart);
  // Interpolation needs sample i+1 as well. A negative i counts as 0, so times before the held
  // samples need at least two samples.
  return std::max<int64_t>(i, 0) + 1 < static_cast<int64_t>(mono.size());
}

float sideClock::sampleAt(double t) const {
  if (mono.empty()) return 0;
  const double p = positionAt(t);
  const double whole = std::floor(p);
  const int64_t i = static_cast<int64_t>(whole) - static_cast<int64_t>(monoStart);
  if (i < 0) return mono.front();
  if (i + 1 >= static_cast<int64_t>(mono.size())) return mono.back();
  const float f = static_cast<float>(p - whole);
  return mono[static_cast<std::size_t>(i)] * (1 - f) + mono[static_cast<std::size_t>(i) + 1] * f;
}

void sideClock::trimTo(int64_t keep) {
  // A keep at or before monoStart changes nothing. Otherwise monoStart moves to keep even if that
  // drops more than is held.
  if (keep <= static_cast<int64_t>(monoStart)) return;
  const uint64_t drop = static_cast<uint64_t>(keep) - monoStart;
  if (drop >= mono.size()) {
    mono.clear();
  } else {
    mono.erase(mono.begin(), mono.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  monoStart = static_cast<uint64_t>(keep);
}

}  // namespace qv::audio
