#pragma once
// The settings transition: the one entry for every change of configuration or credentials that
// may need a new live runtime (the settings window's Save, the keychain reload, the onboarding
// guide's saves and refreshes). It takes the configuration lock, refuses to write over a
// configuration file that start-up could not read, prepares the candidate so that preferences
// applied elsewhere are not overwritten, and runs the settings-change transaction with the
// program's steps. Its commit step makes a configuration the committed one in memory and in
// the desktop.
//
// Threads: Run is called on a worker thread (settings window job, guide worker, keychain
// reload) and holds `configMu` for its whole length, including model probing, runtime assembly
// and the waits on the UI thread. Nothing on the UI thread waits for configMu (single
// preferences only try it), so those waits cannot deadlock. The start-up load error is guarded
// by configMu.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cmd/quenlith-voice/runtime/activation.h"
#include "cmd/quenlith-voice/settings/settings_transaction.h"
#include "internal/i18n/phrase.h"

namespace qv::runtimehost {
class VoiceControl;
}

namespace qv::cmd {

class appCredentials;
class liveWords;

// 0: the file may be written; 1: it is broken; 2: it was broken at start and reads cleanly now.
int configSaveRefusal(const Error& loadErr, const std::string& path);

struct transitionOptions {
  std::string configPath;
  Error loadErr;  // the error of loading the configuration file at start
  i18n::Current cur;
  onMainFunc onMain;  // required
  desktopHooks ui;
  std::shared_ptr<core::State> state;
  appCredentials* credentials = nullptr;    // required
  liveSlot* slot = nullptr;                 // required
  pendingAttentionStop* pending = nullptr;  // required
  // The runtime assembly's build step.
  std::function<assembled(const settings::Config&, const settings::CredentialLoad&)> build;
  // The activation step.
  std::function<Error(std::shared_ptr<liveRuntime>)> install;
  std::shared_ptr<liveWords> words;
  std::shared_ptr<std::atomic<bool>> appStyleOff;
  std::function<void(bool)> setCueMuted;  // the cue notifications' mute switch
  // Shows the credential status in the settings window (an error, the configuration).
  std::function<void(const Error&, const settings::Config&)> publishCredentials;
  // Tests that the conversation model answers; absent: no probe.
  std::function<Error(const settings::Config&, const settings::CredentialLoad&)> probeConversation;
  // Applies the chosen voices to the running runtime's speech output; absent: nothing.
  std::function<Error(liveRuntime&, const settings::Config&)> applyVoice;
};

class settingsTransition {
 public:
  explicit settingsTransition(transitionOptions o) : o_(std::move(o)), loadErr(o_.loadErr) {}

  // Takes the configuration lock (waiting for it) and runs the transition.
  std::pair<bool, Error> Run(const settings::Config& candidate,
                             const settings::CredentialLoad& keys,
                             const settings::CredentialWrite& write, bool persist, bool force);
  // The transition for a caller that already holds the configuration lock.
  std::pair<bool, Error> RunLocked(const settings::Config& candidate,
                                   const settings::CredentialLoad& keys,
                                   const settings::CredentialWrite& write, bool persist,
                                   bool force);
  // The commit step (on the UI thread through onMain): credentials, committed settings,
  // vocabulary, app-style switch, hotkeys, cue mute, credential status.
  Error commit(const settings::Config& cfg, const std::vector<i18n::Phrase>& notices,
               settings::CredentialLoad keys);

  std::mutex& configMu() { return mu; }
  // The assemble step's maker of a runtime's voice switcher: it reads the committed
  // configuration on the UI thread and saves a switch through RunLocked (the switch holds
  // configMu). The transition must outlive the runtimes.
  std::function<std::shared_ptr<runtimehost::VoiceControl>(const liveRuntime&)>
  voiceSwitcherMaker();

 private:
  const transitionOptions o_;
  std::mutex mu;  // configMu
  Error loadErr;  // guarded by mu; cleared by a successful persist
};

}  // namespace qv::cmd
