// How long a live runtime takes to be built from a configuration, open a conversation session
// and close: the stand-in model packs in a temporary home, a simulated duplex device and the cue
// service over it. The target is well under a second per runtime.
//   BM_IdleAfterConversation  a conversation of twenty spoken turns (a loopback chat service
//                             answers each, and the answer is spoken), then the session ends;
//                             the counters give the process's threads and resident memory
//                             before the session and after it, and the CPU the idle runtime uses
//                             in a window before the session and one after it (percent of one
//                             core). The window is QV_IDLE_WINDOW_SECONDS long (2 s by default,
//                             so the test command's pass stays short; the figure to quote is
//                             taken over 10 s).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "cmd/quenlith-voice/runtime/live_runtime.h"
#include "cmd/quenlith-voice/startup/startup_audio.h"
#include "cmd/quenlith-voice/startup/startup_secrets.h"
#include "cmd/quenlith-voice/testing/run_testing.h"
#include "internal/appdata/paths.h"
#include "internal/audio/device_testing.h"
#include "internal/base/atomic_file.h"
#include "internal/core/state.h"
#include "internal/dictation/dictation_testing.h"
#include "internal/modelpack/installer.h"
#include "internal/runtimehost/host.h"
#include "internal/speech/local/decoder_testing.h"
#include "internal/speech/notifications.h"
#include "internal/testing/http_server.h"
#include "internal/testing/temp_dir.h"

namespace qv::cmd {
namespace {

// A temporary home with the stand-in model packs, a simulated duplex device and the cue service
// over it, and the runtime's dependencies made from them; `why` says what could not be made.
struct benchRig {
  benchRig() {
    ::setenv("HOME", home.path().c_str(), 1);
    Result<speech::Config> cfg = speech::testing::StandInConfig();
    if (appdata::EnsureDirs() || !cfg) {
      why = "no data folder or stand-in models";
      return;
    }
    d.root = cfg->ModelRoot;
    d.manifest = cfg->ManifestPath;
    auto models = modelpack::New(d.root, d.root, {});
    if (!models) {
      why = models.error().Text();
      return;
    }
    d.models = std::move(*models);
    d.state = std::shared_ptr<core::State>(core::NewState());
    d.messages = i18n::NewCurrent("en");
    d.log = [](const std::string&) {};
    d.handle = [](const core::SpeechEvent&) {};
    d.newInserter = [] { return std::make_shared<dictation::FakeInserter>(); };
    device = startupAudioDevice(std::make_unique<audio::devicetest::fakeBackend>());
    d.audioDevice = device.get();
    auto made = speech::NewNotifications(device.get());
    if (!made) {
      why = made.error().Text();
      return;
    }
    cues = std::move(*made);
    d.notifications = cues.get();
  }
  ~benchRig() {
    if (cues) (void)cues->Close(Background());
    if (device) (void)device->Close();
  }

