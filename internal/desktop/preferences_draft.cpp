// The settings draft: adopting and discarding it, whether it differs from the committed
// configuration, the save and keychain-reload jobs, following commits made elsewhere, and
// dropping a running voice preview. UI thread, except the two jobs' bodies on the worker.

#include <algorithm>
#include <utility>

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/desktop/settings/preferences_labels.h"
#include "internal/desktop/shell.h"

namespace qv::desktop {

namespace {

// An empty provider is shown under the "custom" label.
std::string providerChoiceFor(std::string_view provider, const i18n::Messages& m) {
  return providerLabel(provider.empty() ? "custom" : provider, m);
}

// These five fields are both the test and the copy in syncCommittedModel, so the follow-up copies
// exactly what it compared.
bool sameModel(const settings::Config& a, const settings::Config& b) {
  return a.Provider == b.Provider && a.Auth == b.Auth && a.Endpoint == b.Endpoint &&
         a.Model == b.Model && a.ConversationModel == b.ConversationModel;
}

}  // namespace

// The preview canceller and the content callback are set before the Preferences check, so they
// exist even when the method returns early without a draft.
void shell::buildSettingsWindow() {
  cancelVoicePreview = [this] { stopVoicePreview(); };
  mainWindowContent = [this](ui::Ctx& c, const instrumentPalette& p) {
    settingsView(c, mainViewModel(), p);
  };
  if (app->Preferences() == nullptr) return;
  i18n::Messages m = messages();
  settings::Config committed = app->Settings();
  // The draft must be adopted first, because the voice picker labels are read from it.
  adoptConfig(committed);
  syncVoicePickers(m);
  voiceKey = app->VoiceKeyStatus();
  providerChoice = providerChoiceFor(committed.Provider, m);
  // "usd" selects index 1; any other currency, including an empty one, selects 0.
  currencyIdx = committed.UsageCurrency == "usd" ? 1 : 0;
  appearanceIdx = appearanceIndex(committed.Appearance);
  accentIdx = accentIndex(committed.Accent);
  languageIdx = languageIndex(committed.Language);
  // These hooks let commits made by other pages carry into the draft, unless the user has edited
  // the same fields.
  app->voiceCommitted = [this](const settings::Config& o, const settings::Config& n) {
    syncCommittedVoice(o, n);
  };
  app->modelCommitted = [this](const settings::Config& o, const settings::Config& n) {
    syncCommittedModel(o, n);
  };
  app->dictationCommitted = [this](const settings::Config& o, const settings::Config& n) {
    syncCommittedDictation(o, n);
  };
}

ViewModel shell::mainViewModel() { return Project(app->state->Snapshot(), messages()); }

// Config flags named as "off", "muted", "skip" or "forget" are stored inverted as "on" toggles:
// CueMuted = true gives cueOn = false.
void shell::adoptConfig(const settings::Config& c) {
  app->setKeep(c.DictationHistoryKeep);
  draft = c;
  rememberOn = !c.ForgetTasks;
  cueOn = !c.CueMuted;
  confirmOn = !c.SkipConfirm;
  cloudEnhanceOn = c.DictationCloudEnhance;
  localPolishOn = c.DictationLocalPolish;
  appStyleOn = !c.DictationAppStyleOff;
  readAloudOn = !c.ReadAloudOff;
  telemetryOn = !c.TelemetryOff;
}

bool shell::dirtyAgainst(const settings::Config& c) const { return draftDiffers(draft, c); }

// A typed model key, or any speech key that is not blank after trimming, makes the draft differ
// even when every config field matches.
bool shell::draftDiffers(const settings::Config& d, const settings::Config& c) const {
  if (!keyDraft.empty()) return true;
  for (const auto& [id, f] : speechKeyFields) {
    if (!TrimSpace(f.value).empty()) return true;
  }
  if (d.Provider != c.Provider || d.Auth != c.Auth || d.Endpoint != c.Endpoint ||
      d.Model != c.Model || d.ConversationModel != c.ConversationModel ||
      d.Workspace != c.Workspace || d.Hotkey != c.Hotkey ||
      d.DictationHotkey != c.DictationHotkey) {
    return true;
  }
  // The toggles are compared with c, never with d, and because they are inverted an equality means
  // a change: committed CueMuted false with cueOn false (cue turned off) reports a difference.
  if (cueOn == c.CueMuted || cloudEnhanceOn != c.DictationCloudEnhance ||
      localPolishOn != c.DictationLocalPolish || appStyleOn == c.DictationAppStyleOff ||
      readAloudOn == c.ReadAloudOff || telemetryOn == c.TelemetryOff ||
      confirmOn == c.SkipConfirm) {
    return true;
  }
  if (d.TTSProvider != c.TTSProvider || d.TTSVoice != c.TTSVoice || d.TTSVoices != c.TTSVoices) {
    return true;
  }
  if (d.ASRLanguage != c.ASRLanguage || d.SpeechRegions != c.SpeechRegions) return true;
  if (d.ASRProvider != c.ASRProvider || d.PersonaName != c.PersonaName || d.Persona != c.Persona ||
      rememberOn == c.ForgetTasks) {
    return true;
  }
  // Appearance, accent, currency, language and the dictation target language are not compared
  // here.
  return d.SensitivePaths != c.SensitivePaths;
}

bool shell::dirty() const {
  // Without preferences nothing is ever dirty.
  if (app->Preferences() == nullptr) return false;
  return dirtyAgainst(app->Settings());
}

// True only when the voice is the sole difference: the draft is copied with the committed voice
// put back and checked again, so a toggle or a typed key still makes this false.
bool shell::voiceOnlyChange() const {
  settings::Config committed = app->Settings();
  if (draft.TTSVoice == committed.TTSVoice) return false;
  settings::Config rest = draft;
  rest.TTSVoice = committed.TTSVoice;
  return !draftDiffers(rest, committed);
}

void shell::syncVoicePickers(const i18n::Messages& m) {
  std::tie(voiceChoiceZh, voiceChoiceEn) = voicePickerLabels(draft, m);
}

void shell::resetModelList() {
  modelOptions.clear();
  modelListErr.clear();
  modelListBusy = false;
  modelListLoaded = false;
  // Bumping the epoch means a fetch still under way is ignored when it ends.
  modelListEpoch++;  // a fetch still under way is then ignored when it ends
}

// Returns every draft field, toggle, picker label and typed secret to the committed state, and
// drops the model list, the language choice and the region fields.
void shell::discardDraft() {
  i18n::Messages m = messages();
  settings::Config committed = app->Settings();
  adoptConfig(committed);
  keyDraft.clear();
  for (auto& [id, f] : speechKeyFields) f.value.clear();
  syncVoicePickers(m);
  asrChoice = speechProviderLabel(draft.ASRProvider, m);
  ttsChoice = speechProviderLabel(draft.TTSProvider, m);
  asrLanguageChoice.clear();
  for (auto& [id, f] : regionFields) f.value.clear();
  providerChoice = providerChoiceFor(draft.Provider, m);
  resetModelList();
  appearanceIdx = appearanceIndex(committed.Appearance);
  accentIdx = accentIndex(committed.Accent);
  currencyIdx = committed.UsageCurrency == "usd" ? 1 : 0;
  previewErr.clear();
}

// --- Commits made elsewhere.

void shell::syncCommittedVoice(const settings::Config& old, const settings::Config& next) {
  // The draft follows only if its voice slots still equal the old committed ones.
  if (draft.VoiceSlots() != old.VoiceSlots()) return;  // the user's pending voice edit stays
  draft.TTSProvider = next.TTSProvider;
  draft.TTSVoices = next.TTSVoices;
  draft.TTSVoice = next.TTSVoice;
  syncVoicePickers(messages());
}

void shell::syncCommittedModel(const settings::Config& old, const settings::Config& next) {
  // A typed key also counts as an edit, so the committed model is not copied over it.
  if (!sameModel(draft, old) || !keyDraft.empty()) return;
  draft.Provider = next.Provider;
  draft.Auth = next.Auth;
  draft.Endpoint = next.Endpoint;
  draft.Model = next.Model;
  draft.ConversationModel = next.ConversationModel;
  providerChoice = providerChoiceFor(next.Provider, messages());
  resetModelList();
}

void shell::syncCommittedDictation(const settings::Config& old, const settings::Config& next) {
  if (draft.DictationTargetLanguage != old.DictationTargetLanguage ||
      draft.DictationCloudEnhance != old.DictationCloudEnhance) {
    return;
  }
  draft.DictationTargetLanguage = next.DictationTargetLanguage;
  draft.DictationCloudEnhance = next.DictationCloudEnhance;
  // The toggle moves only when the commit changed the flag, so a flip made by the user survives a
  // commit that left the flag unchanged.
  if (old.DictationCloudEnhance != next.DictationCloudEnhance) {
    cloudEnhanceOn = next.DictationCloudEnhance;
  }
}

// --- Save.

std::string shell::settingsSaveBlock(const ViewModel& vm) const {
  i18n::Messages m = messages();
  if (saving) return std::string(m.Settings.WindowSaving);
  if (quitting) return std::string(m.Settings.WindowQuitting);
  if (vm.Pending) return std::string(m.Settings.WindowPendingOperation);
  if (TrimSpace(draft.Model).empty()) return std::string(m.Settings.ModelNameRequired);
  if (modelKeyMissing(*app, draft, keyDraft)) return std::string(m.Settings.ModelKeyRequired);
  return "";
}

bool shell::settingsSaveDisabled(const ViewModel& vm) const {
  // Save is wanted for a dirty draft, or for a pending credential change even when the draft is
  // clean.
  bool wanted = dirty() || app->CredentialStatus().Pending;
  return !wanted || !settingsSaveBlock(vm).empty();
}

std::string shell::settingsUnsavedLine(const ViewModel& vm) const {
  i18n::Messages m = messages();
  const i18n::SettingsText& s = m.Settings;
  if (std::string block = settingsSaveBlock(vm); !block.empty()) {
    return Sprintf(s.WindowUnsavedBlocked, block);
  }
  if (voiceOnlyChange()) {
    std::string tts = app->Settings().TTSProvider;
    // An empty TTS provider is treated the same as "local".
    if (tts.empty() || tts == "local") return std::string(s.WindowUnsavedVoiceLocal);
    return std::string(s.WindowUnsavedVoiceCloud);
  }
  if (vm.RunningTasks > 0) return std::string(s.WindowUnsavedTasks);
  if (vm.SessionOpen && vm.Muted) return std::string(s.WindowUnsavedMuted);
  if (vm.SessionOpen) return std::string(s.WindowUnsavedListen);
  return std::string(s.WindowUnsavedApply);
}

void shell::saveSettings() {
  settings::Config committed = app->Settings();
  // Toggles are turned back into the inverted config flags before the draft is copied into
  // submitted.
  draft.ForgetTasks = !rememberOn;
  draft.CueMuted = !cueOn;
  draft.SkipConfirm = !confirmOn;
  // What other pages and setters own is taken from the committed configuration.
  draft.ASRHotwords = committed.ASRHotwords;
  draft.HideDesktopOrb = committed.HideDesktopOrb;
  draft.LaunchAtLoginOff = committed.LaunchAtLoginOff;
  draft.HideDockIcon = committed.HideDockIcon;
  draft.LaunchAtLoginAttempted = committed.LaunchAtLoginAttempted;
  draft.Appearance = committed.Appearance;
  draft.GuideTipsSeen = committed.GuideTipsSeen;
  draft.DictationPreferenceRevision = committed.DictationPreferenceRevision;
  // DictationConsentEdited must be computed before DictationCloudEnhance is overwritten on the
  // next line, or it would always be false.
  draft.DictationConsentEdited = cloudEnhanceOn != draft.DictationCloudEnhance;
  draft.DictationCloudEnhance = cloudEnhanceOn;
  draft.DictationTargetLanguage =
      settings::NormalizeDictationTargetLanguage(committed.DictationTargetLanguage);
  draft.ReadAloudOff = !readAloudOn;
  draft.DictationLocalPolish = localPolishOn;
  draft.DictationAppStyleOff = !appStyleOn;
  draft.TelemetryOff = !telemetryOn;
  SpeechKeys speech;
  for (auto& [id, f] : speechKeyFields) {
    // Keys are trimmed, and only the non-empty ones are submitted, keyed by field id.
    f.value = std::string(TrimSpace(f.value));
    if (!f.value.empty()) speech[id] = f.value;
  }
  settings::Config submitted = draft;
  std::string modelKey = keyForProvider(draft.Provider, keyDraft);
  // The typed secrets leave the window state now, whatever becomes of the job.
  keyDraft.clear();
  for (auto& [id, f] : speechKeyFields) f.value.clear();
  stopVoicePreview();
  saving = true;
  // ApplySettings runs on the worker; the job captures copies, and its outcome returns to the UI
  // thread through saved.
  bool queued = enqueue([this, submitted, modelKey = std::move(modelKey),
                         speech = std::move(speech)]() mutable -> Error {
    FlagResult r = app->ApplySettings(submitted, std::move(modelKey), std::move(speech));
    postToMain([this, restart = r.Value, submitted] { saved(restart, submitted); });
    return r.Err;
  });
  // If the job was never queued, saved will not run, so the busy flag is cleared here.
  if (!queued) saving = false;
}

void shell::saved(bool restart, const settings::Config& submitted) {
  saving = false;
  // A restart flag sets restartRequired; without it the flag is cleared only when a runner exists.
  if (restart) {
    restartRequired = true;
  } else if (app->Runner()) {
    restartRequired = false;
  }
  voiceKey = app->VoiceKeyStatus();
  settings::Config committed = app->Settings();
  appearanceIdx = appearanceIndex(committed.Appearance);
  accentIdx = accentIndex(committed.Accent);
  // Only a save that took effect as submitted re-adopts; otherwise the edits stay to be
  // corrected and saved again.
  if (sameSettings(committed, submitted)) discardDraft();
  // Hotkeys are registered again from the new committed settings.
  registerHotkey();
  registerDictationHotkey();
  if (autoStartLocalPolish) autoStartLocalPolish();
  invalidate();
}

// --- Keychain reload.

std::string shell::reloadRefusal(const ViewModel& vm, bool checkSaving) const {
  i18n::Messages m = messages();
  const i18n::SettingsText& s = m.Settings;
  if (quitting) return std::string(s.WindowQuitting);
  if (checkSaving && saving) return std::string(s.WindowReloadSaving);
  if (previewing) return std::string(s.WindowReloadAudition);
  if (app->CredentialStatus().Pending) return std::string(s.WindowReloadPending);
  if (vm.SessionOpen) return std::string(s.WindowReloadSession);
  if (vm.RunningTasks > 0) return std::string(s.WindowReloadTasks);
  if (vm.Pending) return std::string(s.WindowReloadConfirm);
  return "";
}

void shell::reloadCredentials() {
  if (std::string why = reloadRefusal(mainViewModel(), true); !why.empty()) {
    errText = why;
    invalidate();
    return;
  }
  // saving serves as the busy flag for the reload as well, which blocks save and a second reload.
  saving = true;
  errText.clear();
  bool queued = enqueue([this]() -> Error {
    // The state may have changed while the job waited in the queue: ask again on the UI thread.
    bool checked = false;
    std::string why;
    postToMain([&] {
      checked = true;
      why = reloadRefusal(mainViewModel(), false);
    });
    // checked is read right after the post; if it is still false the UI thread did not run the
    // check, and the job ends with the exiting message without reloading.
    if (!checked) return qv::New(std::string(app->Messages().Settings.WindowExiting));
    // A refusal found at this point becomes the job's error, with no restart requested.
    FlagResult r{false, why.empty() ? nullptr : qv::New(why)};
    if (why.empty()) r = app->ReloadCredentials();
    postToMain([this, restart = r.Value] {
      saving = false;
      restartRequired = restart;
      voiceKey = app->VoiceKeyStatus();
      invalidate();
    });
    return r.Err;
  });
  if (!queued) saving = false;
}

// --- The voice preview.

void shell::stopVoicePreview() {
  // The epoch moves even when nothing is playing, so a preview that is just starting is ignored
  // when it finishes.
  previewEpoch++;  // a preview finishing later is ignored
  if (!previewing) return;
  if (previewCancel) previewCancel();
  previewCancel = nullptr;
  previewing = false;
  previewLang.clear();
  previewPaused = false;
}

}  // namespace qv::desktop
