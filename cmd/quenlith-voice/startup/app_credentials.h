#pragma once
// The credentials in use: the effective credentials every runtime is built with
// (`appCredentials`), the set of every secret seen during the run (`credentialSecrets`), which
// feeds the outbound policy so that no known key can leave in a request (a replaced key stays
// in it), and the rules that turn what the user typed in the settings window into the
// credentials and the keychain write of a settings transition, the voice-key status line and
// the refusals of a keychain reload.
//
// Threads: `appCredentials` is read from any thread (load copies under the read lock); set is
// called by the commit step of a settings transition. The secret set has a lock of its own,
// because the settings window and the onboarding guide add to it from different worker threads
// while an assembly may read it. Neither lock is held while anything else is called.

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "internal/core/state.h"
#include "internal/i18n/messages.h"
#include "internal/settings/config.h"
#include "internal/settings/credentials.h"

namespace qv::security {
class Egress;
}

namespace qv::cmd {

// Every secret seen in this run; added, never removed.
class credentialSecrets {
 public:
  void add(const settings::CredentialSnapshot& snap);
  // Sorted ascending.
  std::vector<std::string> list() const;

 private:
  mutable std::mutex mu;
  std::set<std::string> values;  // guarded by mu
};

class appCredentials {
 public:
  explicit appCredentials(std::shared_ptr<settings::CredentialStore> store);

  settings::CredentialLoad load() const;
  void set(settings::CredentialLoad next);
  settings::CredentialStore& store() { return *store_; }
  credentialSecrets& known() { return known_; }

 private:
  mutable std::shared_mutex mu;
  const std::shared_ptr<settings::CredentialStore> store_;
  settings::CredentialLoad effective;  // guarded by mu
  credentialSecrets known_;
};

// The program's credentials at start: the store's first load, its secrets known.
std::unique_ptr<appCredentials> startupCredentials(
    std::shared_ptr<settings::CredentialStore> store);

// The credentials a settings transition runs with, from what was typed over `base`. Nothing
// typed keeps `base` (its problem included); typing over an untrusted load is refused.
Result<settings::CredentialLoad> credentialDraft(const i18n::Messages& m,
                                                 const settings::CredentialLoad& base,
                                                 const std::string& endpoint,
                                                 const std::string& modelKey,
                                                 const settings::SpeechKeys& speech);

// What is written to the keychain: values trimmed, empty ones left out.
Result<settings::CredentialWrite> credentialWrite(const std::string& endpoint,
                                                  const std::string& modelKey,
                                                  const settings::SpeechKeys& speech);

// The outbound policy of one runtime: the sensitive paths, every known secret, then every secret
// of the snapshot.
std::shared_ptr<security::Egress> credentialEgress(const std::vector<std::string>& known,
                                                   const settings::CredentialSnapshot& snap,
                                                   const std::vector<std::string>& sensitivePaths);

// The settings window's line about the voice's keys; empty when nothing is missing or no cloud
// voice speaks.
std::string voiceKeyStatus(const i18n::Messages& m, const settings::Config& cfg,
                           const settings::CredentialLoad& keys);

// Why the keychain may not be read again now, or empty: a pending save, an open voice session,
// running background tasks, a pending confirmation (in that order).
std::string credentialReloadReason(const i18n::Messages& m, settings::CredentialStore& store,
                                   const core::Snapshot& snap);

// The keychain read again when nothing forbids it; an untrusted result comes with its problem.
std::pair<settings::CredentialLoad, Error> reloadCredentialCandidate(
    const i18n::Messages& m, settings::CredentialStore& store,
    const settings::CredentialLoad& effective, const settings::Config& cfg,
    const std::function<core::Snapshot()>& snapshot);

// Runs a function on the UI thread and waits for it; the WindowClosed notice once the UI loop
// no longer runs.
using onMainFunc = std::function<Error(std::function<void()>)>;

// The settings transition as the entry points run it: candidate, credentials, keychain write,
// persist, force -> restart flag, error.
using settingsTransitionFunc = std::function<std::pair<bool, Error>(
    const settings::Config&, const settings::CredentialLoad&, const settings::CredentialWrite&,
    bool persist, bool force)>;

// What the three credential entry points close over.
struct credentialEntries {
  appCredentials* credentials = nullptr;
  i18n::Current cur;
  std::shared_ptr<core::State> state;
  onMainFunc onMain;
  std::function<settings::Config()> committed;  // the committed configuration (UI thread)
  // Shows the credential status in the settings window (UI thread).
  std::function<void(const Error&, const settings::Config&)> publish;
  settingsTransitionFunc transition;
};

// The settings window's apply hook: the typed keys over the effective credentials, then the
// transition with persist on.
std::pair<bool, Error> applyTypedSettings(const credentialEntries& e, const std::string& modelKey,
                                          const settings::SpeechKeys& speech,
                                          const settings::Config& candidate);
// The onboarding guide's apply: an unreadable keychain is first saved over with blank keys,
// read again and only then given the typed keys; every transition is forced.
std::pair<bool, Error> forceApplySettings(const credentialEntries& e, const std::string& modelKey,
                                          const settings::SpeechKeys& speech,
                                          const settings::Config& candidate);
// The keychain reload: refused while something could lose state; otherwise the keychain is read
// again and the runtime rebuilt only when the keys changed.
std::pair<bool, Error> reloadKeychain(const credentialEntries& e);

}  // namespace qv::cmd
