// The driver-to-worker wake: nothing posted is slept through, a wait without a post ends at its
// deadline.

#include "internal/audio/stream/packet_wake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qv::audio {
namespace {

using steady = std::chrono::steady_clock;

TEST(PacketWakeTest, PostBeforeTheWaitEndsItAndDeadlineEndsAnIdleWait) {
  packetWake w;
  const uint32_t seen = w.Seen();
  w.Post();
  // Posted after `seen` was taken: the wait must not sleep, however long its deadline.
  EXPECT_TRUE(w.Wait(seen, steady::now() + std::chrono::hours(1)));
  EXPECT_FALSE(w.Wait(w.Seen(), steady::now() + std::chrono::milliseconds(20)));
  EXPECT_FALSE(w.Wait(w.Seen(), steady::now() - std::chrono::seconds(1))) << "past deadline";
}

// A driver thread posts one packet at a time and waits for the reader to take it; the reader
// sleeps between packets. A post lost between the reader's check and its sleep would leave
// both waiting until the hour-long deadline (the test would time out).
TEST(PacketWakeTest, PingPongLosesNoPost) {
  constexpr int rounds = 20000;
  packetWake toReader, toDriver;
  std::atomic<int> produced{0}, taken{0};
  std::jthread driver([&] {
    uint32_t seen = toDriver.Seen();
    for (int i = 0; i < rounds; ++i) {
      produced.store(i + 1);
      toReader.Post();
      while (taken.load() < i + 1) {
        toDriver.Wait(seen, steady::now() + std::chrono::hours(1));
        seen = toDriver.Seen();
      }
    }
  });
  uint32_t seen = toReader.Seen();
  while (taken.load() < rounds) {
    if (produced.load() > taken.load()) {
      taken.fetch_add(1);
      toDriver.Post();
      continue;
    }
    toReader.Wait(seen, steady::now() + std::chrono::hours(1));
    seen = toReader.Seen();
  }
  driver.join();
  EXPECT_EQ(taken.load(), rounds);
}

}  // namespace
}  // namespace qv::audio
