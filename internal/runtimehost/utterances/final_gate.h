#pragma once
// The final gate: the per-generation record of recognised segments that makes sure each
// segment's final result is used at most once, and that a final whose start was overtaken or
// invalidated is dropped.
//
// Segment ids are the recogniser's, increasing within a session generation; 0 means the
// recognition carries none (always usable, never counted as spoken over the assistant). A
// segment that starts while the assistant speaks becomes a candidate until its final settles.
// The host keeps one gate under its lock `mu`; a push-to-talk turn keeps one of its own. The gate
// itself has no lock.

#include <cstddef>
#include <cstdint>
#include <set>

namespace qv::runtimehost {

inline constexpr size_t maxFinalCandidates = 64;

struct finalGate {
  uint64_t generation = 0;        // a different generation resets the gate
  uint64_t highestStarted = 0;    // highest segment seen starting or settling
  std::set<uint64_t> candidates;  // started while the assistant spoke, not yet settled
  uint64_t settledThrough = 0;    // every segment up to this one has been settled
  uint64_t invalidThrough = 0;    // every segment up to this one must be dropped

  struct settled {
    bool candidate = false;  // the utterance began while the assistant was speaking
    bool usable = false;
  };

  // Everything to zero, then `generation`.
  void reset(uint64_t generation);
  // A segment started; true when the candidates overflowed and were invalidated.
  bool candidate(uint64_t generation, uint64_t segment, bool speaking);
  // A segment's final arrived: whether it may be used, and whether it was a candidate.
  settled settle(uint64_t generation, uint64_t segment);
  // Everything started so far is invalid.
  void invalidate();
  // A segment of the generation has started and its final has not arrived.
  bool pending(uint64_t generation) const;
};

}  // namespace qv::runtimehost
