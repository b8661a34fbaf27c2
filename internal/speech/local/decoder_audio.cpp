#include "internal/speech/local/decoder_audio.h"

#include <algorithm>
#include <vector>

namespace qv::speech {

namespace {
constexpr int64_t trailingSamples = 4000;
constexpr size_t onsetBlock = 160;           // 10 ms
constexpr size_t onsetLevelSamples = 8000;   // the segment's first half second
constexpr int64_t onsetLongestPause = 4800;  // 0.3 s, below the detector's minimum silence
constexpr double onsetBelowSpeech = 0.01;    // 20 dB under the segment's level
constexpr double onsetAboveFloor = 10;       // 10 dB over the quietest blocks
constexpr double onsetSilence = 1e-8;        // -80 dBFS: digital silence is never speech

// The mean square of each whole 10 ms block.
std::vector<double> blockEnergies(std::span<const float> samples) {
  std::vector<double> out;
  for (size_t at = 0; at + onsetBlock <= samples.size(); at += onsetBlock) {
    double sum = 0;
    for (size_t i = at; i < at + onsetBlock; ++i)
      sum += static_cast<double>(samples[i]) * samples[i];
    out.push_back(sum / onsetBlock);
  }
  return out;
}

// The value at quantile q (0..1) of `v` (not empty).
double quantileOf(std::vector<double> v, double q) {
  const size_t at = static_cast<size_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
  return v[at];
}
}  // namespace

int64_t speechBefore(std::span<const float> before, std::span<const float> speech) {
  const std::vector<double> level =
      blockEnergies(speech.first(std::min(speech.size(), onsetLevelSamples)));
  // Whole blocks that end exactly where the detector's segment begins.
  const size_t skip = before.size() % onsetBlock;
  const std::vector<double> back = blockEnergies(before.subspan(skip));
  if (level.empty() || back.empty()) return 0;
  // Steady sound as loud as the speech (a fan, a hum) is never the speech's start.
  const double threshold = std::max({quantileOf(level, 0.8) * onsetBelowSpeech,
                                     quantileOf(back, 0.1) * onsetAboveFloor, onsetSilence});
  int64_t taken = 0, pause = 0;
  for (size_t i = back.size(); i-- > 0;) {
    if (back[i] >= threshold) {
      taken = static_cast<int64_t>((back.size() - i) * onsetBlock);
      pause = 0;
    } else if ((pause += static_cast<int64_t>(onsetBlock)) > onsetLongestPause) {
      break;
    }
  }
  return taken;
}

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
