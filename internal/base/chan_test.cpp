/*
 * Exercises Chan from single-thread and multi-thread angles: non-blocking sends and receives
 * against capacity, immediate return on an already ended context, drain-then-close ordering,
 * wake-ups of blocked calls from another thread, a deadline driven by a fake clock, destruction by
 * the receiver right after Recv returns, many producers and consumers, and one reader multiplexing
 * two channels through a ChanWaker. Each test builds its own channel and contexts, and its
 * jthreads are joined explicitly or at the end of their scope before the results are checked.
 */
#include "internal/base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/sync.h"
#include "internal/testing/fake_clock.h"

namespace qv {
namespace {

TEST(Chan, TrySendNeverBlocks) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  // Capacity 2 is already reached, so the third send is refused at once instead of waiting.
  EXPECT_FALSE(ch.TrySend(3)) << "full";
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(ch.TryRecv(), 1);
  // The receive freed one slot, so this send fits and queues behind 2, keeping FIFO order 2 then
  // 4.
  EXPECT_TRUE(ch.TrySend(4));
  EXPECT_EQ(ch.TryRecv(), 2);
  EXPECT_EQ(ch.TryRecv(), 4);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(Chan, EndedContextReturnsAtOnce) {
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelling first makes both calls return ErrCanceled from their ctx.Err check without ever
  // waiting; the full channel keeps only its first value.
  cancel();
  Chan<int> empty(1);
  Result<int> r = empty.Recv(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  Chan<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  EXPECT_TRUE(Is(full.Send(ctx, 2), ErrCanceled));
  EXPECT_EQ(full.Len(), 1u);
}

TEST(Chan, CloseDrainsThenReports) {
  Chan<std::string> ch(3);
  ASSERT_TRUE(ch.TrySend("a"));
  ASSERT_TRUE(ch.TrySend("b"));
  ch.Close();
  // A second Close changes nothing.
  ch.Close();
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.TrySend("c"));
  EXPECT_TRUE(Is(ch.Send(Background(), "c"), ErrChanClosed));
  // Values sent before Close still come out in order; only once the channel is drained does Recv
  // report ErrChanClosed.
  EXPECT_EQ(*ch.Recv(Background()), "a");
  EXPECT_EQ(*ch.Recv(Background()), "b");
  Result<std::string> end = ch.Recv(Background());
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), ErrChanClosed));
}

// A blocked Send or Recv wakes when another thread ends its context, closes the channel or
// makes room.
TEST(Chan, BlockedCallsWakeFromOtherThreads) {
  struct Case {
    const char* name;
    bool send;  // block in Send on a full channel, else in Recv on an empty one
    std::function<void(Chan<int>&, const CancelFunc&)> wake;
    const Sentinel* want;  // nullptr: success
  };
  const Case cases[] = {
      {"recv, cancelled", false, [](Chan<int>&, const CancelFunc& c) { c(); }, &ErrCanceled},
      {"send, cancelled", true, [](Chan<int>&, const CancelFunc& c) { c(); }, &ErrCanceled},
      {"recv, closed", false, [](Chan<int>& ch, const CancelFunc&) { ch.Close(); }, &ErrChanClosed},
      {"send, closed", true, [](Chan<int>& ch, const CancelFunc&) { ch.Close(); }, &ErrChanClosed},
      {"recv, value sent", false,
       [](Chan<int>& ch, const CancelFunc&) { ASSERT_TRUE(ch.TrySend(7)); }, nullptr},
      {"send, room made", true, [](Chan<int>& ch, const CancelFunc&) { ASSERT_TRUE(ch.TryRecv()); },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chan<int> ch(1);
    if (c.send) {
      ASSERT_TRUE(ch.TrySend(1));
    }
    auto [ctx, cancel] = WithCancel(Background());
    Event started;
    Error got;
    // started shows only that the thread is running, not that it is blocked yet; each wake must
    // work either way, since Send and Recv recheck closed, room and ctx.Err under the lock before
    // they wait.
    std::jthread t([&, ctx = ctx] {
      started.Set();
      if (c.send) {
        got = ch.Send(ctx, 2);
      } else {
        Result<int> r = ch.Recv(ctx);
        // A successful receive becomes an empty Error so both branches report through got.
        got = r ? Error() : r.error();
      }
    });
    started.Wait();
    c.wake(ch, cancel);
    t.join();
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << got.Text();
    } else {
      EXPECT_TRUE(Is(got, *c.want)) << got.Text();
    }
    // Cancelling again ends this case's context before the next iteration; finish returns early if
    // the case already cancelled it.
    cancel();
  }
}

