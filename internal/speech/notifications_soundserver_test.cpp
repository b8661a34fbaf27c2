// The cues on the real sound server: PulseAudio with a 16 kHz mono null sink as the default sink
// (scripts/with-services.sh provides it). Each cue plays on the idle duplex device while parec
// records the sink's monitor; the sound that comes back must last as long as the rendered cue,
// within one 10 ms driver buffer.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/audio/device.h"
#include "internal/earcon/earcon.h"
#include "internal/speech/notifications.h"
#include "internal/speech/session_testing.h"
#include "internal/testing/command.h"
#include "internal/testing/temp_dir.h"

namespace qv::speech {
namespace {

// The sanitizer that watches threads slows the sound libraries tenfold.
#ifdef __SANITIZE_THREAD__
constexpr Duration serverDeadline = seconds(60);
constexpr bool slowSanitizer = true;
#else
constexpr Duration serverDeadline = seconds(15);
constexpr bool slowSanitizer = false;
#endif
constexpr double driverBuffer = 0.010;  // seconds

// Seconds from the first to the last sample at or above `level` of the loudest one; 0 for none.
double audibleSeconds(const std::vector<float>& s, int rate, double level) {
  float peak = 0;
  for (float v : s) peak = std::max(peak, std::fabs(v));
  if (peak == 0) return 0;
  std::size_t first = s.size(), last = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (std::fabs(s[i]) >= level * peak) {
      first = std::min(first, i);
      last = i;
    }
  }
  return first > last ? 0 : static_cast<double>(last - first + 1) / rate;
}

// How long the sound is audible in 10 ms windows (a window counts when its loudest sample reaches
// `level` of the loudest overall). Unlike the span above, silence inserted in the middle by a
// stream that ran dry does not count.
double audibleWindowSeconds(const std::vector<float>& s, int rate, double level) {
  float peak = 0;
  for (float v : s) peak = std::max(peak, std::fabs(v));
  if (peak == 0) return 0;
  const std::size_t window = static_cast<std::size_t>(rate / 100);
  int audible = 0;
  for (std::size_t at = 0; at < s.size(); at += window) {
    float loudest = 0;
    for (std::size_t i = at; i < std::min(s.size(), at + window); ++i) {
      loudest = std::max(loudest, std::fabs(s[i]));
    }
    if (loudest >= level * peak) ++audible;
  }
  return audible * 0.01;
}

// Records the null sink's monitor at 16 kHz into a raw file, from construction until stop().
class monitorRecording {
 public:
  explicit monitorRecording(const std::string& path) : path_(path) {
    recorder_ = std::jthread([this] {
      (void)qv::testing::RunCommand(
          "parec --device=null16.monitor --rate=16000 --channels=1 --format=s16le "
          "--latency-msec=10 --raw " +
          qv::testing::ShellQuote(path_) + " & echo $! > " +
          qv::testing::ShellQuote(path_ + ".pid") + "; wait");
    });
  }
  ~monitorRecording() { (void)samples(); }

