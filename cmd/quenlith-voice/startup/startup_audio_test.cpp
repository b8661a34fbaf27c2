// Start-up's audio device: built idle, started on demand with three attempts 300 ms apart.

#include "cmd/quenlith-voice/startup/startup_audio.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/audio/device_testing.h"

namespace qv::cmd {
namespace {

// The fake backend refuses its first three opens. Start-up must open nothing, and one Start must
// try exactly three times before giving up.
TEST(StartupAudioTest, DeviceIsBuiltIdleAndRetriesItsStart) {
  qv::testing::FakeClock clock;
  auto backend = std::make_unique<audio::devicetest::fakeBackend>();
  audio::devicetest::fakeBackend* fake = backend.get();
  const Error refused = New("fake: no device");
  fake->set([&] { fake->openErrors = {refused, refused, refused}; });

  std::unique_ptr<audio::duplexDevice> dev = startupAudioDevice(std::move(backend), clock);
  ASSERT_NE(dev, nullptr);
  {
    std::lock_guard lock(fake->mu);
    EXPECT_TRUE(fake->opens.empty()) << "nothing is opened at start-up";
  }
  // These are the capacities of the two channels the device hands out: 32 frames and 8 playback
  // events.
  EXPECT_EQ(dev->Frames().Cap(), 32u);
  EXPECT_EQ(dev->PlaybackEvents().Cap(), 8u);

  Error err;
  // Start blocks on the fake clock between attempts, so it runs on its own thread while this one
  // drives time.
  std::thread starter([&] { err = dev->Start(Background(), 1); });
  // Three attempts need two 300 ms pauses. Each round waits for one registered timer before
  // advancing, so the advance never lands before Start sleeps.
  for (int pause = 0; pause < 2; ++pause) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(milliseconds(300));
  }
  starter.join();
  // Every attempt failed, so the queued refusal comes back as Start's error.
  EXPECT_TRUE(Is(err, refused)) << err.Text();
  std::lock_guard lock(fake->mu);
  EXPECT_EQ(fake->opens.size(), 3u);
}

// With default arguments there is no backend, so audio::NewDevice builds the device. Closing a
// device that never started reports no error.
TEST(StartupAudioTest, RealDeviceClosesWithoutHavingOpened) {
  std::unique_ptr<audio::duplexDevice> dev = startupAudioDevice();
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->EchoStatus(), audio::EchoStatus{});
  EXPECT_FALSE(dev->Close());
}

TEST(StartupAudioTest, CueServiceOverTheDevice) {
  auto backend = std::make_unique<audio::devicetest::fakeBackend>();
  std::unique_ptr<audio::duplexDevice> dev = startupAudioDevice(std::move(backend));

  // Muted by the setting: the start-up chime is refused at once.
  Result<std::unique_ptr<speech::Notifications>> cues = startupCues(*dev, true);
  ASSERT_TRUE(cues) << cues.error().Text();
  // Notify is answered at once with ErrNotificationMuted rather than playing the chime.
  speech::NotificationChan start =
      (*cues)->Notify(Background(), speech::CueRequest{earcon::Kind::Start, {}});
  Result<speech::NotificationResult> r = start->Recv(Background());
  ASSERT_TRUE(r);
  EXPECT_TRUE(Is(r->Err, speech::ErrNotificationMuted));
  // Both the service and the device close cleanly, so the null result comes back unchanged.
  EXPECT_FALSE(closeAudio(nullptr, cues->get(), dev.get()));

  // A service that cannot start closes the device and ends start-up.
  std::unique_ptr<audio::duplexDevice> other =
      startupAudioDevice(std::make_unique<audio::devicetest::fakeBackend>());
  const Error broken = New("cues: broken");
  Result<std::unique_ptr<speech::Notifications>> failed =
      startupCues(*other, false, [&](audio::OutputCuePlayer*) {
        return Result<std::unique_ptr<speech::Notifications>>(broken);
      });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), broken));
  EXPECT_EQ(other->Start(Background(), 1).Text(), "audio: device is closed");
}

// A device whose Close fails, for the shutdown's report.
class unclosableDevice final : public audio::Device {
 public:
  // Only Close fails; every other override succeeds, and two one-slot channels back Frames and
  // PlaybackEvents.
  Error Close() override { return New("fake: close"); }
  Error EndPlayback(const Context&, uint64_t) override { return nullptr; }
  Chan<audio::Frame>& Frames() override { return frames; }
  Error Play(const Context&, uint64_t, const core::PCM&) override { return nullptr; }
  Chan<audio::PlaybackEvent>& PlaybackEvents() override { return events; }
  Error SetInputWanted(bool) override { return nullptr; }
  Error Start(const Context&, uint64_t) override { return nullptr; }
  Error StopCapture() override { return nullptr; }
  Error StopPlayback() override { return nullptr; }
  Chan<audio::Frame> frames{1};
  Chan<audio::PlaybackEvent> events{1};
};

// Cues are null in every case, so only the device's Close can fail. The earlier error and the
// fixed line are joined with a newline.
TEST(StartupAudioTest, ShutdownReportsAudioThatDidNotClose) {
  unclosableDevice dev;
  struct Case {
    const char* name;
    Error result;
    audio::Device* device;
    std::string want;
  };
  // With no device, closeAudio returns the null result, whose text is empty.
  const Case cases[] = {
      {"nothing to close", nullptr, nullptr, ""},
      {"device fails alone", nullptr, &dev, "audio resource shutdown could not be confirmed"},
      {"after an earlier error", New("application loop failed"), &dev,
       "application loop failed\naudio resource shutdown could not be confirmed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(closeAudio(c.result, nullptr, c.device).Text(), c.want);
  }
}

}  // namespace
}  // namespace qv::cmd
