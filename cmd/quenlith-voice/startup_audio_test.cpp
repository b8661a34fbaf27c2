// Start-up's audio device: built idle, started on demand with three attempts 300 ms apart.

#include "cmd/quenlith-voice/startup_audio.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/audio/device_testing.h"

namespace qv::cmd {
namespace {

TEST(StartupAudioTest, DeviceIsBuiltIdleAndRetriesItsStart) {
  qv::testing::FakeClock clock;
  auto backend = std::make_unique<audio::devicetest::fakeBackend>();
  audio::devicetest::fakeBackend* fake = backend.get();
  const Error refused = New("fake: no device");
  // Every open fails, so all three start attempts are used up.
  fake->set([&] { fake->openErrors = {refused, refused, refused}; });

  std::unique_ptr<audio::duplexDevice> dev = startupAudioDevice(std::move(backend), clock);
  ASSERT_NE(dev, nullptr);
  {
    std::lock_guard lock(fake->mu);
    EXPECT_TRUE(fake->opens.empty()) << "nothing is opened at start-up";
  }
  EXPECT_EQ(dev->Frames().Cap(), 32u);
  EXPECT_EQ(dev->PlaybackEvents().Cap(), 8u);

  Error err;
  // Start blocks on the fake clock between attempts, so it runs on its own thread while this one
  // advances time.
  std::thread starter([&] { err = dev->Start(Background(), 1); });
  // Three attempts have two pauses; each waits for the retry timer and moves time on by 300 ms.
  for (int pause = 0; pause < 2; ++pause) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(milliseconds(300));
  }
  starter.join();
  // After the last attempt, the open error itself is returned.
  EXPECT_TRUE(Is(err, refused)) << err.Text();
  std::lock_guard lock(fake->mu);
  EXPECT_EQ(fake->opens.size(), 3u);
}

TEST(StartupAudioTest, RealDeviceClosesWithoutHavingOpened) {
  // With no backend this builds the real device; closing it succeeds although it was never
  // started.
  std::unique_ptr<audio::duplexDevice> dev = startupAudioDevice();
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->EchoStatus(), audio::EchoStatus{});
  EXPECT_FALSE(dev->Close());
}

}  // namespace
}  // namespace qv::cmd
