/*
 * Tests the audition with a scripted synthesiser and small shell scripts as players. It covers
 * wavBytes' header and sample encoding, and the play, failure, cancellation and missing-player
 * paths through newAudition. It also covers the explanation produced when a speech service answers
 * HTTP 401, and a real playback that runs only when a test sound server is present. Directory
 * counts check that no temporary WAV file outlives an audition.
 */
#include "cmd/quenlith-voice/settings/audition.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/atomic_file.h"
#include "internal/speech/contract/session.h"
#include "internal/testing/http_server.h"
#include "internal/testing/services.h"
#include "internal/testing/temp_dir.h"
#include "internal/tts/openai/openai.h"

namespace qv::cmd {
namespace {

// Reads a little-endian 32-bit value at a byte offset, shifting in the highest byte first.
uint32_t le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

// A signed 16-bit little-endian read, so that -32767 comes back as written.
int16_t le16(const std::string& b, size_t at) {
  return static_cast<int16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}

// Counts entries whose names do not start with a dot, which skips "." and ".."; returns -1 when
// the directory cannot be opened.
int filesIn(const std::string& dir) {
  int n = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// A voice that speaks scripted pieces (or fails).
class scriptedVoice final : public speech::Synthesizer {
 public:
  std::vector<core::PCM> pieces;
  Error err;
  std::string heard;
  bool closed = false;
  // Records the text, emits each piece in order and stops at the first emit error, then returns
  // err, which is null unless a test sets it.
  Error Generate(const Context&, std::string_view text, const speech::EmitFunc& emit) override {
    heard = std::string(text);
    for (const core::PCM& p : pieces) {
      if (Error e = emit(p)) return e;
    }
    return err;
  }
  Error Close() override {
    closed = true;
    return nullptr;
  }
};

// A stand-in player program.
std::string playerScript(const qv::testing::TempDir& dir, const std::string& name,
                         const std::string& body) {
  // Mode 0700 makes the script executable, so it can be spawned directly.
  const std::string path = dir.Join(name);
  EXPECT_FALSE(WriteFileAtomic(path, "#!/bin/sh\n" + body + "\n", 0700));
  return path;
}

TEST(Audition, WavBytes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Six samples: one above range, one at -1, two in range and one NaN of each sign.
  core::PCM pcm{24000, {1.5f, -1.0f, 0.5f, -0.25f, nan, -nan}};
  Result<std::string> b = wavBytes(pcm);
  ASSERT_TRUE(b) << b.error().Text();
  // A 44-byte header plus 6 samples of 2 bytes each.
  ASSERT_EQ(b->size(), 44u + 12u);
  EXPECT_EQ(b->substr(0, 4), "RIFF");
  EXPECT_EQ(le32(*b, 4), 36u + 12u);
  EXPECT_EQ(b->substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le32(*b, 24), 24000u);
  EXPECT_EQ(le32(*b, 28), 48000u);
  EXPECT_EQ(b->substr(36, 4), "data");
  EXPECT_EQ(le32(*b, 40), 12u);
  // 1.5 clamps to 32767 and -1.0 to -32767; 0.5×32767 truncates to 16383 and -0.25×32767 to -8191.
  EXPECT_EQ(le16(*b, 44), 32767);
  EXPECT_EQ(le16(*b, 46), -32767);
  EXPECT_EQ(le16(*b, 48), 16383);
  EXPECT_EQ(le16(*b, 50), -8191);
  EXPECT_EQ(le16(*b, 52), 0) << "a NaN is silence";
  EXPECT_EQ(le16(*b, 54), 0);
  // A zero rate fails even when there are samples.
  EXPECT_EQ(wavBytes({0, {0.1f}}).error().Text(), "wav: no audio to write");
  EXPECT_EQ(writeWAV({16000, {}}, i18n::En().Notice).error().Text(),
            "There is no audition audio to play");
  EXPECT_EQ(previewTextFor("en"), "Hello, I am your voice assistant. The weather is nice today.");
  EXPECT_EQ(previewTextFor("zh-Hans"), "你好，我是你的语音助手，今天天气不错。");
}

TEST(Audition, PlaysThroughAStandInPlayer) {
  qv::testing::TempDir bin, tmp;
  const i18n::Messages m = i18n::En();
  auto voice = std::make_shared<scriptedVoice>();
  // Two pieces of 2 and 1 samples at 16000 Hz form a 3-sample clip, which is 50 bytes as a WAV
  // file.
  voice->pieces = {{16000, {0.1f, 0.2f}}, {16000, {0.3f}}};
  voiceBuilder build = [voice](const std::string&) -> Result<std::shared_ptr<speech::Synthesizer>> {
    // The same voice object is returned every time, so heard and closed can be checked afterwards.
    return std::shared_ptr<speech::Synthesizer>(voice);
  };
  const std::string copy = tmp.Join("played.wav");
  ::mkdir(tmp.Join("t").c_str(), 0700);
  {
    SCOPED_TRACE("played and removed");
    // The script copies the file it was given, because the temporary file is removed once playback
    // ends.
    std::string ok = playerScript(bin, "ok", "cp \"$1\" " + copy);
    EXPECT_FALSE(newAudition(ok, tmp.Join("t"))(Background(), build, "v", "en", m));
    EXPECT_EQ(voice->heard, previewTextFor("en"));
    EXPECT_TRUE(voice->closed);
    Result<std::string> played = ReadFile(copy, 1 << 20);
    ASSERT_TRUE(played);
    EXPECT_EQ(played->size(), 44u + 6u);
    // No file is left once the audition has returned.
    EXPECT_EQ(filesIn(tmp.Join("t")), 0);
  }
  {
    SCOPED_TRACE("the player fails: its error output is the reason");
    std::string bad = playerScript(bin, "bad", "echo '  cannot open device  ' >&2; exit 3");
    // The error output is trimmed of surrounding spaces before it becomes the reason.
    EXPECT_EQ(newAudition(bad, tmp.Join("t"))(Background(), build, "v", "zh", m).Text(),
              "The system player could not play the file: cannot open device");
    EXPECT_EQ(filesIn(tmp.Join("t")), 0);
  }
  {
    SCOPED_TRACE("cancelled during playback: the player is stopped, no file left");
    // exec replaces the shell with sleep, so the killed pid is the process holding the error pipe
    // and the read ends at once.
    std::string slow = playerScript(bin, "slow", "exec sleep 30");
    auto [ctx, cancel] = WithCancel(Background());
    std::thread canceller([&cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      cancel();
    });
    // Blocks until the cancellation kills the player about 200 ms in.
    Error err = newAudition(slow, tmp.Join("t"))(ctx, build, "v", "en", m);
    canceller.join();
    EXPECT_TRUE(Is(err, ErrCanceled)) << err.Text();
    EXPECT_EQ(filesIn(tmp.Join("t")), 0);
  }
  {
    SCOPED_TRACE("no player");
    EXPECT_EQ(
        newAudition(bin.Join("none"), tmp.Join("t"))(Background(), build, "v", "en", m).Text(),
        "The system player is unavailable");
  }
  {
    SCOPED_TRACE("no samples");
    // With no pieces the clip is empty, so the audition fails at the WAV stage before any player
    // runs.
    voice->pieces.clear();
    EXPECT_EQ(newAudition(bin.Join("ok"), tmp.Join("t"))(Background(), build, "v", "en", m).Text(),
              "There is no audition audio to play");
  }
  {
    SCOPED_TRACE("a voice that cannot be built, without an explanation");
    voiceBuilder broken = [](const std::string&) -> Result<std::shared_ptr<speech::Synthesizer>> {
      // An error the services cannot explain falls back to the network notice.
      return qv::New("dial tcp: refused");
    };
    EXPECT_EQ(newAudition(bin.Join("ok"))(Background(), broken, "v", "en", m).Text(),
              "Cannot reach the service. Try again.");
  }
}

TEST(Audition, AServicesReasonIsItsOwnChineseTextInEveryWindow) {
  // An outside voice refuses the key: the window's error line says why in the service's fixed
  // Chinese words, in an English window too.
  qv::testing::HTTPServer srv;
  qv::testing::HTTPReply refused;
  refused.status = 401;
  // Every synthesis request gets a 401 reply.
  srv.Reply("POST", "/v1/audio/speech", refused);
  voiceBuilder build =
      [&srv](const std::string& voice) -> Result<std::shared_ptr<speech::Synthesizer>> {
    tts::openai::Config c;
    c.APIKey = "sk-refused";
    c.Voice = voice;
    c.Endpoint = srv.URL("/v1/");
    Result<std::unique_ptr<tts::openai::Client>> client = tts::openai::New(std::move(c));
    if (!client) return client.error();
    return std::shared_ptr<speech::Synthesizer>(
        tts::openai::NewSynth(std::shared_ptr<tts::openai::Client>(std::move(*client))));
  };
  // The refusal comes during synthesis, so the default player is never run.
  EXPECT_EQ(newAudition("")(Background(), build, "alloy", "en", i18n::En()).Text(),
            "该账户不接受这把 Key。");
  // The same fixed text appears with the Chinese catalog, so the reason does not follow the
  // window's language.
  EXPECT_EQ(newAudition("")(Background(), build, "alloy", "zh", i18n::Zh()).Text(),
            "该账户不接受这把 Key。");
}

// A real audition played through the system player on the test sound server's null sink
// (scripts/with-services.sh provides it).
TEST(Audition, SoundServerPlaysTheGreeting) {
  if (!qv::testing::ServiceAvailable("QV_TEST_SOUND_SERVER")) {
    if (qv::testing::ServicesRequired()) {
      FAIL() << "QV_TEST_SOUND_SERVER is not set; the sound server is required";
    }
    GTEST_SKIP() << "no test sound server (set QV_TEST_SOUND_SERVER=1, see "
                    "scripts/with-services.sh)";
  }
  auto voice = std::make_shared<scriptedVoice>();
  // 8000 samples at 16000 Hz make half a second of audio.
  core::PCM tone{16000, std::vector<float>(8000)};
  for (size_t i = 0; i < tone.Samples.size(); ++i) {
    // A sine of amplitude 0.2 advancing 0.1 radian per sample, about 255 Hz at this rate.
    tone.Samples[i] = 0.2f * static_cast<float>(std::sin(static_cast<double>(i) * 0.1));
  }
  voice->pieces = {tone};
  voiceBuilder build = [voice](const std::string&) -> Result<std::shared_ptr<speech::Synthesizer>> {
    return std::shared_ptr<speech::Synthesizer>(voice);
  };
  // Uses both defaults: the system's player and the system's temporary folder.
  Error err = newAudition()(Background(), build, "v", "en", i18n::En());
  EXPECT_FALSE(err) << err.Text();
}

}  // namespace
}  // namespace qv::cmd
