// The cues on the real sound server: PulseAudio with a 16 kHz mono null sink as the default sink
// (scripts/with-services.sh provides it). Each cue plays on the idle duplex device while parec
// records the sink's monitor; the sound that comes back must last as long as the rendered cue,
// within one 10 ms driver buffer.

#include <gtest/gtest.h>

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
#include "internal/testing/command.h"
#include "internal/testing/services.h"
#include "internal/testing/temp_dir.h"

namespace qv::speech {
namespace {

constexpr Duration serverDeadline = seconds(15);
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

// Records the null sink's monitor at 16 kHz for `seconds` into a raw file on its own thread.
class monitorRecording {
 public:
  monitorRecording(const std::string& path, double seconds) : path_(path) {
    recorder_ = std::jthread([this, seconds] {
      result_ = qv::testing::RunCommand(
          "timeout -s INT " + std::to_string(seconds) +
          " parec --device=null16.monitor --rate=16000 --channels=1 --format=s16le "
          "--latency-msec=10 --raw " +
          qv::testing::ShellQuote(path_));
    });
  }
  // Waits until samples flow into the file (the monitor always carries the sink's silence).
  bool waitStarted() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      std::error_code ec;
      if (std::filesystem::file_size(path_, ec) >= 640 && !ec) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Waits for the recording to end and returns its samples.
  std::vector<float> samples() {
    recorder_.join();
    std::ifstream in(path_, std::ios::binary);
    std::vector<float> out;
    int16_t v = 0;
    while (in.read(reinterpret_cast<char*>(&v), sizeof v)) out.push_back(v / 32768.0f);
    return out;
  }

 private:
  std::string path_;
  qv::testing::CommandResult result_;
  std::jthread recorder_;
};

TEST(NotificationsSoundServer, EachCueIsHeardForItsLength) {
  if (!qv::testing::ServiceAvailable("QV_TEST_SOUND_SERVER")) {
    if (qv::testing::ServicesRequired()) {
      FAIL() << "QV_TEST_SOUND_SERVER is not set; the sound server is required";
    }
    GTEST_SKIP() << "no test sound server (set QV_TEST_SOUND_SERVER=1, see "
                    "scripts/with-services.sh)";
  }
  qv::testing::PinAlsaPlugins();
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
  for (const cue& c : cues) {
    SCOPED_TRACE(c.name);
    Result<core::PCM> pcm = earcon::Render(c.kind, 44100);
    ASSERT_TRUE(pcm) << pcm.error().Text();
    // Long enough for the stream to open, the cue to play and the sink to drain.
    const double length = static_cast<double>(pcm->Samples.size()) / pcm->Rate;
    monitorRecording rec(dir.path() + "/" + c.name + ".raw", length + 1.2);
    ASSERT_TRUE(rec.waitStarted()) << "parec recorded nothing";
    auto [ctx, cancel] = WithTimeout(Background(), serverDeadline);
    Error played = dev->PlayOutputCue(ctx, *pcm);
    cancel();
    ASSERT_FALSE(played) << played.Text();
    const std::vector<float> heard = rec.samples();
    const double want = audibleSeconds(pcm->Samples, pcm->Rate, level);
    const double got = audibleSeconds(heard, 16000, level);
    std::printf("%-11s rendered %.4f s audible, heard %.4f s on the monitor\n", c.name, want, got);
    EXPECT_NEAR(got, want, driverBuffer);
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
