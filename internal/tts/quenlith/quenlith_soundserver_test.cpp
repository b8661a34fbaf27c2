// The maker's voice on the real path: its loopback peer plays the cloud service and answers with
// a spoken sentence (espeak-ng at the service's 24 kHz), the speech session speaks it through
// the real duplex device on the real sound server (PulseAudio with a 16 kHz mono null sink as the
// default sink; scripts/with-services.sh provides it), and the reply ends with "playback_done"
// only once the sound has gone through the sink.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/audio/device.h"
#include "internal/speech/session_testing.h"
#include "internal/testing/http_server.h"
#include "internal/testing/spoken_audio.h"
#include "internal/testing/temp_dir.h"
#include "internal/tts/quenlith/quenlith.h"

namespace qv::tts::quenlith {
namespace {

constexpr int serviceRate = 24000;
constexpr Duration serverDeadline = seconds(15);

using QuenlithSoundServer = speech::sessiontest::soundServerTest;

// 16-bit little-endian PCM bytes of `samples`, as the service sends them.
std::string pcmBytes(const std::vector<float>& samples) {
  std::string out;
  out.reserve(samples.size() * 2);
  for (float s : samples) {
    const auto v = static_cast<int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767));
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
  }
  return out;
}

TEST_F(QuenlithSoundServer, CloudSentenceIsPlayedToTheEndOfTheSink) {
  if (!qv::testing::SpeechToolsAvailable()) {
    if (qv::testing::ServicesRequired()) FAIL() << "espeak-ng and sox are needed for the voice";
    GTEST_SKIP() << "espeak-ng and sox are needed for the voice";
  }
  // The service's answer: a sentence at its own rate, converted from espeak-ng's 16 kHz.
  qv::testing::TempDir dir;
  Result<std::vector<float>> spoken =
      qv::testing::SpeakToSamples(dir.path(), "Your timer is set for ten minutes.", "reply");
  ASSERT_TRUE(spoken.has_value()) << spoken.error().Text();
  std::vector<float> atService;
  for (size_t i = 0; i * 16000 / serviceRate < spoken->size(); ++i) {
    atService.push_back((*spoken)[i * 16000 / serviceRate]);
  }
  const double seconds = static_cast<double>(atService.size()) / serviceRate;

  qv::testing::HTTPServer srv;
  qv::testing::HTTPReply reply;
  reply.content_type = "application/octet-stream";
  reply.body = pcmBytes(atService);
  srv.Reply("POST", "/api/speech/synthesize", reply);
  Config cfg;
  cfg.BaseURL = srv.URL("/");
  cfg.Token = [] { return std::string("tok"); };
  cfg.Voice = "Cherry";
  Result<std::unique_ptr<Client>> client = New(std::move(cfg));
  ASSERT_TRUE(client.has_value()) << client.error().Text();

  std::unique_ptr<audio::duplexDevice> dev = audio::NewDevice();
  auto dec = std::make_shared<speech::sessiontest::fakeDecoder>();
  Result<std::unique_ptr<speech::Speech>> made = speech::NewWithBorrowedDevice(
      *dev, dec, NewSynth(std::shared_ptr<Client>(std::move(*client))));
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  speech::Speech& s = **made;

  speech::sessiontest::eventLog log(s);

  ASSERT_FALSE(s.Start(Background(), 1));
  auto [ctx, cancel] = WithTimeout(Background(), serverDeadline);
  const Time before = RealClock().Now();
  qv::Error said = s.Say(ctx, 7, "Your timer is set for ten minutes.");
  const Duration took = RealClock().Now() - before;
  cancel();
  EXPECT_FALSE(s.EndSession());
  const std::vector<core::SpeechEvent> events = log.Stop();
  EXPECT_FALSE(s.Close());
  EXPECT_FALSE(dev->Close());

  ASSERT_FALSE(said) << said.Text();
  ASSERT_EQ(srv.Requests().size(), 1u);
  int done = 0;
  for (const core::SpeechEvent& ev : events) {
    if (ev.Kind == core::SpeechEventKind::Error) ADD_FAILURE() << "error event: " << ev.Err.Text();
    if (ev.Kind != core::SpeechEventKind::PlaybackDone) continue;
    ++done;
    EXPECT_EQ(core::SpeechEventKindText(ev.Kind), "playback_done");
    EXPECT_EQ(ev.PlaybackID, 7u);
    EXPECT_EQ(ev.Generation, 1u);
  }
  EXPECT_EQ(done, 1);
  std::printf("a %.3f s cloud sentence was reported played %.3f s after Say began\n", seconds,
              std::chrono::duration<double>(took).count());
  // Not when the last byte arrived: the whole sentence has to have passed the real-time sink.
  EXPECT_GE(std::chrono::duration<double>(took).count(), seconds * 0.9);
}

}  // namespace
}  // namespace qv::tts::quenlith
