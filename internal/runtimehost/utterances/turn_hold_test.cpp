// The turn hold on a fake clock: the hold time of each kind of ending, joining and the caps,
// pause and its fallback, clear just before the timer, and late timers that find a newer arming.

#include "internal/runtimehost/utterances/turn_hold.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/testing/fake_clock.h"

namespace qv::runtimehost {
namespace {

// Checks classifyTurnEnd and holdDelay together for each case: incomplete endings map to 1100 ms,
// complete to 200 ms and neutral to 500 ms. The cases include trailing spaces and a tab after the
// mark, text with no mark at all, and the empty and all-white-space strings, which are neutral.
TEST(TurnHold, EndingsAndTheirHoldTimes) {
  struct Case {
    std::string text;
    turnEnd end;
    Duration hold;
  };
  const std::vector<Case> cases = {
      {"我想问一下，", turnEnd::turnEndIncomplete, milliseconds(1100)},
      {"今天天气怎么样？", turnEnd::turnEndComplete, milliseconds(200)},
      {"what about tomorrow", turnEnd::turnEndNeutral, milliseconds(500)},
      {"That is all.   \t", turnEnd::turnEndComplete, milliseconds(200)},
      {"first, ", turnEnd::turnEndIncomplete, milliseconds(1100)},
      {"苹果、", turnEnd::turnEndIncomplete, milliseconds(1100)},
      {"我先去超市然后", turnEnd::turnEndIncomplete, milliseconds(1100)},
      {"你能帮我吗", turnEnd::turnEndComplete, milliseconds(200)},
      {"我要的", turnEnd::turnEndIncomplete, milliseconds(1100)},
      {"好了", turnEnd::turnEndComplete, milliseconds(200)},
      {"", turnEnd::turnEndNeutral, milliseconds(500)},
      {"   ", turnEnd::turnEndNeutral, milliseconds(500)},
      {"wow!", turnEnd::turnEndComplete, milliseconds(200)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(classifyTurnEnd(c.text), c.end);
    EXPECT_EQ(holdDelay(classifyTurnEnd(c.text)), c.hold);
  }
}

// The commit callback runs on the clock's timer thread, so `committed` is touched only under `mu`,
// and got() returns a copy taken under that lock.
class holdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hold = newTurnHold(clock, [this](heldTurn t) {
      std::lock_guard<std::mutex> lock(mu);
      committed.push_back(std::move(t));
    });
  }
  // A recognition of the given generation and segment that spans the 800 ms before the current
  // fake time.
  core::Recognition rec(uint64_t generation, uint64_t segment) {
    core::Recognition r;
    r.Generation = generation;
    r.SegmentID = segment;
    r.StartedAt = clock.Now() - milliseconds(800);
    r.EndedAt = clock.Now();
    return r;
  }
  std::vector<heldTurn> got() {
    std::lock_guard<std::mutex> lock(mu);
    return committed;
  }

