/*
 * Exercises the contexts declared in context.h: each test builds contexts from Background with
 * WithCancel, WithTimeout, WithDeadline, WithValue or WithoutCancel, ends them by calling a cancel
 * function or by advancing a fake clock, and then checks Err, Deadline, Value, OnDone
 * registrations and the blocking waits. The fake clock lets deadline tests run without real time
 * passing, and it counts pending timers, so a test can see when a deadline timer is armed or
 * released. Threaded tests use an Event or WaitForTimers so that the cancel or clock advance
 * happens only after the other thread has started or armed its timer.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/sync.h"
#include "internal/testing/fake_clock.h"

namespace qv {
namespace {

TEST(Context, Background) {
  Context bg = Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.CanBeDone());
  EXPECT_FALSE(bg.Deadline());
  // A background context can never be done, so a zero wait returns false at once instead of
  // blocking.
  EXPECT_FALSE(bg.WaitFor(Duration(0)));
}

TEST(Context, CancelGivesCanceled) {
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_TRUE(ctx.CanBeDone());
  EXPECT_FALSE(ctx.Done());
  int ran = 0;
  Context::Registration reg = ctx.OnDone([&] { ++ran; });
  cancel();
  // A second cancel changes nothing: the registered function has already run and does not run
  // again, so ran stays 1.
  cancel();
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
  EXPECT_EQ(ctx.Err().Text(), "context canceled");
  EXPECT_EQ(ran, 1);
  // On a done context even a zero-length wait reports true.
  EXPECT_TRUE(ctx.WaitFor(Duration(0)));
  // Registering on a done context runs the function at once.
  Context::Registration late = ctx.OnDone([&] { ++ran; });
  EXPECT_EQ(ran, 2);
}

TEST(Context, ReleasedRegistrationNeverRuns) {
  auto [ctx, cancel] = WithCancel(Background());
  bool ran = false;
  {
    // This registration is destroyed at the end of the block, before cancel, so its function must
    // not run.
    Context::Registration reg = ctx.OnDone([&] { ran = true; });
  }
  Context::Registration reg = ctx.OnDone([&] { ran = true; });
  reg.Release();
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, ReleasingTheLastHoldOfAChildRegisteredOnItsParent) {
  // The registration's function (the child's cancel) holds the child's last reference, so
  // releasing it destroys the child, which unregisters itself from the same parent.
  auto [parent, cancelParent] = WithCancel(Background());
  // Declared outside the block so that it outlives both handles of the child made inside it.
  Context::Registration reg;
  {
    auto [child, cancelChild] = WithCancel(parent);
    // The registration stores a copy of cancelChild, so it keeps the child alive after the block's
    // handles go away.
    reg = parent.OnDone(cancelChild);
  }
  // Dropping the stored function drops the child while the parent's registration is being
  // released; the parent must still cancel normally afterwards.
  reg.Release();
  cancelParent();
  EXPECT_TRUE(parent.Done());
}

TEST(Context, DeadlineThroughFakeClock) {
  testing::FakeClock clock;
  const Time start = clock.Now();
  auto [ctx, cancel] = WithTimeout(Background(), seconds(5), clock);
  ASSERT_TRUE(ctx.Deadline());
  // The deadline is the fake clock's start time plus the 5 s timeout.
  EXPECT_EQ(*ctx.Deadline(), start + seconds(5));
  clock.Advance(seconds(4));
  EXPECT_FALSE(ctx.Err());
  // At 4 s the context is still live, and after one more second it is done, so the deadline counts
  // as reached when Now equals it.
  clock.Advance(seconds(1));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded)) << "the first reason stays";

  // A deadline already in the past gives a context that is done at once, and no timer is armed for
  // it.
  auto [past, cancelPast] = WithDeadline(Background(), clock.Now() - seconds(1), clock);
  EXPECT_TRUE(Is(past.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(clock.PendingTimers(), 0u);
  cancelPast();
}

TEST(Context, CancelReleasesTheTimer) {
  testing::FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), hours(1), clock);
  // A pending deadline holds one timer on the clock until it fires or the context is cancelled.
  EXPECT_EQ(clock.PendingTimers(), 1u);
  cancel();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
}

// Children end with their parent, whatever ends the parent; a child never ends its parent.
TEST(Context, ChildrenEndWithTheirParent) {
  // Each case picks how the parent ends and which sentinel every descendant must then report.
  struct Case {
    const char* name;
    bool byDeadline;
    const Sentinel* want;
  };
  const Case cases[] = {{"parent cancelled", false, &ErrCanceled},
                        {"parent deadline", true, &ErrDeadlineExceeded}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClock clock;
    auto [parent, cancelParent] =
        c.byDeadline ? WithTimeout(Background(), seconds(1), clock) : WithCancel(Background());
    auto [child, cancelChild] = WithCancel(parent);
    // The grandchild asks for one hour; in the deadline case its parent ends after 1 s, so
    // Deadline reports that earlier time.
    auto [grandchild, cancelGrandchild] = WithTimeout(child, hours(1), clock);
    auto [sibling, cancelSibling] = WithCancel(parent);
    // Detached from child: it keeps nothing of the cancellation chain, so it stays live whatever
    // ends the parent.
    Context detached = WithoutCancel(child);
    if (c.byDeadline) {
      EXPECT_EQ(grandchild.Deadline(), parent.Deadline()) << "the earlier deadline wins";
    } else {
      EXPECT_EQ(grandchild.Deadline(), clock.Now() + hours(1));
    }

    // Cancelling one child must leave the parent and the other children untouched.
    cancelSibling();
    EXPECT_FALSE(parent.Err());
    EXPECT_FALSE(child.Err());

    if (c.byDeadline) {
      clock.Advance(seconds(1));
    } else {
      cancelParent();
    }
    for (const Context* ctx : {&parent, &child, &grandchild}) {
      EXPECT_TRUE(Is(ctx->Err(), *c.want)) << ctx->Err().Text();
    }
    EXPECT_FALSE(detached.Err());
    // A child made after its parent is done is already done and carries the parent's reason.
    auto [late, cancelLate] = WithCancel(child);
    EXPECT_TRUE(Is(late.Err(), *c.want)) << "a child of a done context starts done";
    // Each cancel is still called after the contexts are done, both to release holds and to show
    // it is harmless.
    cancelParent();
    cancelChild();
    cancelGrandchild();
    cancelLate();
  }
}

TEST(Context, ValuesReachChildrenButNotParents) {
  // Keys are compared by address, so two ints with the same value are still two different keys.
  static const int keyA = 0, keyB = 0;
  auto a1 = std::make_shared<int>(1);
  auto a2 = std::make_shared<int>(2);
  auto b = std::make_shared<int>(3);
  EXPECT_EQ(Background().Value(&keyA), nullptr);

  auto [parent, cancelParent] = WithCancel(Background());
  Context withA = WithValue(parent, &keyA, a1);
  Context withB = WithValue(withA, &keyB, b);
  // Stores a2 under keyA again, nearer than a1, so descendants of this context see a2.
  Context shadowed = WithValue(withB, &keyA, a2);
  auto [child, cancelChild] = WithCancel(shadowed);
  Context detached = WithoutCancel(child);

  // Values live on the chain from a context up to its ancestors, never on the parent the value was
  // added below.
  EXPECT_EQ(parent.Value(&keyA), nullptr) << "a value never flows up";
  EXPECT_EQ(withA.Value(&keyA), a1);
  EXPECT_EQ(withA.Value(&keyB), nullptr);
  EXPECT_EQ(withB.Value(&keyA), a1);
  EXPECT_EQ(child.Value(&keyA), a2) << "the nearest value wins";
  EXPECT_EQ(child.Value(&keyB), b);
  // WithoutCancel keeps the whole value chain even though it drops cancellation.
  EXPECT_EQ(detached.Value(&keyA), a2);
  EXPECT_FALSE(detached.CanBeDone());

  cancelParent();
  EXPECT_TRUE(Is(withB.Err(), ErrCanceled)) << "a value context ends with its parent";
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_FALSE(detached.Err());
  cancelChild();
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Background());
  Event started;
  std::atomic<bool> woke{false};
  // The thread captures its own copy of the handle, so it waits on the same context without
  // sharing the binding.
  std::jthread t([&, ctx = ctx] {
    started.Set();
    ctx.Wait();
    woke = true;
  });
  // Cancelling only after the thread has started; Wait returns at once if the cancel still lands
  // first.
  started.Wait();
  cancel();
  t.join();
  EXPECT_TRUE(woke);
}

TEST(Context, SleepFollowsTheClockAndTheContext) {
  testing::FakeClock clock;
  // Starts non-null so the test can tell that Sleep returned a null error on a full sleep.
  Error slept = New("not yet");
  std::jthread t([&] { slept = Sleep(Background(), seconds(2), clock); });
  // Waits until Sleep has armed its timer; advancing earlier would move time before the sleeper is
  // waiting.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(seconds(2));
  t.join();
  EXPECT_FALSE(slept);

  auto [ctx, cancel] = WithCancel(Background());
  Error interrupted;
  // A one-hour sleep that only the cancel can end, giving ErrCanceled instead of null.
  std::jthread u([&, ctx = ctx] { interrupted = Sleep(ctx, hours(1), clock); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  u.join();
  EXPECT_TRUE(Is(interrupted, ErrCanceled));
}

TEST(Context, ConcurrentCancelRunsCallbacksOnce) {
  // Repeated to give the racing cancels many chances to interleave.
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = WithCancel(Background());
    auto [child, cancelChild] = WithCancel(ctx);
    std::atomic<int> ran{0};
    Context::Registration reg = child.OnDone([&] { ++ran; });
    {
      // Both threads join when the block ends; parent cancel and child cancel race to end the
      // child, yet its function must run exactly once.
      std::jthread a([&, cancel = cancel] { cancel(); });
      std::jthread b([&, cancelChild = cancelChild] { cancelChild(); });
    }
    EXPECT_EQ(ran.load(), 1);
    EXPECT_TRUE(child.Done());
  }
}

}  // namespace
}  // namespace qv
