#include "internal/base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace qv {
namespace {

TEST(Event, SetWakesWaiters) {
  Event e;
  EXPECT_FALSE(e.IsSet());
  EXPECT_FALSE(e.WaitFor(Duration(0)));
  std::atomic<int> woke{0};
  {
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&] {
        e.Wait();
        ++woke;
      });
    }
    e.Set();
  }
  EXPECT_EQ(woke.load(), 3);
  EXPECT_TRUE(e.IsSet());
  EXPECT_FALSE(e.Wait(Background()));
}

TEST(Event, WaitHonoursTheContext) {
  Event e;
  auto [ctx, cancel] = WithCancel(Background());
  Event started;
  Error got;
  std::jthread t([&, ctx = ctx] {
    started.Set();
    got = e.Wait(ctx);
  });
  started.Wait();
  cancel();
  t.join();
  EXPECT_TRUE(Is(got, ErrCanceled));
  EXPECT_FALSE(e.IsSet());
}

TEST(Event, WaiterMayDestroyTheEventOnceItIsSet) {
  // A one-shot signal is often a local of the waiter, gone the moment the wait returns while
  // the setter is still waking it (ThreadSanitizer reports the fault this guards against).
  for (int i = 0; i < 200; ++i) {
    auto e = std::make_unique<Event>();
    std::jthread setter([raw = e.get()] { raw->Set(); });
    ASSERT_TRUE(e->WaitFor(seconds(30)));
    e.reset();
  }
}

TEST(WaitGroup, WaitsForEveryDone) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(Duration(0))) << "nothing outstanding";
  std::atomic<int> finished{0};
  Event release;
  std::vector<std::jthread> workers;
  wg.Add(3);
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back([&] {
      release.Wait();
      ++finished;
      wg.Done();
    });
  }
  EXPECT_FALSE(wg.WaitFor(Duration(0)));
  release.Set();
  wg.Wait();
  EXPECT_EQ(finished.load(), 3);
}

}  // namespace
}  // namespace qv