TEST(Chan, DeadlineThroughFakeClock) {
  testing::FakeClock clock;
  // The deadline is one second of fake time; whether Advance runs before or after the thread
  // blocks, Recv sees the expiry, because it checks Err before waiting and the deadline callback
  // notifies notEmpty.
  auto [ctx, cancel] = WithTimeout(Background(), seconds(1), clock);
  Chan<int> ch(1);
  Error got;
  std::jthread t([&, ctx = ctx] { got = ch.Recv(ctx).error(); });
  clock.Advance(seconds(1));
  t.join();
  EXPECT_TRUE(Is(got, ErrDeadlineExceeded));
  EXPECT_EQ(got.Text(), "context deadline exceeded");
  cancel();
}

TEST(Chan, ReceiverMayDestroyTheChannelOnceItHasTheValueOrTheClose) {
  // A reply channel is often a local of the receiver, gone the moment Recv returns while the
  // sender is still waking it.
  for (int i = 0; i < 200; ++i) {
    // Heap allocation lets the test destroy the channel right after Recv returns, while the sender
    // may still be notifying inside TrySend or Close; each operation's own reference to the core
    // keeps that notify valid.
    auto ch = std::make_unique<Chan<int>>(1);
    // Even iterations send a value and odd ones close, so each wake path runs 100 times.
    const bool closing = i % 2 == 1;
    std::jthread sender([raw = ch.get(), closing] {
      if (closing) {
        raw->Close();
      } else {
        raw->TrySend(7);
      }
    });
    auto got = ch->Recv(Background());
    EXPECT_EQ(got.has_value(), !closing);
    ch.reset();
  }
}

TEST(Chan, ManyProducersAndConsumers) {
  Chan<int> ch(4);
  constexpr int producers = 4, consumers = 3, each = 500;
  std::atomic<int64_t> sum{0};
  std::atomic<int> received{0};
  {
    std::vector<std::jthread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&] {
        // Each producer sends 1 to 500, so the expected total is 4 × 500 × 501 / 2 = 501000.
        for (int i = 1; i <= each; ++i) EXPECT_FALSE(ch.Send(Background(), i));
      });
    }
    for (int c = 0; c < consumers; ++c) {
      threads.emplace_back([&] {
        for (;;) {
          Result<int> r = ch.Recv(Background());
          if (!r) return;
          sum += *r;
          ++received;
        }
      });
    }
    // Only the producers are joined before Close, so every value is queued before closing;
    // consumers then drain and stop on ErrChanClosed, and leaving the scope joins them.
    for (int p = 0; p < producers; ++p) threads[p].join();
    ch.Close();
  }
  EXPECT_EQ(received.load(), producers * each);
  EXPECT_EQ(sum.load(), int64_t{producers} * each * (each + 1) / 2);
}

// One thread waits on two channels with a waker: every value from both arrives, the closing of
// each is seen, and a dropped watch no longer wakes.
TEST(Chan, WakerWaitsOnSeveralChannels) {
  Chan<int> a(2), b(2);
  auto w = std::make_shared<ChanWaker>();
  int64_t sum = 0;
  int got = 0;
  constexpr int each = 300;
  {
    Chan<int>::Watcher wa = a.Watch(w), wb = b.Watch(w);
    std::jthread reader([&] {
      bool aOpen = true, bOpen = true;
      while (aOpen || bOpen) {
        // Seq is read before the channels are tried: a value arriving after this read bumps Seq,
        // so Wait(seen) returns at once instead of missing it.
        const uint64_t seen = w->Seq();
        bool any = false;
        for (auto [ch, open] : {std::pair{&a, &aOpen}, std::pair{&b, &bOpen}}) {
          if (!*open) continue;
          // Closed is read before TryRecv: if the channel was already closed then and TryRecv
          // finds it empty, nothing more can arrive, so marking it done loses no value.
          const bool closed = ch->Closed();
          if (std::optional<int> v = ch->TryRecv()) {
            sum += *v;
            ++got;
            any = true;
          } else if (closed) {
            *open = false;
            any = true;
          }
        }
        if (!any) w->Wait(seen);
      }
    });
    std::jthread pa([&] {
      for (int i = 1; i <= each; ++i) EXPECT_FALSE(a.Send(Background(), i));
      a.Close();
    });
    std::jthread pb([&] {
      for (int i = 1; i <= each; ++i) EXPECT_FALSE(b.Send(Background(), -i));
      b.Close();
    });
  }
  EXPECT_EQ(got, 2 * each);
  // Channel a carries 1 to 300 and b carries -1 to -300, so with got at 600 a zero sum shows the
  // values of both channels arrived.
  EXPECT_EQ(sum, 0);

  Chan<int> c(1);
  const uint64_t before = w->Seq();
  { Chan<int>::Watcher wc = c.Watch(w); }
  ASSERT_TRUE(c.TrySend(1));
  EXPECT_EQ(w->Seq(), before) << "a released watch wakes nobody";
}

}  // namespace
}  // namespace qv
