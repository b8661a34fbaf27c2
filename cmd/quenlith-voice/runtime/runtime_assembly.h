#pragma once
// The assemble step: what the settings transaction and start-up call to get a live runtime.
// It builds one with buildLive, then connects it to the desktop façade: the polishing problem,
// the copy-original action of the dictation history, the dictation outcome chain (history
// record, host report, strip line, telemetry) and the voice control of the host. It also wires,
// once, the façade's history actions to whatever hooks the active runtime installed.
//
// Threads: runs on the caller's thread (the configuration lock is held by the caller). The
// outcome chain runs on the lane's threads; the façade's actions on its worker threads.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/quenlith-voice/runtime/live_runtime.h"

namespace qv::desktop {
class App;
}
namespace qv::runtimehost {
class VoiceControl;
}

namespace qv::cmd {

struct assembleHooks {
  desktop::App* app = nullptr;  // the desktop façade; may be absent
  std::shared_ptr<dictation::history::Store> history;
  std::function<std::string()> keep;  // the history's retention setting at each outcome
  // Whether the host still waits for dictation `id` (and takes it as delivered); the runtime's
  // host answers when this is absent.
  std::function<bool(const liveRuntime&, uint64_t id)> delivered;
  // Whether this runtime's host is still the runner the desktop holds.
  std::function<bool(const liveRuntime&)> owner;
  // The voice switcher of a runtime; absent until voices can be switched.
  std::function<std::shared_ptr<runtimehost::VoiceControl>(const liveRuntime&)> voiceSwitcher;
};

liveBuild assembleRuntime(liveDeps& d, const assembleHooks& h,
                          const settings::CredentialLoad& credentials,
                          const std::vector<std::string>& known, const settings::Config& cfg);

// Gives the voice control `make` builds to the host of `live`; `live` is returned as it is.
liveRuntime* attachVoice(
    liveRuntime* live,
    const std::function<std::shared_ptr<runtimehost::VoiceControl>(const liveRuntime&)>& make);

// The façade's history actions call the active runtime's hooks, or answer "dictation: the
// current runtime cannot retry" when none is installed.
void wireHistoryActions(desktop::App& app, liveDeps& d);

}  // namespace qv::cmd
