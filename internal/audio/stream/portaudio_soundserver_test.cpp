// Both stream backends (PortAudio's and the sound server's own protocol) against the real sound
// server (PulseAudio with a 16 kHz mono null sink "null16" as the
// default sink and its monitor as the default source; scripts/with-services.sh provides it).

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>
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

// How long a tone plays before the test stops listening for it. PortAudio reaches the server
// through ALSA's pulse plugin, whose duplex stream may deliver seconds of capture without input
// (or late) on a busy machine; the tone sounds until it is heard, so a slow start only delays the
// test.
constexpr auto heardWait = std::chrono::seconds(30);

// The loudness of a chunk's samples (RMS); 0 for none.
double rms(std::span<const float> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float s : samples) sum += double(s) * s;
  return std::sqrt(sum / samples.size());
}

void playsAToneAndCapturesIt(std::unique_ptr<streamBackend> b) {
  Result<streamFormat> f = b->Open(Background(), streamDuplex);
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  ASSERT_FALSE(b->Start(1));
  ASSERT_TRUE(b->Time().has_value());

  // One second of 440 Hz at half scale on every output channel (a whole number of cycles, so it
  // repeats without a seam), written over and over as the ring makes room until it is heard.
  const int ch = f->OutputChannels;
  const auto period = static_cast<size_t>(f->Rate);
  std::vector<float> tone(period * ch);
  for (size_t i = 0; i < period; i++) {
    float v = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * i / f->Rate));
    for (int c = 0; c < ch; c++) tone[i * ch + c] = v;
  }
  size_t written = 0;
  double loudest = 0, loudestPlayed = 0;
  size_t packets = 0, lostCapture = 0, withoutCapture = 0;
  const auto began = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < began + heardWait && loudest < 0.2) {
    Result<int> n =
        b->Write(playToken{1, 1, 1}, std::span<const float>(tone).subspan((written % period) * ch));
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    written += static_cast<size_t>(*n);
    duplexPacket p;
    Result<bool> got = b->Read(p);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    if (!*got) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the worker's wake period
      continue;
    }
    packets++;
    ASSERT_EQ(p.Capture.Channels, f->InputChannels);
    lostCapture += p.LostCapture ? 1 : 0;
    withoutCapture += p.Capture.Samples.empty() ? 1 : 0;
    loudestPlayed = std::max(loudestPlayed, rms(p.Render.Samples));
    loudest = std::max(loudest, rms(p.Capture.Samples));
  }
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  if (loudest > 0.2) {
    std::printf("the tone was heard after %.2f s (%zu packets, %zu with capture lost)\n", waited,
                packets, lostCapture);
  }
  EXPECT_GT(packets, 0u);
  // A half-scale sine has an RMS of about 0.35; the monitor returns it through a 16 kHz sink.
  EXPECT_GT(loudest, 0.2) << "the played tone was not heard on the capture side in " << waited
                          << " s: " << packets << " packets, " << lostCapture
                          << " with capture lost, " << withoutCapture
                          << " without capture samples; the loudest packet played "
                          << loudestPlayed;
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