  testing::FakeClock clock;
  std::mutex mu;
  std::vector<heldTurn> committed;  // guarded by mu
  std::shared_ptr<turnHold> hold;
};

// Each case is held one tick short of its delay: nothing is committed yet and the turn is still
// pending. The next tick commits exactly the added text and ends the pending state. `committed` is
// emptied between cases, so each case checks a single commit.
TEST_F(holdTest, CommitsExactlyAtTheHoldTime) {
  for (const auto& [text, d] :
       std::vector<std::pair<std::string, Duration>>{{"我想问一下，", milliseconds(1100)},
                                                     {"几点了？", milliseconds(200)},
                                                     {"open the door", milliseconds(500)}}) {
    SCOPED_TRACE(text);
    committed.clear();
    hold->add(rec(1, 1), text);
    // One clock tick before the turn is due.
    clock.Advance(d - Duration(1));
    EXPECT_TRUE(got().empty());
    EXPECT_TRUE(hold->pending(1));
    clock.Advance(Duration(1));
    ASSERT_EQ(got().size(), 1u);
    EXPECT_EQ(got()[0].Text, text);
    EXPECT_FALSE(hold->pending(1));
  }
}

// Three comma endings each re-arm the 1100 ms hold, and each 900 ms gap is shorter than that, so
// nothing commits over 2.7 s. The fourth segment reaches holdMaxSegments (4), so the hold arms
// with no delay. Since stays at the time of the first add.
TEST_F(holdTest, JoinsUntilCapped) {
  const Time start = clock.Now();
  hold->add(rec(3, 1), "我想，");
  clock.Advance(milliseconds(900));
  hold->add(rec(3, 2), "明天去，");
  clock.Advance(milliseconds(900));
  hold->add(rec(3, 3), "北京，");
  clock.Advance(milliseconds(900));
  EXPECT_TRUE(got().empty());    // each utterance re-armed the 1.1 s hold
  hold->add(rec(3, 4), "然后");  // the fourth: due at once
  // A zero advance runs a timer armed with zero delay without moving the fake time.
  clock.Advance(Duration(0));
  ASSERT_EQ(got().size(), 1u);
  const heldTurn t = got()[0];
  EXPECT_EQ(t.Text, "我想，明天去，北京，然后");
  EXPECT_EQ(t.Segments, 4);
  EXPECT_EQ(t.Shown, 0);
  EXPECT_EQ(t.First.SegmentID, 1u);
  EXPECT_EQ(t.Last.SegmentID, 4u);
  EXPECT_EQ(t.Since, start);
}

// While paused, the countdown waits for the 32 s fallback. After 10 s (holdMaxSpan) the second add
// finds the turn capped by its span and makes it due at once despite the pause. The texts are
// joined with nothing between them.
TEST_F(holdTest, TenSecondsAfterTheStartIsDueAtOnce) {
  hold->add(rec(1, 1), "so,");
  hold->pause(1);
  clock.Advance(seconds(10));
  hold->add(rec(1, 2), "anyway,");
  clock.Advance(Duration(0));
  ASSERT_EQ(got().size(), 1u);
  EXPECT_EQ(got()[0].Text, "so,anyway,");
}

// An utterance of generation 2 drops the generation-1 turn without committing it. Within 1 s only
// the new turn commits, after its 500 ms neutral hold.
TEST_F(holdTest, NewGenerationReplacesWithoutCommitting) {
  hold->add(rec(1, 1), "old words");
  hold->add(rec(2, 1), "new words");
  EXPECT_FALSE(hold->pending(1));
  EXPECT_TRUE(hold->pending(2));
  clock.Advance(seconds(1));
  ASSERT_EQ(got().size(), 1u);
  EXPECT_EQ(got()[0].Text, "new words");
  EXPECT_EQ(got()[0].Generation, 2u);
}

// A pause for generation 2 leaves the generation-1 turn untouched. The paused turn commits only at
// holdPausedFallback, although "well." alone would be due after 200 ms.
TEST_F(holdTest, PauseFallsBackAfter32Seconds) {
  hold->add(rec(1, 1), "well.");
  hold->pause(1);
  hold->pause(2);  // another generation: nothing
  clock.Advance(holdPausedFallback - Duration(1));
  EXPECT_TRUE(got().empty());
  clock.Advance(Duration(1));
  EXPECT_EQ(got().size(), 1u);
}

// Resuming after 5 s re-arms the 1100 ms comma hold from the time of the resume, not from the add.
// A second resume, with nothing held, arms nothing.
TEST_F(holdTest, ResumeRearmsForTheText) {
  hold->add(rec(1, 1), "well,");
  hold->pause(1);
  clock.Advance(seconds(5));
  hold->resume(1);
  clock.Advance(milliseconds(1099));
  EXPECT_TRUE(got().empty());
  clock.Advance(milliseconds(1));
  EXPECT_EQ(got().size(), 1u);
  hold->resume(1);  // nothing held: nothing happens
  clock.Advance(seconds(2));
  EXPECT_EQ(got().size(), 1u);
}

// Four adds reach the segment cap, and pause then does not suspend the countdown.
TEST_F(holdTest, PauseOfACappedTurnChangesNothing) {
  for (uint64_t s = 1; s <= 4; ++s) hold->add(rec(1, s), "a");
  hold->pause(1);  // capped: still due at once
  clock.Advance(Duration(0));
  EXPECT_EQ(got().size(), 1u);
}

// clear runs 1 ms before the 200 ms deadline and returns true once and false the second time. The
// stopped timer commits nothing even 60 s later.
TEST_F(holdTest, ClearRightBeforeTheTimerCommitsNothing) {
  hold->add(rec(1, 1), "hello there.");
  clock.Advance(milliseconds(199));
  EXPECT_TRUE(hold->clear());
  EXPECT_FALSE(hold->clear());
  clock.Advance(seconds(60));
  EXPECT_TRUE(got().empty());
}

// seed applies no cap, although its 9 segments exceed holdMaxSegments. The text ends without a
// mark, so it waits the 500 ms neutral hold. Shown (18, the bytes of "turn on the lights") passes
// through unchanged, and Since becomes the time of the seed.
TEST_F(holdTest, SeedKeepsItsShownAndHasNoCap) {
  heldTurn t;
  t.Generation = 4;
  t.Text = "turn on the lightsin the kitchen";
  t.Shown = 18;
  t.Segments = 9;
  hold->seed(t);
  clock.Advance(milliseconds(499));
  EXPECT_TRUE(got().empty());
  clock.Advance(milliseconds(1));
  ASSERT_EQ(got().size(), 1u);
  EXPECT_EQ(got()[0].Shown, 18);
  EXPECT_EQ(got()[0].Since, clock.Now() - milliseconds(500));
}

// A clock whose timers cannot be stopped: a timer that has already begun to run when it is
// stopped, as on the real timer thread.
class unstoppableClock final : public Clock {
 public:
  explicit unstoppableClock(testing::FakeClock& c) : inner(c) {}
  Time Now() override { return inner.Now(); }
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    // Stop and Reset report failure and do nothing, so every timer armed through this clock runs
    // on the fake clock regardless of what the hold does.
    struct unstoppable final : Timer {
      bool Stop() override { return false; }
      bool Reset(Duration) override { return false; }
    };
    std::lock_guard<std::mutex> lock(mu);
    armed.push_back(inner.AfterFunc(d, std::move(fn)));
    return std::make_unique<unstoppable>();
  }

 private:
  testing::FakeClock& inner;
  std::mutex mu;
  std::vector<std::unique_ptr<Timer>> armed;  // guarded by mu: the real timers, kept running
};

// The first add arms a timer for 200 ms. The second add, at 100 ms, joins its text and arms a new
// timer due at 300 ms. At 200 ms the old timer runs but finds a newer arming and commits nothing.
// At 300 ms the new timer commits the joined turn once.
TEST(TurnHoldLate, LateTimersFindANewerArming) {
  testing::FakeClock fake;
  unstoppableClock clock(fake);
  std::mutex mu;
  std::vector<std::string> committed;
  auto hold = newTurnHold(clock, [&](heldTurn t) {
    std::lock_guard<std::mutex> lock(mu);
    committed.push_back(t.Text);
  });
  core::Recognition r;
  r.Generation = 1;
  hold->add(r, "one.");  // armed for 200 ms
  fake.Advance(milliseconds(100));
  hold->add(r, "two.");  // armed again for 200 ms; the first timer still runs at 200 ms
  fake.Advance(milliseconds(100));
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_TRUE(committed.empty());
  }
  fake.Advance(milliseconds(100));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(committed, std::vector<std::string>{"one.two."});
}

}  // namespace
}  // namespace qv::runtimehost
