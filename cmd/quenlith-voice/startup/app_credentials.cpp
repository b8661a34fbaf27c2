/*
 * Turns typed keys and keychain loads into the credentials a settings transition runs with.
 * `startupCredentials` seeds the effective load and the set of known secrets from the store's
 * first load. `credentialDraft` builds the in-memory load and `credentialWrite` builds the
 * keychain write, and `applyOver` chains them into the caller's transition. `forceApplySettings`
 * first rescues an unread keychain by saving blank keys and reading it again. `reloadKeychain`
 * checks `credentialReloadReason` before it touches the store or the UI thread. Each new snapshot
 * is added to `known()` before its transition, so `credentialEgress` can keep redacting every
 * secret seen in the run.
 */
#include "cmd/quenlith-voice/startup/app_credentials.h"

#include <utility>

#include "cmd/quenlith-voice/startup/startup_secrets.h"
#include "internal/base/strings.h"
#include "internal/desktop/app/preferences.h"
#include "internal/security/egress.h"
#include "internal/speech/catalog/catalog.h"

namespace qv::cmd {
namespace {

// The key-service name of a model endpoint. Without an endpoint there is no model key to keep,
// but speech keys still are: an empty endpoint gives an empty name instead of a refusal.
Result<std::string> serviceOf(const std::string& endpoint) {
  if (TrimSpace(endpoint).empty()) return std::string();
  // `keyService` errors, such as an endpoint with a query or a non-web scheme, propagate to the
  // caller unchanged.
  return keyService(endpoint);
}

}  // namespace

void credentialSecrets::add(const settings::CredentialSnapshot& snap) {
  // The secrets are gathered before the lock is taken, and duplicates collapse inside the set.
  std::vector<std::string> secrets = snap.Secrets();
  std::lock_guard<std::mutex> lock(mu);
  values.insert(secrets.begin(), secrets.end());
}

std::vector<std::string> credentialSecrets::list() const {
  std::lock_guard<std::mutex> lock(mu);
  // Iterating a `std::set` yields ascending order, which is the sorted result `list` promises.
  return {values.begin(), values.end()};
}

appCredentials::appCredentials(std::shared_ptr<settings::CredentialStore> store)
    : store_(std::move(store)) {}

settings::CredentialLoad appCredentials::load() const {
  // Readers share the lock, and each call returns its own copy of the effective load.
  std::shared_lock<std::shared_mutex> lock(mu);
  return effective;
}

void appCredentials::set(settings::CredentialLoad next) {
  std::unique_lock<std::shared_mutex> lock(mu);
  effective = std::move(next);
}

std::unique_ptr<appCredentials> startupCredentials(
    std::shared_ptr<settings::CredentialStore> store) {
  auto c = std::make_unique<appCredentials>(store);
  settings::CredentialLoad first = store->Load();
  // The first load's secrets join the known set before that load becomes effective.
  c->known().add(first.Snapshot);
  c->set(std::move(first));
  return c;
}

Result<settings::CredentialLoad> credentialDraft(const i18n::Messages& m,
                                                 const settings::CredentialLoad& base,
                                                 const std::string& endpoint,
                                                 const std::string& modelKey,
                                                 const settings::SpeechKeys& speech) {
  Result<std::string> service = serviceOf(endpoint);
  // The endpoint is checked before anything else, so a bad endpoint is refused even when nothing
  // was typed. For example, "…/v1?x=1" with empty keys fails here.
  if (!service) return service.error();
  const std::string key(TrimSpace(modelKey));
  // A blank endpoint with a model key calls `keyService` on the blank endpoint only to obtain its
  // refusal error.
  if (service->empty() && !key.empty()) return keyService(endpoint).error();
  bool typed = !key.empty();
  // Speech values are not trimmed here, so a value of only blanks counts as typed; only empty
  // strings do not.
  for (const auto& [id, value] : speech) typed = typed || !value.empty();
  // With nothing typed, the base is returned as it is: its `Trusted` flag and its `Problem`
  // included.
  if (!typed) return base;
  if (!base.Trusted) return qv::New(std::string(m.Settings.WindowKeysNeedReload));
  settings::CredentialLoad next;
  // `With` merges the typed keys over the base snapshot. `Problem` stays default, so an earlier
  // problem is cleared.
  next.Snapshot = base.Snapshot.With(*service, key, speech);
  next.Trusted = true;
  return next;
}

Result<settings::CredentialWrite> credentialWrite(const std::string& endpoint,
                                                  const std::string& modelKey,
                                                  const settings::SpeechKeys& speech) {
  Result<std::string> service = serviceOf(endpoint);
  if (!service) return service.error();
  settings::CredentialWrite w;
  w.Service = *service;
  w.ModelKey = std::string(TrimSpace(modelKey));
  if (service->empty() && !w.ModelKey.empty()) return keyService(endpoint).error();
  for (const auto& [id, value] : speech) {
    // Speech values are trimmed only for the write. For example, `{"   ", "", " a1 "}` writes just
    // "a1".
    std::string v(TrimSpace(value));
    if (!v.empty()) w.Speech[id] = std::move(v);
  }
  return w;
}

std::shared_ptr<security::Egress> credentialEgress(const std::vector<std::string>& known,
                                                   const settings::CredentialSnapshot& snap,
                                                   const std::vector<std::string>& sensitivePaths) {
  std::shared_ptr<security::Egress> e = security::NewEgress({}, sensitivePaths);
  // The set removes duplicates and fixes the order of `AddSecret` whatever the input order is. The
  // snapshot's secrets are then added even if some are already known.
  std::set<std::string> sortedKnown(known.begin(), known.end());
  for (const std::string& s : sortedKnown) e->AddSecret(s);
  for (const std::string& s : snap.Secrets()) e->AddSecret(s);
  return e;
}

std::string voiceKeyStatus(const i18n::Messages& m, const settings::Config& cfg,
                           const settings::CredentialLoad& keys) {
  // No provider, the on-device provider, or reading aloud switched off all mean there is no status
  // line.
  if (cfg.TTSProvider.empty() || cfg.TTSProvider == "local" || cfg.ReadAloudOff) return "";
  std::optional<speech::catalog::TTSProvider> p = speech::catalog::LookupTTS(cfg.TTSProvider);
  if (!p) return "";
  std::optional<speech::catalog::Vendor> v = speech::catalog::LookupVendor(p->Vendor);
  if (!v) return "";
  bool missing = false;
  for (const speech::catalog::CredentialField& f : v->Fields) {
    // Keys are looked up by the vendor's ID, so providers sharing a vendor share its keys. A
    // single missing field is enough to report.
    missing = missing || keys.Snapshot.SpeechKey(v->ID, f.Key).empty();
  }
  if (!missing) return "";
  // A problem with the load outranks the generic missing-key text.
  if (keys.Problem) return desktop::CredentialProblemText(keys.Problem, m);
  return std::string(m.Settings.WindowVoiceKeyMissing);
}

std::string credentialReloadReason(const i18n::Messages& m, settings::CredentialStore& store,
                                   const core::Snapshot& snap) {
  if (store.NeedsSave()) return std::string(m.Settings.WindowReloadPending);
  if (snap.SessionOpen) return std::string(m.Settings.WindowReloadSession);
  if (snap.RunningTasks > 0) return std::string(m.Settings.WindowReloadTasks);
  if (snap.Pending) return std::string(m.Settings.WindowReloadConfirm);
  return "";
}

std::pair<settings::CredentialLoad, Error> reloadCredentialCandidate(
    const i18n::Messages& m, settings::CredentialStore& store,
    const settings::CredentialLoad& effective, const settings::Config& cfg,
    const std::function<core::Snapshot()>& snapshot) {
  const std::string refusal =
      credentialReloadReason(m, store, snapshot ? snapshot() : core::Snapshot{});
  // On refusal the effective load comes back unchanged and the store is not read.
  if (!refusal.empty()) return {effective, qv::New(refusal)};
  // Only an endpoint that `keyService` rejects blocks the reload; a blank one passes through
  // `serviceOf`.
  if (!serviceOf(cfg.Endpoint)) {
    return {effective, qv::New(std::string(m.Settings.WindowReloadNeedsConfig))};
  }
  settings::CredentialLoad next = store.Reload();
  if (next.Trusted) return {std::move(next), nullptr};
  Error problem = next.Problem;
  // An untrusted reload is returned together with its problem, so the caller gets both the load
  // and the reason.
  return {std::move(next), problem};
}

namespace {

bool typedNothing(const std::string& modelKey, const settings::SpeechKeys& speech) {
  // Unlike `credentialDraft`, any speech entry counts here, even one with an empty value.
  return TrimSpace(modelKey).empty() && speech.empty();
}

std::pair<bool, Error> applyOver(const credentialEntries& e, const settings::CredentialLoad& base,
                                 const std::string& modelKey, const settings::SpeechKeys& speech,
                                 const settings::Config& candidate, bool force) {
  Result<settings::CredentialLoad> next =
      credentialDraft(e.cur.Get(), base, candidate.Endpoint, modelKey, speech);
  if (!next) return {false, next.error()};
  Result<settings::CredentialWrite> write = credentialWrite(candidate.Endpoint, modelKey, speech);
  if (!write) return {false, write.error()};
  // The new secrets become known before the transition and stay known whatever it returns.
  e.credentials->known().add(next->Snapshot);
  return e.transition(candidate, *next, *write, true, force);
}

}  // namespace

std::pair<bool, Error> applyTypedSettings(const credentialEntries& e, const std::string& modelKey,
                                          const settings::SpeechKeys& speech,
                                          const settings::Config& candidate) {
  // This path runs over the effective load without forcing, and `credentialDraft` refuses typing
  // over an untrusted load.
  return applyOver(e, e.credentials->load(), modelKey, speech, candidate, false);
}

std::pair<bool, Error> forceApplySettings(const credentialEntries& e, const std::string& modelKey,
                                          const settings::SpeechKeys& speech,
                                          const settings::Config& candidate) {
  settings::CredentialLoad load = e.credentials->load();
  // If this step were skipped, `credentialDraft` would refuse, because the base is untrusted and
  // something was typed.
  if (!load.Trusted && !typedNothing(modelKey, speech)) {
    // The keychain item was never read: save the configuration with the keys blank, read the
    // keychain again, and only then write the typed keys over what it holds.
    auto [restart, err] = e.transition(candidate, load, settings::CredentialWrite{}, true, true);
    // A failed blank save stops here and returns the transition's restart flag.
    if (err) return {restart, err};
    settings::CredentialLoad reloaded = e.credentials->store().Reload();
    // The reload becomes effective and its secrets known even when it is untrusted; its problem is
    // then returned.
    e.credentials->set(reloaded);
    e.credentials->known().add(reloaded.Snapshot);
    if (!reloaded.Trusted) return {false, reloaded.Problem};
    load = std::move(reloaded);
  }
  return applyOver(e, load, modelKey, speech, candidate, true);
}

std::pair<bool, Error> reloadKeychain(const credentialEntries& e) {
  // The messages are copied once, so every refusal in this call uses the same language.
  const i18n::Messages m = e.cur.Get();
  // The lambda holds its own copy of the state pointer, and a null state yields a default, idle
  // snapshot.
  std::function<core::Snapshot()> snapshot = [state = e.state] {
    return state ? state->Snapshot() : core::Snapshot{};
  };
  const std::string refusal = credentialReloadReason(m, e.credentials->store(), snapshot());
  if (!refusal.empty()) return {false, qv::New(refusal)};
  settings::Config cfg;
  // The committed configuration is read on the UI thread. An `onMain` error, such as a closed
  // window, aborts before the keychain is read.
  if (Error err = e.onMain([&] { cfg = e.committed ? e.committed() : settings::Config{}; })) {
    return {false, err};
  }
  auto [next, err] =
      reloadCredentialCandidate(m, e.credentials->store(), e.credentials->load(), cfg, snapshot);
  if (err) {
    if (e.publish) {
      Error posted = e.onMain([&] { e.publish(err, cfg); });
      (void)posted;  // the reload's own error is what the window shows
    }
    return {false, err};
  }
  e.credentials->known().add(next.Snapshot);
  // The write is empty and persist is off, so the keychain is only read and nothing is written
  // back.
  return e.transition(cfg, next, settings::CredentialWrite{}, false, false);
}

}  // namespace qv::cmd
