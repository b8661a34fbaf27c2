// Both stream backends (PortAudio's and the sound server's own protocol) against the real sound
// server (PulseAudio with a 16 kHz mono null sink "null16" as the
// default sink and its monitor as the default source; scripts/with-services.sh provides it).

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/audio/stream/portaudio_backend.h"
#include "internal/audio/stream/pulse_backend.h"
#include "internal/audio/stream/soundserver_testing.h"
#include "internal/testing/command.h"

namespace qv::audio {
namespace {

using qv::testing::CommandResult;
using qv::testing::RunCommand;

// The backends, by name, each test runs on.
struct backendCase {
  const char* name;
  std::unique_ptr<streamBackend> (*make)();
};
constexpr backendCase backends[] = {{"portaudio", newPaBackend}, {"pulse", newPulseBackend}};

using BackendSoundServer = soundServerTest;

void playsAToneAndCapturesIt(std::unique_ptr<streamBackend> b) {
  Result<streamFormat> f = b->Open(Background(), streamDuplex);
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  ASSERT_FALSE(b->Start(1));
  ASSERT_TRUE(b->Time().has_value());

  // 440 Hz at half scale on every output channel, written as the ring makes room.
  const int ch = f->OutputChannels;
  const auto total = static_cast<size_t>(f->Rate * 1.5);
  std::vector<float> tone(total * ch);
  for (size_t i = 0; i < total; i++) {
    float v = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * i / f->Rate));
    for (int c = 0; c < ch; c++) tone[i * ch + c] = v;
  }
  size_t written = 0;
  double loudest = 0;
  size_t packets = 0;
  auto deadline = std::chrono::steady_clock::now() + serverWait;
  while (std::chrono::steady_clock::now() < deadline && loudest < 0.2) {
    if (written < total) {
      Result<int> n =
          b->Write(playToken{1, 1, 1}, std::span<const float>(tone).subspan(written * ch));
      ASSERT_TRUE(n.has_value()) << n.error().Text();
      written += static_cast<size_t>(*n);
    }
    duplexPacket p;
    Result<bool> got = b->Read(p);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    if (!*got) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the worker's wake period
      continue;
    }
    packets++;
    ASSERT_EQ(p.Capture.Channels, f->InputChannels);
    double sum = 0;
    for (float s : p.Capture.Samples) sum += double(s) * s;
    if (!p.Capture.Samples.empty()) {
      loudest = std::max(loudest, std::sqrt(sum / p.Capture.Samples.size()));
    }
  }
  EXPECT_GT(packets, 0u);
  // A half-scale sine has an RMS of about 0.35; the monitor returns it through a 16 kHz sink.
  EXPECT_GT(loudest, 0.2) << "the played tone was not heard on the capture side";
  EXPECT_FALSE(b->Stop());
  EXPECT_FALSE(b->Close());
}

TEST_F(BackendSoundServer, PlaysAToneAndCapturesItFromTheMonitor) {
  for (const backendCase& c : backends) {
    SCOPED_TRACE(c.name);
    playsAToneAndCapturesIt(c.make());
  }
}

void reportsANewDefaultSinkOnce(std::unique_ptr<streamBackend> b) {
  const CommandResult module =
      RunCommand("pactl load-module module-null-sink sink_name=qvroute16 rate=16000 channels=1",
                 {.trimEnd = true});
  ASSERT_EQ(module.status, 0) << module.output;
  const CommandResult oldSink = RunCommand("pactl get-default-sink", {.trimEnd = true});
  ASSERT_EQ(oldSink.status, 0) << oldSink.output;

  Result<streamFormat> f = b->Open(Background(), streamDuplex);
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  ASSERT_FALSE(b->Start(1));
  ASSERT_EQ(RunCommand("pactl set-default-sink qvroute16").status, 0);

  int reports = 0;
  auto deadline = std::chrono::steady_clock::now() + serverWait;
  auto settle = deadline;
  while (std::chrono::steady_clock::now() < std::min(deadline, settle)) {
    Result<bool> changed = b->RouteChanged();
    ASSERT_TRUE(changed.has_value()) << changed.error().Text();
    if (*changed) {
      reports++;
      // Keep watching a while longer: the change must not be reported again.
      settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    }
    duplexPacket p;
    while (b->Read(p).value_or(false)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the worker's wake period
  }
  EXPECT_EQ(reports, 1);
  EXPECT_FALSE(b->StreamInvalidated());
  EXPECT_FALSE(b->Stop());
  EXPECT_FALSE(b->Close());
  RunCommand("pactl set-default-sink " + oldSink.output);
  RunCommand("pactl unload-module " + module.output);
}

TEST_F(BackendSoundServer, ReportsANewDefaultSinkOnce) {
  for (const backendCase& c : backends) {
    SCOPED_TRACE(c.name);
    reportsANewDefaultSinkOnce(c.make());
  }
}

}  // namespace
}  // namespace qv::audio