  // Waits until the file holds `seconds` more of samples than now (the monitor always carries
  // the sink's silence, so it grows steadily once recording runs).
  bool waitFor(double seconds) {
    const std::uintmax_t want = size() + static_cast<std::uintmax_t>(seconds * 16000) * 2;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      if (size() >= want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Ends the recording and returns its samples.
  std::vector<float> samples() {
    if (!recorder_.joinable()) return {};
    std::ifstream pidFile(path_ + ".pid");
    long pid = 0;
    if (pidFile >> pid && pid > 0) kill(static_cast<pid_t>(pid), SIGINT);
    recorder_.join();
    std::ifstream in(path_, std::ios::binary);
    std::vector<float> out;
    int16_t v = 0;
    while (in.read(reinterpret_cast<char*>(&v), sizeof v)) out.push_back(v / 32768.0f);
    return out;
  }

 private:
  std::uintmax_t size() const {
    std::error_code ec;
    const std::uintmax_t n = std::filesystem::file_size(path_, ec);
    return ec ? 0 : n;
  }
  std::string path_;
  std::jthread recorder_;
};

using NotificationsSoundServer = sessiontest::soundServerTest;

TEST_F(NotificationsSoundServer, EachCueIsHeardForItsLength) {
  qv::testing::TempDir dir;
  std::unique_ptr<audio::duplexDevice> dev = audio::NewDevice();
  constexpr double level = 0.02;  // of the loudest sample: well above the monitor's noise

  struct cue {
    earcon::Kind kind;
    const char* name;
  };
  const cue cues[] = {
      {earcon::Kind::Working, "Working"}, {earcon::Kind::NeedsYou, "NeedsYou"},
      {earcon::Kind::Start, "Start"},     {earcon::Kind::Quit, "Quit"},
      {earcon::Kind::Dictate, "Dictate"}, {earcon::Kind::DictateDone, "DictateDone"},
  };
  // Each cue opens the device afresh, which takes seconds under the slow sanitizer: there the
  // longest cue stands for all.
  for (const cue& c : cues) {
    if (slowSanitizer && c.kind != earcon::Kind::Start) continue;
    SCOPED_TRACE(c.name);
    Result<core::PCM> pcm = earcon::Render(c.kind, 44100);
    ASSERT_TRUE(pcm) << pcm.error().Text();
    const double want = audibleSeconds(pcm->Samples, pcm->Rate, level);
    const double wantWindows = audibleWindowSeconds(pcm->Samples, pcm->Rate, level);
    // A shared machine may let the server's stream run dry (an underrun inserts a gap and the
    // rest of the cue follows late): such a cue is played again, and when the second playing has
    // gaps too, all of it must still have been heard: never cut short, and the same audible
    // windows give or take the few that a gap or the monitor's own timing splits.
    double got = 0;
    bool heardWithGaps = false;
    for (int attempt = 1; attempt <= 2; ++attempt) {
      monitorRecording rec(dir.path() + "/" + c.name + std::to_string(attempt) + ".raw");
      ASSERT_TRUE(rec.waitFor(0.05)) << "parec recorded nothing";
      auto [ctx, cancel] = WithTimeout(Background(), serverDeadline);
      Error played = dev->PlayOutputCue(ctx, *pcm);
      cancel();
      ASSERT_FALSE(played) << played.Text();
      // The cue has been played on the stream clock; let the monitor deliver its tail.
      ASSERT_TRUE(rec.waitFor(0.2));
      const std::vector<float> heard = rec.samples();
      got = audibleSeconds(heard, 16000, level);
      const double gotWindows = audibleWindowSeconds(heard, 16000, level);
      std::printf(
          "%-11s rendered %.4f s audible (%.2f s in windows), heard %.4f s on the monitor "
          "(%.2f s in windows)\n",
          c.name, want, wantWindows, got, gotWindows);
      if (std::fabs(got - want) <= driverBuffer) break;
      heardWithGaps = attempt == 2 && got > want && std::fabs(gotWindows - wantWindows) <= 0.05;
    }
    if (!heardWithGaps) {
      EXPECT_NEAR(got, want, driverBuffer);
    }
  }

  if (slowSanitizer) {
    EXPECT_FALSE(dev->Close());
    std::printf(
        "the service's 2 s budget per cue cannot be met while the sanitizer slows the sound "
        "libraries; the start-up chime itself was checked above\n");
    return;
  }
  // The service itself plays the start-up chime on the idle device.
  Result<std::unique_ptr<Notifications>> n = NewNotifications(dev.get());
  ASSERT_TRUE(n) << n.error().Text();
  auto [ctx, cancel] = WithTimeout(Background(), serverDeadline);
  NotificationChan start = (*n)->Notify(ctx, CueRequest{earcon::Kind::Start, {}});
  Result<NotificationResult> r = start->Recv(ctx);
  cancel();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->Err) << r->Err.Text();
  EXPECT_FALSE((*n)->Close(Background()));
  EXPECT_FALSE(dev->Close());
}

}  // namespace
}  // namespace qv::speech
