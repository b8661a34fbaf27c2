/*
 * Scripts finalGate through sequences of starts, settles and invalidations, and checks each
 * result. The checked results are the overflow flag of a start, and the usable and candidate flags
 * of a settle. Each case starts from a fresh gate, and SCOPED_TRACE labels failures with the case
 * name and step index. Separate tests fill the candidate set past maxFinalCandidates and follow
 * pending through a start, a settle and an invalidation.
 */
#include "internal/runtimehost/utterances/final_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::runtimehost {
namespace {

// One step of a gate's life: a speech start (start), a final (settle) or an invalidation.
struct step {
  enum { start, settle, invalidate } op;
  uint64_t generation;
  uint64_t segment;
  // Only start reads speaking. invalidate reads neither generation nor segment.
  bool speaking = false;
  // For settle: usable and candidate; for start: overloaded.
  bool want = false;
  bool wantCandidate = false;
};

TEST(FinalGate, Sequences) {
  struct Case {
    std::string name;
    std::vector<step> steps;
  };
  // In the second generation case, going back to generation 1 resets the gate again, so segment 9
  // is usable once more.
  const Case cases[] = {
      {"segment 0 is always usable and never a candidate",
       {{step::start, 1, 0, true, false},
        {step::settle, 1, 0, false, true, false},
        {step::settle, 1, 0, false, true, false}}},
      {"a duplicate final is dropped",
       {{step::start, 1, 3, false, false},
        {step::settle, 1, 3, false, true, false},
        {step::settle, 1, 3, false, false}}},
      {"a final lower than one settled is dropped",
       {{step::settle, 1, 7, false, true}, {step::settle, 1, 5, false, false}}},
      {"a start below the highest changes nothing; its final is usable until a higher settles",
       {{step::start, 1, 7, true, false},
        {step::start, 1, 5, true, false},
        {step::settle, 1, 5, false, true, false},
        {step::settle, 1, 7, false, true, true}}},
      {"a final started over the assistant is a candidate once",
       {{step::start, 1, 2, true, false}, {step::settle, 1, 2, false, true, true}}},
      {"settling a higher segment clears lower candidates",
       {{step::start, 1, 2, true, false},
        {step::start, 1, 3, true, false},
        {step::settle, 1, 3, false, true, true},
        {step::settle, 1, 2, false, false}}},
      {"invalidation drops everything started so far",
       {{step::start, 1, 4, true, false},
        {step::invalidate, 0, 0},
        {step::settle, 1, 4, false, false},
        {step::settle, 1, 5, false, true, false}}},
      {"another generation resets the gate",
       {{step::settle, 1, 9, false, true},
        {step::settle, 2, 1, false, true, false},
        {step::settle, 1, 9, false, true, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    finalGate g;
    int i = 0;
    for (const step& s : c.steps) {
      SCOPED_TRACE(i++);
      switch (s.op) {
        case step::start:
          EXPECT_EQ(g.candidate(s.generation, s.segment, s.speaking), s.want);
          break;
        case step::settle: {
          finalGate::settled r = g.settle(s.generation, s.segment);
          EXPECT_EQ(r.usable, s.want);
          EXPECT_EQ(r.candidate, s.wantCandidate);
          break;
        }
        case step::invalidate:
          g.invalidate();
          break;
      }
    }
  }
}

TEST(FinalGate, CandidateOverflowInvalidatesTheEarlierOnes) {
  finalGate g;
  // Segments 1 to 64 fill the set exactly, with no overflow.
  for (uint64_t seg = 1; seg <= maxFinalCandidates; ++seg) {
    ASSERT_FALSE(g.candidate(1, seg, true)) << seg;
  }
  // The 65th start invalidates 1 to 64 and leaves only itself as a candidate, so its final is
  // still usable and marked as a candidate.
  EXPECT_TRUE(g.candidate(1, maxFinalCandidates + 1, true));
  EXPECT_EQ(g.candidates.size(), 1u);
  for (uint64_t seg = 1; seg <= maxFinalCandidates; ++seg) {
    EXPECT_FALSE(g.settle(1, seg).usable) << seg;
  }
  finalGate::settled last = g.settle(1, maxFinalCandidates + 1);
  EXPECT_TRUE(last.usable);
  EXPECT_TRUE(last.candidate);
}

TEST(FinalGate, Pending) {
  finalGate g;
  EXPECT_FALSE(g.pending(1));
  g.candidate(1, 4, false);
  EXPECT_TRUE(g.pending(1));
  // pending is const and does not reset the gate, so it only reports false for another generation.
  EXPECT_FALSE(g.pending(2));
  g.settle(1, 4);
  EXPECT_FALSE(g.pending(1));
  // A start after a settle is pending again until invalidate moves invalidThrough up to it.
  g.candidate(1, 5, false);
  g.invalidate();
  EXPECT_FALSE(g.pending(1));
}

}  // namespace
}  // namespace qv::runtimehost
