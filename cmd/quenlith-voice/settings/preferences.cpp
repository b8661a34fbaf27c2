/*
 * Writes edits from the settings window to the configuration file. persistPreferences saves a
 * whole candidate: it merges in the fields the file keeps elsewhere (sensitive paths, orb, tips,
 * dictation and startup preferences), validates the result, saves it, and then saves credentials.
 * Each single-preference setter loads the file, changes one field and saves it. newPreferenceHooks
 * wraps these setters so that each one takes the configuration lock without waiting and returns a
 * busy notice while the lock is held.
 */
#include "cmd/quenlith-voice/settings/preferences.h"

#include <utility>

#include "cmd/quenlith-voice/dictation/dictation_outcome.h"
#include "cmd/quenlith-voice/runtime/live_runtime.h"
#include "cmd/quenlith-voice/startup/startup_secrets.h"
#include "internal/base/atomic_file.h"
#include "internal/base/strings.h"
#include "internal/fspath/within.h"
#include "internal/llm/profile.h"
#include "internal/settings/hotkey.h"

namespace qv::cmd {

// Copies the three startup fields, which are switched outside Save, so saving other settings never
// overwrites them.
void preserveStartupPreferences(settings::Config& cfg, const settings::Config& from) {
  cfg.LaunchAtLoginOff = from.LaunchAtLoginOff;
  cfg.HideDockIcon = from.HideDockIcon;
  cfg.LaunchAtLoginAttempted = from.LaunchAtLoginAttempted;
}

namespace {

// Example: "  " with fallback "x" gives "x"; " a " gives "a".
std::string trimmedOr(std::string_view v, std::string_view fallback) {
  std::string_view t = TrimSpace(v);
  return std::string(t.empty() ? fallback : t);
}

std::string trimEndpoint(std::string_view endpoint) {
  std::string_view t = TrimSpace(endpoint);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

// What the candidate must pass before it is written.
Error validateCandidate(settings::Config& cfg) {
  // Fails when the sensitive paths cannot be normalized against the workspace; the normalized list
  // itself is not kept here.
  if (Result<std::vector<std::string>> p =
          settings::NormalizeSensitivePaths(cfg.Workspace, cfg.SensitivePaths);
      !p) {
    return p.error();
  }
  // A blank hotkey falls back to its default before the check, so a cleared field saves as the
  // default.
  cfg.Hotkey = trimmedOr(cfg.Hotkey, settings::defaultConversationHotkey);
  if (!settings::ValidHotkey(cfg.Hotkey)) return qv::New("settings: invalid hotkey");
  cfg.DictationHotkey = trimmedOr(cfg.DictationHotkey, settings::defaultDictationHotkey);
  if (!settings::ValidHotkey(cfg.DictationHotkey)) {
    return qv::New("settings: invalid dictation hotkey");
  }
  // Without a model endpoint there is no model service to check: dictation and on-device
  // speech run without one, and their settings must still be savable.
  if (TrimSpace(cfg.Endpoint).empty()) return nullptr;
  // The endpoint must map to a key service, and the config must yield a profile.
  if (Result<std::string> s = keyService(cfg.Endpoint); !s) return s.error();
  if (Result<llm::Profile> p = llm::ProfileFrom(cfg); !p) return p.error();
  return nullptr;
}

}  // namespace

Error persistPreferences(const std::string& path, const settings::CredentialWrite& write,
                         settings::CredentialStore* store, settings::Config cfg) {
  // Every failure to read or write the file returns this same error, with the cause left out.
  const Error notSaved = qv::New(errConfigNotSaved);
  Result<settings::Config> current = settings::Load(path);
  // A missing file is not a failure: the candidate is saved as it stands.
  if (!current && !Is(current.error(), ErrNotExist)) return notSaved;
  if (current) {
    const settings::Config& file = *current;
    // A file whose own paths cannot be normalized blocks the save.
    if (Result<std::vector<std::string>> p =
            settings::NormalizeSensitivePaths(file.Workspace, file.SensitivePaths);
        !p) {
      return notSaved;
    }
    // The sensitive-path list is edited in its own place; the window's copy may be stale.
    cfg.SensitivePaths.clear();
    // Relative entries are joined onto the file's workspace, and entries starting with '/' are
    // kept. Example: workspace /w and entry notes give /w/notes.
    for (const std::string& entry : file.SensitivePaths) {
      cfg.SensitivePaths.push_back(
          !entry.empty() && entry[0] == '/' ? entry : fspath::Join(file.Workspace, entry));
    }
    cfg.HideDesktopOrb = file.HideDesktopOrb;
    cfg.GuideTipsSeen = file.GuideTipsSeen;
    cfg = settings::ReconcileDictationPreferences(std::move(cfg), file);
    preserveStartupPreferences(cfg, file);
  }
  // Validation can also rewrite cfg, filling blank hotkeys with their defaults.
  if (validateCandidate(cfg)) return notSaved;
  cfg.Endpoint = trimEndpoint(cfg.Endpoint);
  cfg.Model = std::string(TrimSpace(cfg.Model));
  // The config is written before the credentials, so a credential failure leaves the config saved
  // and returns errCredentialsNotKept.
  if (settings::Save(path, cfg)) return notSaved;

  // Credentials are saved only when a model key is typed, speech credentials are given, or the
  // store reports pending changes.
  if (store != nullptr &&
      (!write.ModelKey.empty() || !write.Speech.empty() || store->NeedsSave())) {
    if (store->Save(write)) return qv::New(errCredentialsNotKept);
  }
  return nullptr;
}

// try_to_lock returns busy at once instead of waiting, and the lock is held for the whole save.
Error trySavePreference(std::mutex& mu, const Error& busy, const std::function<Error()>& save) {
  std::unique_lock<std::mutex> lock(mu, std::try_to_lock);
  if (!lock.owns_lock()) return busy;
  return save();
}

namespace {

// Load, change one field, save; any failure is the setter's own text.
template <class F>
Error setOne(const std::string& path, std::string_view failure, F&& change) {
  // Each setter has its own fixed failure text. A failed load, including a missing file, fails
  // here, unlike in persistPreferences.
  const Error failed = qv::New(std::string(failure));
  Result<settings::Config> cfg = settings::Load(path);
  if (!cfg) return failed;
  change(*cfg);
  if (settings::Save(path, *cfg)) return failed;
  return nullptr;
}

}  // namespace

Error setAppearance(const std::string& path, const std::string& value) {
  return setOne(path, "外观设置未能保存", [&](settings::Config& c) { c.Appearance = value; });
}

Error setAccent(const std::string& path, const std::string& value) {
  return setOne(path, "accent not saved", [&](settings::Config& c) { c.Accent = value; });
}

Error setLanguage(const std::string& path, const std::string& value) {
  return setOne(path, "语言设置未能保存", [&](settings::Config& c) { c.Language = value; });
}

Error setHistoryKeep(const std::string& path, const std::string& value) {
  return setOne(path, "听写历史设置未能保存",
                [&](settings::Config& c) { c.DictationHistoryKeep = value; });
}

Error setAudioCap(const std::string& path, const std::string& value) {
  return setOne(path, "录音上限设置未能保存",
                [&](settings::Config& c) { c.DictationAudioCap = value; });
}

Error setDictationTargetLanguage(const std::string& path, const std::string& value) {
  return setOne(path, "听写语言设置未能保存", [&](settings::Config& c) {
    // The value is normalized before it is stored.
    c.DictationTargetLanguage = settings::NormalizeDictationTargetLanguage(value);
  });
}

Error setTipsSeen(const std::string& path, bool seen) {
  return setOne(path, "tips not saved", [&](settings::Config& c) { c.GuideTipsSeen = seen; });
}

Error setBallHidden(const std::string& path, bool hidden) {
  return setOne(path, "小球显示设置未能保存",
                [&](settings::Config& c) { c.HideDesktopOrb = hidden; });
}

preferenceHooks newPreferenceHooks(const preferenceOptions& o) {
  const std::string path = o.configPath;
  std::mutex* mu = o.configMu;
  const i18n::Current cur = o.cur;
  // Captures the path, the mutex pointer and cur by value. The busy text is read from cur on each
  // call, so it follows the current language.
  auto wrap = [path, mu, cur](auto setter) {
    return [path, mu, cur, setter](auto value) -> Error {
      const Error busy = qv::New(std::string(cur.Get().Notice.SettingsBusy));
      return trySavePreference(*mu, busy, [&] { return setter(path, value); });
    };
  };
  preferenceHooks h;
  h.hideBall = wrap(setBallHidden);
  h.appearance = wrap(setAppearance);
  h.accent = wrap(setAccent);
  h.tipsSeen = wrap(setTipsSeen);
  h.historyKeep = wrap(setHistoryKeep);
  h.audioCap = wrap(setAudioCap);
  h.language = wrap(setLanguage);
  std::function<std::shared_ptr<liveRuntime>()> live = o.live;
  // After saving, reloads the file so the live dictation lane gets the stored, normalized language
  // and cloud-enhance setting. The lane is skipped when there is no runtime or no lane.
  h.dictationTarget = wrap([live](const std::string& p, const std::string& value) -> Error {
    if (Error err = setDictationTargetLanguage(p, value)) return err;
    Result<settings::Config> cfg = settings::Load(p);
    if (!cfg) return cfg.error();
    std::shared_ptr<liveRuntime> l = live ? live() : nullptr;
    if (l && l->dictationLane) {
      l->dictationLane->SetNextPreferences(cfg->DictationTargetLanguage,
                                           cfg->DictationCloudEnhance);
    }
    return nullptr;
  });
  return h;
}

}  // namespace qv::cmd
