/*
 * Puts each configuration or credential change through one path under the mutex `mu`. It first
 * refuses to save over a configuration file that failed to load at start-up, then merges the
 * candidate with the committed configuration and hands `applySettings` a set of step callbacks
 * that reach the UI thread, the keychain, the live slot and the runtime assembly. `Run` takes the
 * lock itself, while `RunLocked` expects the caller to hold it already. The voice switchers made
 * by `voiceSwitcherMaker` are given the same mutex and save through `RunLocked`, so a voice switch
 * and a full transition can never overlap.
 */
#include "cmd/quenlith-voice/settings/settings_transition.h"

#include "cmd/quenlith-voice/runtime/live_runtime.h"
#include "cmd/quenlith-voice/settings/preferences.h"
#include "cmd/quenlith-voice/speech/voice_switching.h"
#include "cmd/quenlith-voice/startup/app_credentials.h"
#include "internal/base/atomic_file.h"
#include "internal/base/strings.h"
#include "internal/settings/hotkey.h"

namespace qv::cmd {

// Decides by reading the file again. If it now loads and the start-up error was not "missing", the
// file was broken and is readable now, which gives 2. If it fails with anything but "missing", it
// is still broken, which gives 1. For example, when start-up saw invalid JSON and the file still
// holds "{", the load fails with a parse error and the result is 1. A file that was missing at
// start and exists now gives 0, and so does one that is missing now.
int configSaveRefusal(const Error& loadErr, const std::string& path) {
  if (!loadErr) return 0;
  Result<settings::Config> again = settings::Load(path);
  if (again && !Is(loadErr, ErrNotExist)) return 2;
  if (!again && !Is(again.error(), ErrNotExist)) return 1;
  return 0;
}

std::pair<bool, Error> settingsTransition::Run(const settings::Config& candidate,
                                               const settings::CredentialLoad& keys,
                                               const settings::CredentialWrite& write, bool persist,
                                               bool force) {
  std::lock_guard<std::mutex> lock(mu);
  return RunLocked(candidate, keys, write, persist, force);
}

Error settingsTransition::commit(const settings::Config& cfg,
                                 const std::vector<i18n::Phrase>& notices,
                                 settings::CredentialLoad keys) {
  return o_.onMain([&] {
    // A save that reached the keychain also ends an earlier complaint about keys not saved.
    if (keys.Trusted && !o_.credentials->store().NeedsSave()) keys.Problem = nullptr;
    o_.credentials->set(keys);
    if (o_.ui.commitSettings) o_.ui.commitSettings(notices, cfg);
    if (o_.words) o_.words->Set(cfg.ASRHotwords);
    if (o_.appStyleOff) o_.appStyleOff->store(cfg.DictationAppStyleOff);
    std::string_view hotkey = TrimSpace(cfg.Hotkey);
    std::string_view dictationKey = TrimSpace(cfg.DictationHotkey);
    if (o_.ui.setHotkey) {
      o_.ui.setHotkey(std::string(hotkey.empty() ? settings::defaultConversationHotkey : hotkey));
    }
    if (o_.ui.setDictationKey) {
      o_.ui.setDictationKey(
          std::string(dictationKey.empty() ? settings::defaultDictationHotkey : dictationKey));
    }
    if (o_.setCueMuted) o_.setCueMuted(cfg.CueMuted);
    if (o_.publishCredentials) o_.publishCredentials(nullptr, cfg);
  });
}

std::pair<bool, Error> settingsTransition::RunLocked(const settings::Config& candidate,
                                                     const settings::CredentialLoad& keys,
                                                     const settings::CredentialWrite& write,
                                                     bool persist, bool force) {
  const i18n::Messages m = o_.cur.Get();
  // `loadErr` is read under `mu`, and a refusal returns before anything is built, stopped or
  // written.
  switch (configSaveRefusal(loadErr, o_.configPath)) {
    case 1:
      return {false, qv::New(std::string(m.Notice.ConfigMustBeFixed))};
    case 2:
      return {false, qv::New(std::string(m.Notice.ConfigRepairedRestart))};
    default:
      break;
  }

  settings::Config old;
  std::vector<i18n::Phrase> oldNotices;
  // The committed configuration and notices are read on the UI thread. If that dispatch fails, the
  // transition ends before any step runs.
  if (Error err = o_.onMain([&] {
        if (o_.ui.settings) old = o_.ui.settings();
        if (o_.ui.settingsNotices) oldNotices = o_.ui.settingsNotices();
      })) {
    return {false, err};
  }

  settings::Config next = candidate;
  // Launch at login and the Dock icon are switched at once, never drafted in the window.
  preserveStartupPreferences(next, old);
  // The dictation preferences are applied at once elsewhere as well.
  next = settings::ReconcileDictationPreferences(std::move(next), old);

  applyDeps deps;
  deps.state = o_.state;
  appCredentials* credentials = o_.credentials;
  deps.credentials = [credentials] { return credentials->load(); };
  // These lambdas capture the locals `old` and `oldNotices` by reference. They are only valid
  // while `applySettings` runs inside this call.
  deps.current = [&old] { return old; };
  deps.notices = [&oldNotices] { return oldNotices; };
  deps.assemble = o_.build;
  deps.persist = [this, credentials](const settings::Config& cfg,
                                     const settings::CredentialWrite& w) {
    Error err = persistPreferences(o_.configPath, w, &credentials->store(), cfg);
    // Runs under `mu` because `RunLocked` is always entered with the lock held. Clearing `loadErr`
    // lets later saves through `configSaveRefusal` once this write has succeeded.
    if (!err) loadErr = nullptr;
    return err;
  };
  deps.stop = [this] { return stopLive(*o_.slot, *o_.pending); };
  deps.install = o_.install;
  deps.commit = [this](const settings::Config& cfg, const std::vector<i18n::Phrase>& notices,
                       const settings::CredentialLoad& k) { return commit(cfg, notices, k); };
  deps.alive = [this] { return o_.slot->alive(); };
  // With no live runtime there is nothing to retune, so it returns no error. Otherwise it prefers
  // the `applyVoice` hook, then the runtime's own control, and with neither present it returns an
  // empty error.
  deps.voice = [this](const settings::Config& cfg) -> Error {
    std::shared_ptr<liveRuntime> l = o_.slot->get();
    if (!l) return nullptr;
    if (o_.applyVoice) return o_.applyVoice(*l, cfg);
    return l->control ? l->control->apply(cfg) : Error();
  };
  deps.open = o_.ui.openSession;
  deps.probeConversation = o_.probeConversation;
  const i18n::Current cur = o_.cur;
  deps.messages = [cur] { return cur.Get(); };

  applyRequest req;
  req.Config = std::move(next);
  req.Keys = keys;
  req.Write = write;
  req.Persist = persist;
  req.Force = force;
  auto [result, err] = applySettings(deps, req);
  // Only the restart flag of the result reaches callers of `Run`.
  return {result.Restart, err};
}

std::function<std::shared_ptr<runtimehost::VoiceControl>(const liveRuntime&)>
settingsTransition::voiceSwitcherMaker() {
  // Captures `this`, so each switcher uses this transition's mutex and options for as long as it
  // exists.
  return [this](const liveRuntime& l) -> std::shared_ptr<runtimehost::VoiceControl> {
    onMainFunc onMain = o_.onMain;
    std::function<settings::Config()> committed = o_.ui.settings;
    appCredentials* credentials = o_.credentials;
    auto load = [onMain, committed]() -> Result<settings::Config> {
      settings::Config cfg;
      if (Error err = onMain([&] {
            if (committed) cfg = committed();
          })) {
        return err;
      }
      return cfg;
    };
    // Reads the current credentials on the UI thread. It then saves with an empty credential
    // write, persisted and not forced, so only the configuration changes.
    auto write = [this, onMain, credentials](const settings::Config& cfg) -> Error {
      settings::CredentialLoad keys;
      if (Error err = onMain([&] { keys = credentials->load(); })) return err;
      // The switch holds the configuration lock already.
      return RunLocked(cfg, keys, settings::CredentialWrite{}, true, false).second;
    };
    return std::make_shared<voiceSwitcher>(mu, l.control, std::move(load), std::move(write));
  };
}

}  // namespace qv::cmd
