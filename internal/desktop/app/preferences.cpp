// The settings side of the App: the committed configuration, its hooks and mirrors.

#include "internal/desktop/app/preferences.h"

#include <algorithm>
#include <utility>

#include "internal/base/strings.h"
#include "internal/desktop/app/app.h"
#include "internal/i18n/messages.h"
#include "internal/settings/errors.h"
#include "internal/speech/catalog/catalog.h"

namespace qv::desktop {

// --- Pure helpers.

std::vector<std::string> speechKeyVendors(std::string_view asr, std::string_view tts) {
  // Collects, asr before tts, the vendors whose speech engines need a key of their own. "local" is
  // skipped; each id is looked up as a TTS engine first and then as ASR, and an id in neither
  // catalog is dropped. A vendor already listed is not repeated, and a vendor whose catalog entry
  // has AccountKey set is left out. E.g. two ids of one such keyless vendor give that vendor once.
  std::vector<std::string> out;
  for (std::string_view id : {asr, tts}) {
    if (id == "local") continue;
    std::string vendor;
    if (auto t = speech::catalog::LookupTTS(id)) {
      vendor = t->Vendor;
    } else if (auto a = speech::catalog::LookupASR(id)) {
      vendor = a->Vendor;
    }
    if (vendor.empty()) continue;
    if (std::find(out.begin(), out.end(), vendor) != out.end()) continue;
    if (auto v = speech::catalog::LookupVendor(vendor); v && v->AccountKey) continue;
    out.push_back(vendor);
  }
  return out;
}

// The first entry whose sentinel matches through Is wins, so table order decides between sentinels
// that could both match; no match gives an empty view.
std::string_view textOf(const Error& err, std::initializer_list<sentinelText> table) {
  for (const sentinelText& t : table) {
    if (Is(err, *t.err)) return t.text;
  }
  return {};
}

// No problem gives an empty string, a subscription-auth error the localized unsupported text, and
// any other error its own text.
std::string CredentialProblemText(const Error& problem, const i18n::Messages& m) {
  if (!problem) return "";
  if (Is(problem, settings::ErrSubscriptionAuth)) {
    return std::string(m.Settings.SubscriptionAuthUnsupported);
  }
  return problem.Text();
}

// Fields outside this list, such as DictationPreferenceRevision, DictationConsentEdited and
// LaunchAtLoginAttempted, never make two configs differ.
bool sameSettings(const settings::Config& a, const settings::Config& b) {
  // The maps are std::map, where an absent map and an empty one are the same value, so plain
  // equality is the comparison wanted.
  return a.Provider == b.Provider && a.Auth == b.Auth && a.Endpoint == b.Endpoint &&
         a.Model == b.Model && a.ConversationModel == b.ConversationModel &&
         a.Workspace == b.Workspace && a.Hotkey == b.Hotkey &&
         a.DictationHotkey == b.DictationHotkey &&
         a.DictationCloudEnhance == b.DictationCloudEnhance &&
         a.DictationTargetLanguage == b.DictationTargetLanguage &&
         a.DictationLocalPolish == b.DictationLocalPolish &&
         a.DictationAppStyleOff == b.DictationAppStyleOff && a.ReadAloudOff == b.ReadAloudOff &&
         a.TelemetryOff == b.TelemetryOff && a.LaunchAtLoginOff == b.LaunchAtLoginOff &&
         a.HideDockIcon == b.HideDockIcon && a.DictationHistoryKeep == b.DictationHistoryKeep &&
         a.DictationAudioCap == b.DictationAudioCap && a.ForgetTasks == b.ForgetTasks &&
         a.CueMuted == b.CueMuted && a.SkipConfirm == b.SkipConfirm &&
         a.TTSProvider == b.TTSProvider && a.TTSVoice == b.TTSVoice && a.TTSVoices == b.TTSVoices &&
         a.ASRLanguage == b.ASRLanguage && a.SpeechRegions == b.SpeechRegions &&
         a.ASRProvider == b.ASRProvider && a.PersonaName == b.PersonaName &&
         a.Persona == b.Persona && a.HideDesktopOrb == b.HideDesktopOrb &&
         a.MaxTasks == b.MaxTasks && a.Appearance == b.Appearance && a.Accent == b.Accent &&
         a.Language == b.Language && a.UsageCurrency == b.UsageCurrency &&
         a.GuideTipsSeen == b.GuideTipsSeen && a.SensitivePaths == b.SensitivePaths &&
         a.ASRHotwords == b.ASRHotwords;
}

// Any key found in the error text, as given or trimmed, replaces the whole error with the withheld
// text; the original error is returned only when no key appears. E.g. key " abc " and text "bad
// key abc" match through the trimmed form.
Error withoutSecrets(const Error& err, std::string_view modelKey, const SpeechKeys& speechKeys) {
  if (!err) return err;
  std::string text = err.Text();
  auto leaks = [&](std::string_view secret) {
    // The key may reach a service, and so an error text, as typed or trimmed. Blanks alone are
    // no secret (and would match almost any text).
    if (TrimSpace(secret).empty()) return false;
    for (std::string_view s : {secret, TrimSpace(secret)}) {
      if (text.find(s) != std::string::npos) return true;
    }
    return false;
  };
  bool leaked = leaks(modelKey);
  // Once a leak is found, the || skips searching the remaining keys.
  for (const auto& [id, value] : speechKeys) leaked = leaked || leaks(value);
  if (leaked) return qv::New(std::string(secretWithheldText));
  return err;
}

// The value is trimmed and matched exactly: "5g" gives 5 × 2^30 = 5,368,709,120, "500m" gives 500
// × 2^20 = 524,288,000, "none" gives 0, and anything else, empty or unknown, gives 1 GiB =
// 1,073,741,824.
int64_t audioCapBytes(std::string_view value) {
  std::string_view v = TrimSpace(value);
  if (v == "5g") return int64_t{5} << 30;
  if (v == "500m") return int64_t{500} << 20;
  if (v == "none") return 0;
  return int64_t{1} << 30;
}

// --- Wiring.

void App::ConfigureSettings(std::vector<i18n::Phrase> notices, ApplyPreferences apply,
                            settings::Config config) {
  // The record is filled before it is published in `prefs`; the keep and telemetry values are
  // mirrored into their own lock-guarded copies, which HistoryKeep and TelemetryEnabled read.
  auto p = std::make_unique<desktop::preferences>();
  p->config = std::move(config);
  p->notices = std::move(notices);
  p->apply = std::move(apply);
  setKeep(p->config.DictationHistoryKeep);
  SetTelemetryOff(p->config.TelemetryOff);
  prefs = std::move(p);
}

void App::ConfigureSenses(std::shared_ptr<SenseSource> source, std::function<void()> openFolder) {
  senses = std::move(source);
  openSenseFolderFn = std::move(openFolder);
}

void App::ConfigureExtensions(std::shared_ptr<ExtensionSource> source,
                              std::function<void()> openFolder) {
  extensions = std::move(source);
  openExtensionFolderFn = std::move(openFolder);
}

void App::ConfigureSkills(std::shared_ptr<SkillSource> source) { skills = std::move(source); }

// False tells the caller no opener is set; nothing is opened.
bool App::OpenSenseFolder() const {
  if (!openSenseFolderFn) return false;
  openSenseFolderFn();
  return true;
}

bool App::OpenExtensionFolder() const {
  if (!openExtensionFolderFn) return false;
  openExtensionFolderFn();
  return true;
}

void App::SetMemory(std::function<MemoryView()> view, std::function<Result<std::string>()> folder,
                    std::function<Error()> consolidate) {
  // Before ConfigureSettings there is no record, and the three hooks are dropped.
  if (!prefs) return;
  prefs->view = std::move(view);
  prefs->folder = std::move(folder);
  prefs->consolidate = std::move(consolidate);
}

void App::SetVoicePreview(voicePreviewFunc run) {
  // voiceMu guards the preview hook, the voice-key problem, the credential status and the
  // credential reload together.
  std::lock_guard<std::mutex> lock(voiceMu);
  voicePreview = std::move(run);
}

bool App::previewAvailable() const {
  std::lock_guard<std::mutex> lock(voiceMu);
  return static_cast<bool>(voicePreview);
}

Error App::PreviewVoice(const Context& ctx, settings::Config config, std::string voice,
                        std::string language, SpeechKeys keys) const {
  // The hook is copied under voiceMu and run unlocked, so a slow preview does not hold up readers
  // of the key or credential status.
  voicePreviewFunc run;
  {
    std::lock_guard<std::mutex> lock(voiceMu);
    run = voicePreview;
  }
  if (!run) return qv::New(std::string(previewNotWiredText));
  return run(ctx, std::move(config), std::move(voice), std::move(language), std::move(keys));
}

void App::SetVoiceKeyStatus(std::string problem) {
  std::lock_guard<std::mutex> lock(voiceMu);
  voiceKeyProblem = std::move(problem);
}

std::string App::VoiceKeyStatus() const {
  std::lock_guard<std::mutex> lock(voiceMu);
  return voiceKeyProblem;
}

void App::SetCredentialStatus(std::string problem, bool pending) {
  std::lock_guard<std::mutex> lock(voiceMu);
  credentialStatus = {std::move(problem), pending};
}

desktop::CredentialStatus App::CredentialStatus() const {
  std::lock_guard<std::mutex> lock(voiceMu);
  return credentialStatus;
}

void App::SetCredentialReload(std::function<FlagResult()> reload) {
  std::lock_guard<std::mutex> lock(voiceMu);
  credentialReload = std::move(reload);
}

FlagResult App::ReloadCredentials() const {
  std::function<FlagResult()> reload;
  {
    std::lock_guard<std::mutex> lock(voiceMu);
    reload = credentialReload;
  }
  // A missing reload answers false with the not-ready text, in the language current at call time.
  if (!reload) return {false, qv::New(std::string(Messages().Settings.WindowReloadNotReady))};
  return reload();
}

void App::SetGuide(GuideDeps deps) {
  std::lock_guard<std::mutex> lock(guideMu);
  guideDeps = std::move(deps);
}

GuideDeps App::Guide() const {
  std::lock_guard<std::mutex> lock(guideMu);
  return guideDeps;
}

void App::setKeep(std::string value) {
  // keep mirrors the config's DictationHistoryKeep; ConfigureSettings and a successful
  // SetHistoryKeep write it.
  std::lock_guard<std::mutex> lock(keepMu);
  keep = std::move(value);
}

std::string App::HistoryKeep() const {
  std::lock_guard<std::mutex> lock(keepMu);
  return keep;
}

void App::SetTelemetryOff(bool off) {
  std::lock_guard<std::mutex> lock(telemetryMu);
  telemetryOff = off;
}

bool App::TelemetryEnabled() const {
  std::lock_guard<std::mutex> lock(telemetryMu);
  // Stored as "off", answered as "enabled", so the default false means telemetry is on.
  return !telemetryOff;
}

// --- Reading and saving.

settings::Config App::Settings() const {
  // Before ConfigureSettings this is a default Config.
  if (!prefs) return {};
  return prefs->config;
}

Result<std::string> App::MemoryFolder() const {
  if (!prefs || !prefs->folder) return qv::New(std::string(memoryNotConfiguredText));
  return prefs->folder();
}

FlagResult App::ApplySettings(settings::Config config, std::string modelKey,
                              SpeechKeys speechKeys) const {
  if (!prefs || !prefs->apply) return {false, qv::New(std::string(settingsNotConfiguredText))};
  // The hook gets its own copies (lists included): the caller's record stays its own.
  FlagResult r = prefs->apply(config, modelKey, speechKeys);
  // The error is filtered against the same keys the hook was given; the flag passes through
  // unchanged.
  r.Err = withoutSecrets(r.Err, modelKey, speechKeys);
  return r;
}

void App::CommitSettings(std::vector<i18n::Phrase> notices, settings::Config next) {
  if (!prefs) return;
  // A copy taken before any change, so every comparison below sees the previously committed
  // values.
  settings::Config old = prefs->config;
  // The dictation target and the consent belong to their immediate setter while it is wired: a
  // consent edit made against an older revision loses to the change that happened since.
  if (prefs->dictationTarget) next = settings::ReconcileDictationPreferences(std::move(next), old);
  // E.g. old revision 3 and a target going from "" to "en" gives the new record revision 4,
  // whatever it carried; with neither field changed, `next` keeps its own revision.
  if (next.DictationTargetLanguage != old.DictationTargetLanguage ||
      next.DictationCloudEnhance != old.DictationCloudEnhance) {
    next.DictationPreferenceRevision = old.DictationPreferenceRevision + 1;
  }
  // Cleared before storing, so the committed record never holds the edited flag.
  next.DictationConsentEdited = false;
  prefs->config = next;
  prefs->notices = std::move(notices);
  SetTelemetryOff(next.TelemetryOff);
  // Both hooks run after `prefs->config` holds `next`, voice first: voice only when the voice
  // slots differ, model only when one of the five model fields differs.
  if (old.VoiceSlots() != next.VoiceSlots() && voiceCommitted) voiceCommitted(old, next);
  bool modelChanged = old.Provider != next.Provider || old.Auth != next.Auth ||
                      old.Endpoint != next.Endpoint || old.Model != next.Model ||
                      old.ConversationModel != next.ConversationModel;
  if (modelChanged && modelCommitted) modelCommitted(old, next);
}

void App::CommitStartupPreferences(const settings::Config& config) {
  if (!prefs) return;
  // Only these three startup fields are taken; the rest of the committed record stays as it was.
  prefs->config.LaunchAtLoginOff = config.LaunchAtLoginOff;
  prefs->config.HideDockIcon = config.HideDockIcon;
  prefs->config.LaunchAtLoginAttempted = config.LaunchAtLoginAttempted;
}

// --- Single preferences.

namespace {

// Runs one single-preference hook; on success `commit` updates the committed record.
template <class Hook, class Value, class Commit>
Error setOne(desktop::preferences* p, Hook desktop::preferences::*hook, std::string_view notWired,
             const Value& value, Commit commit) {
  // A missing hook answers the not-wired text; a hook error is returned as is and leaves the
  // committed record unchanged; only success runs `commit`.
  if (p == nullptr || !(p->*hook)) return qv::New(std::string(notWired));
  if (Error err = (p->*hook)(value)) return err;
  commit(p->config);
  return nullptr;
}

}  // namespace

Error App::SetAppearance(std::string value) {
  return setOne(prefs.get(), &preferences::appearance, appearanceNotWiredText, value,
                [&](settings::Config& c) { c.Appearance = value; });
}

Error App::SetAccent(std::string value) {
  return setOne(prefs.get(), &preferences::accent, accentNotWiredText, value,
                [&](settings::Config& c) { c.Accent = value; });
}

Error App::SetTipsSeen(bool seen) {
  return setOne(prefs.get(), &preferences::tipsSeen, tipsNotWiredText, seen,
                [&](settings::Config& c) { c.GuideTipsSeen = seen; });
}

Error App::SetHistoryKeep(std::string value) {
  Error err = setOne(prefs.get(), &preferences::historyKeep, historyKeepNotWiredText, value,
                     [&](settings::Config& c) { c.DictationHistoryKeep = value; });
  // The mirror follows only a successful save.
  if (!err) setKeep(value);
  return err;
}

Error App::SetAudioCap(std::string value) {
  if (Error err = setOne(prefs.get(), &preferences::audioCap, audioCapNotWiredText, value,
                         [&](settings::Config& c) { c.DictationAudioCap = value; })) {
    return err;
  }
  // After the cap is committed, a history store, if set, gets its byte limit, e.g. "500m" →
  // 524,288,000; no store is not an error.
  std::shared_ptr<dictation::history::Store> h = DictationHistory();
  if (!h) return nullptr;
  return h->SetCapBytes(audioCapBytes(value));
}

Error App::SetLanguage(std::string value) {
  // The texts are taken before the switch, so errors read in the language in effect before it.
  i18n::Messages m = Messages();
  if (!prefs || !localization || !localization->write) {
    return qv::New(std::string(m.Settings.LanguageNotWired));
  }
  // When `write` reports a failure, neither the config nor the current language changes; on
  // success the value is resolved against the locale.
  if (localization->write(value)) return qv::New(std::string(m.Settings.LanguageWriteFailed));
  prefs->config.Language = value;
  localization->current.Set(i18n::Resolve(value, localization->locale));
  return nullptr;
}

Error App::SetDictationTargetLanguage(std::string value) {
  i18n::Messages m = Messages();
  // A missing hook and a failed one both answer the same strip text.
  if (!prefs || !prefs->dictationTarget) return qv::New(std::string(m.VoiceStrip.TargetSaveFailed));
  std::string id = settings::NormalizeDictationTargetLanguage(value);
  // The hook's own text is not shown: the strip says the language was kept.
  if (prefs->dictationTarget(id)) return qv::New(std::string(m.VoiceStrip.TargetSaveFailed));
  settings::Config old = prefs->config;
  prefs->config.DictationTargetLanguage = id;
  // The revision moves on every successful save, even of the same id, but dictationCommitted runs
  // only when the id changes: saving "en" over "en" at revision 5 gives 6 and no call.
  prefs->config.DictationPreferenceRevision++;
  if (id != old.DictationTargetLanguage && dictationCommitted) {
    dictationCommitted(old, prefs->config);
  }
  return nullptr;
}

// --- The façade's voice lists.

std::vector<VoiceOption> App::VoiceOptions(const std::string& provider) const {
  const desktop::preferences* p = Preferences();
  // No record or no list hook gives an empty list; RefetchVoices likewise does nothing then.
  if (p == nullptr || !p->voiceList) return {};
  return p->voiceList(provider);
}

void App::RefetchVoices(const std::string& provider) const {
  const desktop::preferences* p = Preferences();
  if (p == nullptr || !p->voiceRefetch) return;
  p->voiceRefetch(provider);
}

}  // namespace qv::desktop
