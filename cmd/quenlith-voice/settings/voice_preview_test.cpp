// The settings window's voice preview end to end on the test sound server: the shell starts it as
// the Preview button does, the façade's preview hook synthesises the greeting with the on-device
// stand-in voice and the audition plays it through the system player on the null sink
// (scripts/with-services.sh starts the sound server).

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "cmd/quenlith-voice/settings/audition.h"
#include "internal/core/state.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/ui/fake_platform.h"
#include "internal/speech/local/decoder_testing.h"
#include "internal/speech/local/local_voice.h"
#include "internal/testing/services.h"

namespace qv::cmd {
namespace {

TEST(VoicePreviewOnTheSoundServer, TheStandInVoicePlaysThroughTheSettingsPreview) {
  QV_NEED_SERVICES("QV_TEST_SOUND_SERVER");
  Result<speech::Config> engine = speech::testing::StandInConfig();
  ASSERT_TRUE(engine) << engine.error().Text();

  std::unique_ptr<core::State> state = core::NewState();
  std::unique_ptr<desktop::App> app = desktop::New(nullptr, state.get());
  auto loc = std::make_shared<desktop::localization>();
  loc->current = i18n::NewCurrent("en");
  app->localization = loc;
  settings::Config cfg;
  cfg.TTSProvider = "minimax";
  cfg.TTSVoices["minimax"] = {"zh-voice", "en-voice"};
  app->ConfigureSettings({}, nullptr, cfg);

  std::mutex mu;
  std::vector<std::string> voices;  // guarded by mu
  previewFunc audition = newAudition();
  app->SetVoicePreview([&](const Context& ctx, settings::Config, std::string voice,
                           std::string lang, desktop::SpeechKeys) -> Error {
    {
      std::lock_guard<std::mutex> lock(mu);
      voices.push_back(voice);
    }
    voiceBuilder build = [&](const std::string&) -> Result<std::shared_ptr<speech::Synthesizer>> {
      Result<std::unique_ptr<speech::Synthesizer>> s = speech::NewLocalSynth(*engine);
      if (!s) return s.error();
      return std::shared_ptr<speech::Synthesizer>(std::move(*s));
    };
    return audition(ctx, build, voice, lang, i18n::En());
  });

  desktop::ui::FakePlatform platform;
  std::vector<std::function<void()>> posted;  // guarded by mu
  desktop::shell sh(app.get(), &platform);
  sh.postMain = [&](std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu);
    posted.push_back(std::move(fn));
  };
  sh.buildSettingsWindow();
  sh.startVoicePreview("en");
  ASSERT_TRUE(sh.previewing);
  // Synthesis and playback take a few seconds; the limit only catches a hang.
  for (int i = 0; i < 1200 && sh.previewing; ++i) {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard<std::mutex> lock(mu);
      fns.swap(posted);
    }
    for (auto& fn : fns) fn();
    if (sh.previewing) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(sh.previewing) << "the preview did not end within a minute";
  EXPECT_EQ(sh.previewErr, "");
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(voices, std::vector<std::string>{"en-voice"});
}

}  // namespace
}  // namespace qv::cmd
