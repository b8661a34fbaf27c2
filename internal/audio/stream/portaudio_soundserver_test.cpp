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
// How long a stream may deliver no packet at all before the test takes it for dead. PortAudio's
// ALSA host ends its stream thread when the pulse plugin reports an error, as a starved plugin
// may just after the start: nothing comes after that. Such a stream is opened again, as the
// speech session opens the device again once the device has judged its stream stalled.
constexpr auto deadAfter = std::chrono::seconds(5);

// The loudness of a chunk's samples (RMS); 0 for none.
double rms(std::span<const float> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float s : samples) sum += double(s) * s;
  return std::sqrt(sum / samples.size());
}

// What one stream delivered while the tone played.
struct listening {
  size_t packets = 0, lostCapture = 0, withoutCapture = 0;
  double loudest = 0;        // the loudest capture packet
  double loudestPlayed = 0;  // the loudest render packet
  bool dead = false;         // no packet came for deadAfter
};

// Plays the tone on the started stream of `b` until the capture side hears it, the stream turns
// out dead, or `until`.
void playTone(streamBackend& b, const streamFormat& f, std::chrono::steady_clock::time_point until,
              listening& heard) {
  // One second of 440 Hz at half scale on every output channel (a whole number of cycles, so it
  // repeats without a seam), written over and over as the ring makes room.
  const int ch = f.OutputChannels;
  const auto period = static_cast<size_t>(f.Rate);
  std::vector<float> tone(period * ch);
  for (size_t i = 0; i < period; i++) {
    float v = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * i / f.Rate));
    for (int c = 0; c < ch; c++) tone[i * ch + c] = v;
  }
  size_t written = 0;
  auto lastPacket = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until && heard.loudest < 0.2) {
    Result<int> n =
        b.Write(playToken{1, 1, 1}, std::span<const float>(tone).subspan((written % period) * ch));
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    written += static_cast<size_t>(*n);
    duplexPacket p;
    Result<bool> got = b.Read(p);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    if (!*got) {
      if (std::chrono::steady_clock::now() - lastPacket > deadAfter) {
        heard.dead = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the worker's wake period
      continue;
    }
    lastPacket = std::chrono::steady_clock::now();
    heard.packets++;
    ASSERT_EQ(p.Capture.Channels, f.InputChannels);
    heard.lostCapture += p.LostCapture ? 1 : 0;
    heard.withoutCapture += p.Capture.Samples.empty() ? 1 : 0;
    heard.loudestPlayed = std::max(heard.loudestPlayed, rms(p.Render.Samples));
    heard.loudest = std::max(heard.loudest, rms(p.Capture.Samples));
  }
}

void playsAToneAndCapturesIt(std::unique_ptr<streamBackend> b) {
  const auto began = std::chrono::steady_clock::now();
  listening heard;
  for (int opened = 1;; opened++) {
    Result<streamFormat> f = b->Open(Background(), streamDuplex);
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    ASSERT_FALSE(b->Start(1));
    ASSERT_TRUE(b->Time().has_value());
    heard = listening{};
    playTone(*b, *f, began + heardWait, heard);
    if (::testing::Test::HasFatalFailure()) return;
    if (!heard.dead || std::chrono::steady_clock::now() >= began + heardWait) break;
    std::printf("stream %d delivered nothing for %lld s after %zu packets; opening it again\n",
                opened, static_cast<long long>(deadAfter.count()), heard.packets);
    const Error stopped = b->Stop();
    const Error closed = b->Close();
    if (stopped || closed) std::printf("its stop: %s\n", Join({stopped, closed}).Text().c_str());
  }
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  if (heard.loudest > 0.2) {
    std::printf("the tone was heard after %.2f s (%zu packets, %zu with capture lost)\n", waited,
                heard.packets, heard.lostCapture);
  }
  EXPECT_GT(heard.packets, 0u);
  // A half-scale sine has an RMS of about 0.35; the monitor returns it through a 16 kHz sink.
  EXPECT_GT(heard.loudest, 0.2) << "the played tone was not heard on the capture side in " << waited
                                << " s: " << heard.packets << " packets, " << heard.lostCapture
                                << " with capture lost, " << heard.withoutCapture
                                << " without capture samples; the loudest packet played "
                                << heard.loudestPlayed;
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