  qv::testing::TempDir home;
  liveDeps d;
  std::unique_ptr<audio::duplexDevice> device;
  std::unique_ptr<speech::Notifications> cues;
  std::string why;
};

void BM_LiveRuntimeBuildOpenClose(benchmark::State& st) {
  benchRig rig;
  if (!rig.why.empty()) {
    st.SkipWithError(rig.why.c_str());
    return;
  }
  settings::Config config;
  config.Workspace = rig.home.Join("work");
  const settings::CredentialLoad keys{settings::CredentialSnapshot(), true, nullptr};
  for (auto _ : st) {
    liveBuild b = buildLive(rig.d, config, keys, {});
    if (b.err || !b.live || b.live->host->OpenSession() || b.live->Stop()) {
      st.SkipWithError("the runtime did not build, open or close");
      break;
    }
  }
}
BENCHMARK(BM_LiveRuntimeBuildOpenClose)->Unit(benchmark::kMillisecond);

// The process's resident memory, MiB.
double residentMiB() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// CPU time this process has used, seconds.
double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

void BM_IdleAfterConversation(benchmark::State& st) {
  benchRig rig;
  if (!rig.why.empty()) {
    st.SkipWithError(rig.why.c_str());
    return;
  }
  liveDeps& d = rig.d;
  auto played = std::make_shared<std::atomic<int>>(0);
  d.handle = [played](const core::SpeechEvent& ev) {
    if (ev.Kind == core::SpeechEventKind::PlaybackDone) played->fetch_add(1);
  };
  // The conversation's model: a loopback chat service that answers every turn at once.
  qv::testing::HTTPServer chat;
  chat.Handle("POST", "/chat/completions", [](const qv::testing::HTTPRequest&) {
    return qv::testing::SSEReply({
        R"({"choices":[{"index":0,"delta":{"role":"assistant","content":"The meeting is at ten."}}]})",
        R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
        "[DONE]",
    });
  });
  settings::Config config;
  config.Workspace = rig.home.Join("work");
  config.Provider = "openai";
  config.Endpoint = chat.URL("");
  while (config.Endpoint.ends_with("/")) config.Endpoint.pop_back();
  config.Model = "gpt-test";
  Result<std::string> service = keyService(config.Endpoint);
  if (!service || EnsureDir(config.Workspace, 0700)) {
    st.SkipWithError("no key service or workspace");
    return;
  }
  const settings::CredentialLoad keys{
      settings::CredentialSnapshot({{*service, "sk-loopback-0001"}}, {}), true, nullptr};
  liveBuild b = buildLive(d, config, keys, {});
  if (b.err || !b.live || !b.live->conversationReady) {
    st.SkipWithError("the runtime did not build with a conversation");
    return;
  }
  runtimehost::Host& host = *b.live->host;
  const char* window = std::getenv("QV_IDLE_WINDOW_SECONDS");
  const double idleSeconds = window != nullptr ? std::max(0.5, std::atof(window)) : 2.0;
  // CPU over the window, percent of one core.
  auto idleCPU = [idleSeconds] {
    const double cpuFrom = cpuSeconds();
    const auto wallFrom = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallFrom).count();
    return 100 * (cpuSeconds() - cpuFrom) / wall;
  };
  const double cpuBefore = idleCPU();
  const int threadsBefore = threadCount();
  const double memoryBefore = residentMiB();
  bool failed = false;
  for (auto _ : st) {
    if (host.ApplyVoice({.Action = core::VoiceAction::VoiceToggleConversation,
                         .ExpectedRevision = d.state->Snapshot().Voice.Revision})) {
      failed = true;
      break;
    }
    for (int turn = 0; turn < 20 && !failed; ++turn) {
      const int before = played->load();
      core::Recognition said;
      said.Generation = d.state->Snapshot().Generation;
      said.Text = "when is the meeting";
      said.Complete = true;
      failed = static_cast<bool>(host.Input(Background(), said)) ||
               !eventually([&] { return played->load() > before; }, std::chrono::seconds(20));
    }
    if (failed || host.EndSession()) {
      failed = true;
      break;
    }
  }
  if (failed) {
    st.SkipWithError("a turn was not answered aloud or the session did not end");
  } else {
    (void)threadsBackTo(threadsBefore);
    st.counters["threads_after"] = threadCount();
    st.counters["rss_after_mib"] = residentMiB();
    // The loopback service's own threads poll the connections the runtime keeps open; the idle
    // figure is the runtime's alone.
    chat.Stop();
    st.counters["cpu_percent_before"] = cpuBefore;
    st.counters["cpu_percent_after"] = idleCPU();
    st.counters["idle_window_s"] = idleSeconds;
    st.counters["threads_before"] = threadsBefore;
    st.counters["rss_before_mib"] = memoryBefore;
  }
  (void)b.live->Stop();
  b.live.reset();
}
BENCHMARK(BM_IdleAfterConversation)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::cmd
