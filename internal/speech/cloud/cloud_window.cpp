/*
 * Keeps copies of captured audio frames in time order under one mutex and cuts sample ranges back
 * out by wall-clock time. `append` snaps a frame onto the previous frame's end when it lands
 * within half a sample at the same rate, drops it when it starts more than half a sample before
 * that end, and trims frames older than `keep`. `cut` walks the frames from `start`, copying whole
 * or truncated ranges, and stops at any gap, overlap or rate change. `coversToWithinOneSample`
 * then checks that the two ragged ends together miss less than one sample.
 */
#include "internal/speech/cloud/cloud_window.h"

#include <algorithm>

namespace qv::speech {

namespace {

constexpr int64_t second = 1'000'000'000;

Duration oneSample(int rate) { return Duration(second / rate); }
// At 16 kHz these give 62500 ns and 31250 ns, truncated for rates that do not divide a second
// evenly.
Duration halfSample(int rate) { return Duration(second / rate / 2); }

// The sample index `d` after a frame's start, truncated.
int64_t samplesIn(Duration d, int rate) {
  // The 128-bit product keeps count times rate from overflowing; at 16 kHz, 100000 ns gives 1.6,
  // truncated to index 1.
  return static_cast<int64_t>(static_cast<__int128>(d.count()) * rate / second);
}

}  // namespace

void cloudBuffer::append(const audio::Frame& f) {
  const int rate = f.PCM.Rate;
  if (f.PCM.Samples.empty() || f.StartedAt == Time{} || rate <= 0) return;
  std::lock_guard lock(mu);
  Time at = f.StartedAt;
  if (!frames.empty()) {
    const windowFrame& last = frames.back();
    // A frame that starts before the last one ended went back in time.
    if (f.StartedAt < last.end - halfSample(rate)) return;
    const Duration off = f.StartedAt - last.end;
    // Snapping onto `last.end` turns jittered frames into one seamless line, so `cut` sees no gap
    // or overlap between them.
    if (last.rate == rate && off <= halfSample(rate) && off >= -halfSample(rate)) at = last.end;
  }
  windowFrame w;
  w.at = at;
  w.end =
      at +
      Duration(static_cast<int64_t>(static_cast<__int128>(f.PCM.Samples.size()) * second / rate));
  w.rate = rate;
  w.samples = f.PCM.Samples;
  frames.push_back(std::move(w));
  if (keep > Duration(0)) {
    while (!frames.empty() && frames.front().at < f.StartedAt - keep) frames.pop_front();
  }
}

void cloudBuffer::reset() {
  std::lock_guard lock(mu);
  std::deque<windowFrame>().swap(frames);
}

std::optional<core::PCM> cloudBuffer::cut(Time start, Time end) {
  if (!(end > start)) return std::nullopt;
  std::lock_guard lock(mu);
  core::PCM out;
  std::optional<Time> firstAt;
  Time cursor = start;
  for (const windowFrame& f : frames) {
    if (!(f.end > start)) continue;
    const Duration half = halfSample(f.rate);
    if (f.at > cursor + half) return std::nullopt;  // a gap
    if (out.Rate != 0 && (f.rate != out.Rate || f.at < cursor - half)) return std::nullopt;
    const int64_t size = static_cast<int64_t>(f.samples.size());
    const int64_t first = start > f.at ? samplesIn(start - f.at, f.rate) : 0;
    const int64_t last = f.end > end + half ? samplesIn(end - f.at, f.rate) : size;
    if (!(0 <= first && first < last && last <= size)) return std::nullopt;
    if (!firstAt) firstAt = f.at;
    out.Rate = f.rate;
    out.Samples.insert(out.Samples.end(), f.samples.begin() + first, f.samples.begin() + last);
    // More than half a sample is still wanted past this frame, so the next frame must start within
    // half a sample of this one's end.
    if (end > f.end + half) {
      cursor = f.end;
      continue;
    }
    if (!coversToWithinOneSample(start, end, *firstAt, f.end, out.Rate)) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

bool coversToWithinOneSample(Time start, Time end, Time firstAt, Time lastEnd, int rate) {
  if (rate <= 0) return false;
  Duration uncovered(0);
  if (firstAt > start) uncovered += firstAt - start;
  if (end > lastEnd) uncovered += end - lastEnd;
  return uncovered < oneSample(rate);
}

}  // namespace qv::speech
