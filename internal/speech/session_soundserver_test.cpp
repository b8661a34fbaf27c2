// The speech session over the real duplex device on the real sound server: PulseAudio with a
// 16 kHz mono null sink as the default sink and its monitor as the default source
// (scripts/with-services.sh provides it). The voice is the stand-in model of the engine binding,
// so what the session speaks is real synthesis played through the server's real-time sink.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/audio/device.h"
#include "internal/audio/errors.h"
#include "internal/speech/engine/test_assets.h"
#include "internal/speech/engine/tts.h"
#include "internal/speech/session_testing.h"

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

using SessionSoundServer = sessiontest::soundServerTest;

TEST_F(SessionSoundServer, SpeaksASynthesisedSentenceWhileCapturing) {
  Result<std::string> models = testing::StandInModels();
  ASSERT_TRUE(models) << models.error().Text();
  TTSConfig cfg;
  cfg.Model = *models + "/tts/model.onnx";
  cfg.Lexicon = *models + "/tts/lexicon.txt";
  cfg.Tokens = *models + "/tts/tokens.txt";
  Result<std::unique_ptr<OfflineTts>> tts = NewOfflineTts(cfg);
  ASSERT_TRUE(tts) << tts.error().Text();

  std::unique_ptr<audio::duplexDevice> dev = audio::NewDevice();
  auto dec = std::make_shared<sessiontest::fakeDecoder>();
  Result<std::unique_ptr<Speech>> made = NewWithBorrowedDevice(
      *dev, dec, std::make_shared<sessiontest::offlineVoice>(std::move(*tts)));
  ASSERT_TRUE(made) << made.error().Text();
  Speech& s = **made;

  sessiontest::eventLog log(s);

  ASSERT_FALSE(s.Start(Background(), 1));
  auto [ctx, cancel] = WithTimeout(Background(), serverDeadline);
  const Time before = RealClock().Now();
  Error said = s.Say(ctx, 1, "Hello world. Fake model!");
  const Duration took = RealClock().Now() - before;
  cancel();
  // The capture side ran all along: the decoder got captured frames of this session.
  const bool captured =
      dec->waitUntil([&] { return dec->accepted.size() >= 20; },
                     std::chrono::duration_cast<std::chrono::milliseconds>(serverDeadline));
  EXPECT_FALSE(s.EndSession());
  const std::vector<core::SpeechEvent> events = log.Stop();
  EXPECT_FALSE(s.Close());
  EXPECT_FALSE(dev->Close());

  if (slowSanitizer) {
    // Slowed tenfold, the device worker can fall so far behind the stream that the duplex
    // alignment gives up; the session then reports the failure as it should, and nothing about
    // speaking can be measured.
    for (const core::SpeechEvent& ev : events) {
      if (ev.Kind == core::SpeechEventKind::Error &&
          (Is(ev.Err, audio::ErrPipeline) || Is(ev.Err, audio::ErrDeadline) ||
           Is(ev.Err, audio::ErrCaptureRebuild))) {
        GTEST_SKIP() << "the sanitizer slowed the device worker past the stream's timing: "
                     << ev.Err.Text();
      }
    }
  }
  EXPECT_FALSE(said) << said.Text();
  EXPECT_TRUE(captured) << "no captured frames reached the decoder";
  int done = 0;
  for (const core::SpeechEvent& ev : events) {
    if (ev.Kind == core::SpeechEventKind::Error) ADD_FAILURE() << "error event: " << ev.Err.Text();
    if (ev.Kind != core::SpeechEventKind::PlaybackDone) continue;
    ++done;
    EXPECT_EQ(ev.PlaybackID, 1u);
    EXPECT_EQ(ev.Generation, 1u);
  }
  EXPECT_EQ(done, 1);
  // The two sentences are 6,912 samples at 16 kHz: 0.432 s on the sink.
  std::printf("the sentence was reported played %.3f s after Say began\n",
              std::chrono::duration<double>(took).count());
  EXPECT_GE(took, milliseconds(390)) << "reported before the sink could have played it";
}

}  // namespace
}  // namespace qv::speech
