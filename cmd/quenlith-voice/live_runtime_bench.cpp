// How long a live runtime takes to be built from a configuration, open a conversation session
// and close: the stand-in model packs in a temporary home, a simulated duplex device and the cue
// service over it. The target is well under a second per runtime.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "cmd/quenlith-voice/live_runtime.h"
#include "cmd/quenlith-voice/startup_audio.h"
#include "internal/appdata/paths.h"
#include "internal/audio/device_testing.h"
#include "internal/core/state.h"
#include "internal/dictation/dictation_testing.h"
#include "internal/modelpack/installer.h"
#include "internal/runtimehost/host.h"
#include "internal/speech/decoder_testing.h"
#include "internal/speech/notifications.h"
#include "internal/testing/temp_dir.h"

namespace qv::cmd {
namespace {

void BM_LiveRuntimeBuildOpenClose(benchmark::State& st) {
  qv::testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  if (appdata::EnsureDirs()) {
    st.SkipWithError("no data folder");
    return;
  }
  Result<speech::Config> cfg = speech::testing::StandInConfig();
  if (!cfg) {
    st.SkipWithError(cfg.error().Text().c_str());
    return;
  }
  liveDeps d;
  d.root = cfg->ModelRoot;
  d.manifest = cfg->ManifestPath;
  auto models = modelpack::New(d.root, d.root, {});
  if (!models) {
    st.SkipWithError(models.error().Text().c_str());
    return;
  }
  d.models = std::move(*models);
  d.state = std::shared_ptr<core::State>(core::NewState());
  d.messages = i18n::NewCurrent("en");
  d.log = [](const std::string&) {};
  d.handle = [](const core::SpeechEvent&) {};
  d.newInserter = [] { return std::make_shared<dictation::FakeInserter>(); };
  std::unique_ptr<audio::duplexDevice> device =
      startupAudioDevice(std::make_unique<audio::devicetest::fakeBackend>());
  d.audioDevice = device.get();
  auto cues = speech::NewNotifications(device.get());
  if (!cues) {
    st.SkipWithError(cues.error().Text().c_str());
    return;
  }
  d.notifications = cues->get();
  settings::Config config;
  config.Workspace = home.Join("work");
  const settings::CredentialLoad keys{settings::CredentialSnapshot(), true, nullptr};
  for (auto _ : st) {
    liveBuild b = buildLive(d, config, keys, {});
    if (b.err || !b.live || b.live->host->OpenSession() || b.live->Stop()) {
      st.SkipWithError("the runtime did not build, open or close");
      break;
    }
  }
  (void)(*cues)->Close(Background());
  (void)device->Close();
}
BENCHMARK(BM_LiveRuntimeBuildOpenClose)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::cmd
