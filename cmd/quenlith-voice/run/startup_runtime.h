#pragma once
// The live runtime's side of start-up: the slot and the pending attention stop, the activation
// (the install step), the settings transition with its assemble step, and every hook the
// settings window, the onboarding guide and the keychain reload reach the runtime through. One
// `startupWiring` lives from start-up to shutdown; `run` makes it once the dependency record
// and the credentials exist.
//
// Order of use on the main thread: `configureSettings` (the settings record and its hooks;
// before the loop), `startFirst` for the first runtime, then, from the launch listener,
// `initializeLogin`; at shutdown `joinFirst`, `stop` (once), then `closeBackground`.
//
// Threads: the settings hooks run on the desktop's worker threads and take the configuration
// lock inside the settings transition; everything that touches the façade goes through onMain.
// The first runtime is built and installed on a thread of its own that holds the configuration
// lock as a settings change does, so the UI loop (and the tray icon) does not wait for the
// on-device engines to load, and a settings change made meanwhile runs after it.
// Background work (a voice-list refetch, the local model's warm-up) runs on threads this object
// owns and joins in `closeBackground`.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quenlith-voice/runtime/activation.h"
#include "cmd/quenlith-voice/settings/settings_transaction.h"
#include "internal/base/error.h"
#include "internal/base/task_threads.h"
#include "internal/i18n/phrase.h"

namespace qv::desktop {
class App;
}
namespace qv::dictation::history {
class Store;
}
namespace qv::modelpack {
class Installer;
}
namespace qv::localmodel {
class Manager;
}

namespace qv::cmd {

class settingsTransition;
class voiceCache;
class loginItem;

struct wiringOptions {
  desktop::App* app = nullptr;     // required; outlives the wiring
  std::shared_ptr<liveDeps> deps;  // required
  std::shared_ptr<dictation::history::Store> history;
  onMainFunc onMain;  // required
  i18n::Current cur;
  std::string configPath;
  Error loadErr;  // the error of loading the configuration file at start
  Error lineErr;  // the conversation record could not be opened at start
  std::shared_ptr<thread::Line> line;
  appCredentials* credentials = nullptr;  // required; outlives the wiring
  std::shared_ptr<modelpack::Installer> installer;
  std::shared_ptr<localmodel::Manager> local;
  std::function<void(bool)> setCueMuted;
  std::function<std::string()> accountToken;
  std::string voiceCachePath;  // empty: the voice lists are not kept between runs
  previewFunc preview;         // the voice audition; absent: none
  std::function<Error(const std::string&)> openFolder;
  std::function<void(std::string_view)> feature;  // telemetry events of the guide
  lineLog log = stderrLine;
  // Run first on the first-runtime thread, under the configuration lock: the model packs' check.
  std::function<void()> checkPacks;
  std::function<void()> building;  // run on the first-runtime thread before its build (tests)
};

class startupWiring {
 public:
  explicit startupWiring(wiringOptions o);
  ~startupWiring();

  // The assemble step: a runtime built from `cfg` and `keys`, connected to the desktop.
  assembled build(const settings::Config& cfg, const settings::CredentialLoad& keys);
  // The install step (the activation); answers only the error of reaching the UI thread.
  Error install(std::shared_ptr<liveRuntime> l);
  // The first-runtime thread: the model packs' check, then, with `build`, the first runtime
  // from `cfg`, built and installed there. Until it is
  // installed (or its build failed) the desktop's actions wait for it, so a dictation or a
  // conversation asked for meanwhile runs on it. Under the configuration lock the settings
  // window's notices become the build's followed by `extra`, and a build error is logged
  // ("runtime: " and the error), as a build at start always did; then `settled`, when given,
  // runs on the UI thread. Nothing is shown once the loop has ended; the runtime stays in the
  // slot for `stop`.
  void startFirst(bool build, const settings::Config& cfg, std::vector<i18n::Phrase> extra,
                  std::function<void()> settled);
  // The launch listener says the loop runs: the first-runtime thread may reach the UI thread.
  void loopRunning() { loopGate.open(true); }
  // Waits for the first-runtime thread (a loop that never ran is not waited for); the desktop
  // no longer waits for a runner afterwards.
  void joinFirst();
  // Shows the credential status and the voice's key line (UI thread). Without a problem the
  // effective credentials' own problem is shown.
  void publishCredentials(const Error& problem, const settings::Config& cfg);

  // The settings record with `notices` and `cfg`, and every hook of the settings window, the
  // guide and the keychain reload (UI thread, before the loop). `item` is the system's
  // open-at-login switch; `packaged` whether the program runs from its package.
  void configureSettings(std::vector<i18n::Phrase> notices, const settings::Config& cfg,
                         std::shared_ptr<loginItem> item, bool packaged);
  // Launch completion's login part: on a packaged run over a configuration that loaded or did
  // not exist, opening at login is set up and the result committed (UI thread).
  void initializeLogin();

  // The quit's part of the runtime (once): ends the memory's work of every runtime (closes the
  // memory gate of the dependency record), then stops the live runtime; answers its close error.
  Error stop();
  // Joins the background work; nothing new starts afterwards.
  void closeBackground() { background.Stop(); }

  liveSlot& slot() { return slot_; }
  settingsTransition& transition() { return *transition_; }

 private:
  const wiringOptions o_;
  liveSlot slot_;
  pendingAttentionStop pending;
  std::unique_ptr<activation> act;
  std::unique_ptr<settingsTransition> transition_;
  credentialEntries entries;
  std::shared_ptr<voiceCache> voices;
  std::shared_ptr<loginItem> item;
  bool packaged = false;
  TaskThreads background;
  std::once_flag stopped;
  Error stopErr;
  // Whether the loop ran: 0 not yet, 1 it runs, 2 it never will (start-up ended first).
  struct loopGateT {
    void open(bool running);
    bool wait();  // whether the loop runs
    std::mutex mu;
    std::condition_variable cv;
    int state = 0;  // guarded by mu
  } loopGate;
  std::jthread first;  // the first runtime's build and install; joined before anything goes
};

}  // namespace qv::cmd
