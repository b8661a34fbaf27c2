/*
 * Checks the fake clock's firing order and its Stop and Reset results, timers armed during Advance
 * or from another thread, the real clock's single timer thread including a callback that outlives
 * its timer, wall time from Now, and Ticker periods, reset and stopping from inside its own
 * function.
 */
#include "internal/base/clock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/base/sync.h"
#include "internal/base/ticker.h"
#include "internal/testing/fake_clock.h"

namespace qv {
namespace {

TEST(FakeClock, FiresInDeadlineOrder) {
  testing::FakeClock clock;
  const Time start = clock.Now();
  std::vector<std::pair<std::string, Duration>> fired;
  auto record = [&](std::string name) {
    // name is captured by value while clock, start and fired are captured by reference; each timer
    // records its name and the fake time elapsed when it fires.
    return [&, name] { fired.emplace_back(name, clock.Now() - start); };
  };
  auto c = clock.AfterFunc(seconds(3), record("c"));
  auto a = clock.AfterFunc(seconds(1), record("a"));
  auto b1 = clock.AfterFunc(seconds(2), record("b1"));
  auto b2 = clock.AfterFunc(seconds(2), record("b2"));  // same deadline: creation order
  auto late = clock.AfterFunc(seconds(10), record("late"));
  EXPECT_EQ(clock.PendingTimers(), 5u);
  // Advancing 3s fires a, b1, b2 and c with Now reading 1s, 2s, 2s and 3s inside each callback,
  // and leaves the 10s timer pending.
  clock.Advance(seconds(3));
  const std::vector<std::pair<std::string, Duration>> want = {
      {"a", seconds(1)}, {"b1", seconds(2)}, {"b2", seconds(2)}, {"c", seconds(3)}};
  EXPECT_EQ(fired, want);
  EXPECT_EQ(clock.Now(), start + seconds(3));
  EXPECT_EQ(clock.PendingTimers(), 1u);
}

TEST(FakeClock, StopAndReset) {
  testing::FakeClock clock;
  int ran = 0;
  auto t = clock.AfterFunc(seconds(1), [&] { ++ran; });
  clock.Advance(seconds(1));
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(t->Stop()) << "already fired";
  EXPECT_FALSE(t->Reset(seconds(1))) << "was not pending";
  // The Reset above rearmed the fired timer, so this one finds it pending and moves its deadline
  // to 5s from now, which the 4s Advance does not reach.
  EXPECT_TRUE(t->Reset(seconds(5))) << "pending again";
  clock.Advance(seconds(4));
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Stop());
  clock.Advance(hours(1));
  EXPECT_EQ(ran, 1);
  {
    auto dropped = clock.AfterFunc(seconds(1), [&] { ++ran; });
  }
  clock.Advance(seconds(1));
  EXPECT_EQ(ran, 1) << "destroying a timer stops it";
  // A negative delay is already due, yet it fires only when Advance runs, even with a zero step.
  auto now = clock.AfterFunc(Duration(-5), [&] { ++ran; });
  clock.Advance(Duration(0));
  EXPECT_EQ(ran, 2) << "a timer due now fires on the next Advance";
}

TEST(FakeClock, TimersArmedWhileAdvancingFireInTheSameAdvance) {
  testing::FakeClock clock;
  std::vector<int> order;
  std::unique_ptr<Timer> second;
  auto first = clock.AfterFunc(seconds(1), [&] {
    order.push_back(1);
    // The second timer is armed at fake 1s for one more second, inside the 5s Advance, and still
    // fires within it.
    second = clock.AfterFunc(seconds(1), [&] { order.push_back(2); });
  });
  clock.Advance(seconds(5));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(FakeClock, WaitForTimersSeesOtherThreads) {
  testing::FakeClock clock;
  Event fired;
  std::unique_ptr<Timer> t;
  std::jthread armer([&] { t = clock.AfterFunc(seconds(1), [&] { fired.Set(); }); });
  // Waiting until one timer is pending keeps Advance from running before the other thread has
  // armed it.
  ASSERT_TRUE(clock.WaitForTimers(1));
  armer.join();
  clock.Advance(seconds(1));
  EXPECT_TRUE(fired.IsSet());
}

TEST(RealClock, AfterFuncAndStop) {
  Event fired;
  // A zero delay fires promptly on the shared timer thread; the test waits up to ten seconds
  // rather than assuming any timing.
  auto soon = RealClock().AfterFunc(Duration(0), [&] { fired.Set(); });
  ASSERT_TRUE(fired.WaitFor(seconds(10)));
  EXPECT_FALSE(soon->Stop()) << "already ran";

  bool ran = false;
  auto never = RealClock().AfterFunc(hours(1), [&] { ran = true; });
  EXPECT_TRUE(never->Stop());
  EXPECT_FALSE(never->Stop());
  EXPECT_FALSE(ran);

  Event reset;
  auto again = RealClock().AfterFunc(hours(1), [&] { reset.Set(); });
  // Reset to zero reports that the hour-long timer was still pending and makes it fire now.
  EXPECT_TRUE(again->Reset(Duration(0)));
  EXPECT_TRUE(reset.WaitFor(seconds(10)));
}

TEST(RealClock, CallbackOutlivingItsTimerMayOwnOtherTimers) {
  // The owner drops the timer while its function runs, so the timer thread holds the function's
  // last reference; the function's captures own another timer. Destroying them after the call
  // must not stall the timer thread for every later timer.
  struct Holder {
    std::unique_ptr<Timer> other;
  };
  auto holder = std::make_shared<Holder>();
  // After holder.reset() below, only the running callback's captured copy keeps holder, and with
  // it this pending timer, alive.
  holder->other = RealClock().AfterFunc(hours(1), [] {});
  Event entered, release;
  auto t = RealClock().AfterFunc(Duration(0), [holder, &entered, &release] {
    entered.Set();
    release.Wait();
  });
  holder.reset();
  ASSERT_TRUE(entered.WaitFor(seconds(10)));
  EXPECT_FALSE(t->Stop()) << "running";
  // Dropping t while its function runs leaves the timer thread with the last copy of that function
  // and therefore of holder.
  t.reset();
  Event later;
  auto next = RealClock().AfterFunc(Duration(0), [&] { later.Set(); });
  // Once the callback returns, the timer thread destroys holder and its timer, whose Stop takes
  // the queue lock; the later timer fires only if that happens with the lock released.
  release.Set();
  if (!later.WaitFor(seconds(10))) {
    (void)next.release();  // stopping it would wait for the stuck thread's lock
    FAIL() << "the timer thread is stuck";
  }
}

TEST(RealClock, NowIsWallTime) {
  Time before = FromUnixNano(UnixNano(RealClock().Now()));
  // The value survives a round trip through UnixNano and FromUnixNano and must lie well past the
  // epoch in nanoseconds, which a clock counting from boot would not.
  EXPECT_GT(UnixNano(before), int64_t{1'600'000'000} * 1'000'000'000);
  EXPECT_GE(RealClock().Since(before), Duration(0));
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(Ticker, TicksEveryPeriodUntilStopped) {
  testing::FakeClock clock;
  const Time start = clock.Now();
  std::vector<Duration> ticks;
  auto t = NewTicker(clock, seconds(1), [&] { ticks.push_back(clock.Now() - start); });
  // 3.5s of fake time gives ticks at 1s, 2s and 3s; the leftover half second does not tick.
  clock.Advance(milliseconds(3500));
  EXPECT_EQ(ticks, (std::vector<Duration>{seconds(1), seconds(2), seconds(3)}));
  t->Reset(seconds(2));  // at 3.5s: next ticks at 5.5s, 7.5s
  clock.Advance(seconds(4));
  EXPECT_EQ(ticks.size(), 5u);
  EXPECT_EQ(ticks[3], milliseconds(5500));
  EXPECT_EQ(ticks[4], milliseconds(7500));
  t->Stop();
  clock.Advance(seconds(10));
  EXPECT_EQ(ticks.size(), 5u);
  // Stop leaves no pending timer behind in the fake clock.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Ticker, StopFromInsideTheFunction) {
  testing::FakeClock clock;
  int n = 0;
  std::unique_ptr<Ticker> t;
  t = NewTicker(clock, seconds(1), [&] {
    // Stopping inside the second tick prevents any third tick, even though Advance still has 8
    // seconds to go.
    if (++n == 2) t->Stop();
  });
  clock.Advance(seconds(10));
  EXPECT_EQ(n, 2);
  t.reset();
  // After the ticker is destroyed no timer is left pending.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace qv
