#include "internal/speech/decoder_audio.h"

#include <algorithm>

namespace qv::speech {

namespace {
constexpr int64_t trailingSamples = 4000;
}  // namespace

bool captureClock::add(const audio::Frame& frame) {
  return add(frame.StartedAt, frame.EndedAt, static_cast<int64_t>(frame.PCM.Samples.size()),
             frame.Sequence);
}

bool captureClock::add(Time startedAt, Time endedAt, int64_t samples, uint64_t sequence) {
  bool gap = false;
  if (any) {
    const Duration off = startedAt - lastEnd;
    if (off > frameGapTolerance || off < -frameGapTolerance) gap = true;
    if (sequence != 0 && sequence != lastSequence + 1) gap = true;
  }
  if (sequence != 0) lastSequence = sequence;
  spans.push_back({total, total + samples, startedAt, endedAt});
  total += samples;
  lastEnd = endedAt;
  any = true;
  while (spans.size() > 1 && spans[1].lo <= total - clockHistorySamples) spans.pop_front();
  return gap;
}

std::optional<Time> captureClock::at(int64_t position, bool endSide) const {
  // Spans follow each other without overlap: the last one that begins before the position (or
  // at it, on the start side) is the only one that can hold it.
  auto after = std::upper_bound(
      spans.begin(), spans.end(), position,
      [endSide](int64_t p, const captureSpan& s) { return endSide ? p <= s.lo : p < s.lo; });
  if (after == spans.begin()) return std::nullopt;
  const captureSpan& s = *std::prev(after);
  const bool inside =
      endSide ? (s.lo < position && position <= s.hi) : (s.lo <= position && position < s.hi);
  if (!inside || s.lo >= s.hi) return std::nullopt;
  // Multiplied before dividing, in 128 bits so that no frame length can overflow it.
  const __int128 span = static_cast<__int128>((s.end - s.start).count());
  const __int128 offset = span * (position - s.lo) / (s.hi - s.lo);
  return s.start + Duration(static_cast<int64_t>(offset));
}

void audioRing::append(std::span<const float> samples) {
  buf.insert(buf.end(), samples.begin(), samples.end());
  const size_t held = buf.size() - head;
  if (held > size) {
    const size_t over = held - size;
    head += over;
    base += static_cast<int64_t>(over);
  }
  // Compact only once the dropped part is as large as the ring, so appends stay cheap.
  if (head >= size) {
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(head));
    head = 0;
  }
}

void audioRing::reset(int64_t p) {
  buf.clear();
  head = 0;
  base = p;
}

std::vector<float> audioRing::copy(int64_t from, int64_t to) const {
  if (to <= from) return {};
  auto first = buf.begin() + static_cast<std::ptrdiff_t>(head) + (from - base);
  return std::vector<float>(first, first + (to - from));
}

std::vector<float> trailingAfter(int64_t end, const audioRing* ring) {
  if (ring == nullptr) return {};
  const int64_t from = std::max(end, ring->base);
  const int64_t to = std::min(ring->end(), end + trailingSamples);
  if (from >= to) return {};
  return ring->copy(from, to);
}

}  // namespace qv::speech
