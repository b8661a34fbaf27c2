/*
 * Keeps the per-generation watermarks of finalGate. candidate and settle first reset the gate on a
 * new generation, then compare the segment against invalidThrough and settledThrough. candidate
 * records segments that start while the assistant speaks. settle removes every candidate up to the
 * segment and moves settledThrough to it, so earlier finals are dropped from then on.
 */
#include "internal/runtimehost/utterances/final_gate.h"

#include <algorithm>

namespace qv::runtimehost {

void finalGate::reset(uint64_t g) {
  *this = finalGate{};
  generation = g;
}

bool finalGate::candidate(uint64_t g, uint64_t segment, bool speaking) {
  if (g != generation) reset(g);
  // A start below highestStarted changes nothing, so it never becomes a candidate.
  if (segment == 0 || invalidThrough >= segment || settledThrough >= segment ||
      segment < highestStarted) {
    return false;
  }
  bool overloaded = false;
  if (speaking && !candidates.contains(segment)) {
    // At 64 candidates, everything started so far is invalidated before the new segment is
    // inserted, so the set ends with just that one.
    if (candidates.size() >= maxFinalCandidates) {
      invalidate();
      overloaded = true;
    }
    candidates.insert(segment);
  }
  highestStarted = segment;
  return overloaded;
}

finalGate::settled finalGate::settle(uint64_t g, uint64_t segment) {
  if (g != generation) reset(g);
  if (segment == 0) return {.candidate = false, .usable = true};
  if (invalidThrough >= segment || settledThrough >= segment) return {};
  highestStarted = std::max(highestStarted, segment);
  bool was = candidates.contains(segment);
  // Candidates are erased up to and including this segment, so lower ones can no longer be
  // reported.
  candidates.erase(candidates.begin(), candidates.upper_bound(segment));
  settledThrough = segment;
  return {.candidate = was, .usable = true};
}

void finalGate::invalidate() {
  if (highestStarted != 0) invalidThrough = std::max(invalidThrough, highestStarted);
  candidates.clear();
}

bool finalGate::pending(uint64_t g) const {
  return g == generation && highestStarted != 0 && highestStarted > settledThrough &&
         highestStarted > invalidThrough;
}

}  // namespace qv::runtimehost
