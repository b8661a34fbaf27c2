#pragma once
// The settings-change transaction: moving from the live runtime built from the old
// configuration and credentials to one built from the new ones, as one transaction over
// injected steps. Either the new configuration runs (and is persisted when asked), or the old
// one keeps running and nothing is saved; only when neither can run does the program end
// without a live runtime and ask for a restart. A change that touches no runtime input (a
// voice, a hotkey, a cue switch) is persisted and committed without stopping anything; a newly
// chosen conversation model is probed before anything is touched; a voice session that was
// open before a rebuild is opened again afterwards.
//
// Also here: `stopLive`, which stops the runtime in the slot and keeps a pending attention stop
// alive across calls (the host's attention loop may need longer than one stop).
//
// Threads: applySettings runs on the caller's worker thread with the configuration lock held
// (the settings transition), so transactions never overlap. It touches no UI state itself; the
// steps that do post to the UI thread and wait. The pending attention stop has a lock of its
// own, held only to copy or replace the function.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/core/state.h"
#include "internal/i18n/messages.h"
#include "internal/i18n/phrase.h"
#include "internal/settings/config.h"
#include "internal/settings/credentials.h"

namespace qv::cmd {

struct liveRuntime;
class liveSlot;

struct applyRequest {
  settings::Config Config;        // the candidate
  settings::CredentialLoad Keys;  // what the new runtime is built with
  settings::CredentialWrite Write;
  bool Persist = false;
  bool Force = false;
};

struct applyResult {
  bool Restart = false;  // no live runtime is installed: the user must restart
};

struct assembled {
  std::shared_ptr<liveRuntime> live;
  std::vector<i18n::Phrase> notices;
  Error err;
};

struct applyDeps {
  std::shared_ptr<core::State> state;
  std::function<settings::CredentialLoad()> credentials;
  std::function<settings::Config()> current;
  std::function<std::vector<i18n::Phrase>()> notices;
  std::function<assembled(const settings::Config&, const settings::CredentialLoad&)> assemble;
  std::function<Error(const settings::Config&, const settings::CredentialWrite&)> persist;
  std::function<Error()> stop;
  std::function<Error(std::shared_ptr<liveRuntime>)> install;
  std::function<Error(const settings::Config&, const std::vector<i18n::Phrase>&,
                      const settings::CredentialLoad&)>
      commit;
  std::function<bool()> alive;
  std::function<Error(const settings::Config&)> voice;  // may be absent
  std::function<Error()> open;
  std::function<Error(const settings::Config&, const settings::CredentialLoad&)>
      probeConversation;                     // may be absent
  std::function<i18n::Messages()> messages;  // may be absent: Chinese

  i18n::Messages catalog() const;
};

// The transaction; the restart flag and the error (several failures joined, one per line).
std::pair<applyResult, Error> applySettings(const applyDeps& deps, const applyRequest& req);

// Whether the newly chosen conversation model must be probed before the change is made.
bool needsConversationProbe(const settings::Config& old, const settings::Config& next);
// Whether the change needs a new runtime.
bool runtimeInputsChanged(const settings::Config& old, const settings::Config& next);
// Opens the conversation session again after a rebuild, muted unless in conversation mode.
Error reopen(const applyDeps& deps, bool wasOpen);

// The stop of the host's attention loop that has not finished yet; shared by every settings
// transition and by shutdown.
class pendingAttentionStop {
 public:
  std::function<Error()> get() const;
  void set(std::function<Error()> fn);

 private:
  mutable std::mutex mu;
  std::function<Error()> fn_;  // guarded by mu
};

// Finishes a pending attention stop, then stops the runtime in the slot and empties the slot
// (also on error). A host whose attention loop is still stopping leaves its stop pending.
Error stopLive(liveSlot& slot, pendingAttentionStop& pending);

}  // namespace qv::cmd
