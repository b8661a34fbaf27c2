#pragma once
// App: the one object through which the rest of the program reaches the desktop UI and the UI
// reaches the rest of the program. Start-up builds it with `New` long before any window exists,
// injects sources, hooks and texts one at a time, and finally calls `Run` (shell.h), which
// builds the UI-thread shell around it and returns when the UI has ended. The runtime assembly
// installs the conversation host as the runner each time a live runtime is activated.
//
// Threads and locks. Many threads call the App at any moment (the UI thread, the shell's worker,
// the speech event pump, the settings transaction). Each injected item has a plain mutex of its
// own (the speech texts, captions and shortcut texts share `captionMu`); readers copy the item
// under its lock and call it after releasing it, so no App lock is ever held while a runner, source
// or hook runs and a hook may call back into the App. Locks never nest, except in `closeRunner`,
// which takes `runnerMu` inside `closeMu`. The fields set once by start-up before `Run` (`state`,
// `meter`, `localization`, `windowStatePath`) are read without a lock afterwards.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/core/dialogue.h"
#include "internal/core/meter.h"
#include "internal/core/speech.h"
#include "internal/core/state.h"
#include "internal/core/voice.h"
#include "internal/desktop/app/preferences.h"
#include "internal/desktop/app/sources.h"
#include "internal/dictation/history/store.h"
#include "internal/i18n/messages.h"
#include "internal/i18n/phrase.h"

namespace qv::usage {
class Store;
}

namespace qv::desktop {

namespace ui {
class Platform;
}

// The conversation host as the desktop drives it. Each answers an error unless noted.
class runnerActions {
 public:
  virtual ~runnerActions() = default;
  virtual Error ApplyVoice(core::VoiceCommand cmd) = 0;
  virtual Error CancelTask() = 0;
  virtual Error ClearThread() = 0;
  virtual Error Close() = 0;
  virtual Error ConfirmClick(uint64_t id, uint64_t generation, std::string digest) = 0;
  virtual Error EndDictation() = 0;
  virtual Error EndSession() = 0;
  virtual Error HandleSpeechEvent(const core::SpeechEvent& ev) = 0;
  virtual Error Input(const Context& ctx, const core::Recognition& rec) = 0;
  virtual Error OpenSession() = 0;
  virtual Error SetMuted(bool muted) = 0;
  virtual Error StartDictation() = 0;
  virtual Error StopSpeech() = 0;
  // Whether a stop was asked.
  virtual bool StopTask(std::string taskID) = 0;
};

// What a translation retry needs of a dictation record.
struct TranslationRetry {
  std::string RecordID, Heard, TargetLanguage, App;
};

// An optional capability of the runner: translating a dictation again.
class dictationTranslationRunner {
 public:
  virtual ~dictationTranslationRunner() = default;
  virtual Error RetryDictationTranslation(const Context& ctx, uint64_t expectedRevision,
                                          TranslationRetry r) = 0;
};

// The answer of a retry or a delivery of a dictation record.
struct RetryResult {
  std::string Text;
  std::string Outcome;  // the dictation outcome word
  std::string Method;   // the delivery method word
  std::string Note;     // shown under the result
};

// Why a record cannot be repaired, as the runtime's repair hooks answer it (alone or wrapped);
// the pages show the failure's own text after "The retry failed".
inline constinit const Sentinel ErrNothingToDeliver{
    "dictation: this record has no text to deliver"};
inline constinit const Sentinel ErrNoHeardText{"dictation: this record has no heard text"};
inline constinit const Sentinel ErrNoAudioToRecognise{
    "dictation: this record has no audio to recognise"};
inline constinit const Sentinel ErrNoWordsHeardAgain{
    "dictation: recognising the recording again found no words"};
inline constinit const Sentinel ErrCannotRetry{"dictation: the current runtime cannot retry"};

// A window of the conversation history.
struct DialogueWindow {
  int From = 0, To = 0;
  Time Prev;  // of the entry before the window
  std::vector<core::DialogueEntry> Entries;
};

class DialogueSource {
 public:
  virtual ~DialogueSource() = default;
  virtual int Len() = 0;
  virtual uint64_t Version() = 0;  // a change counter
  virtual DialogueWindow Window(int from, int to) = 0;
};

// One speech failure, recovery or session-open outcome, for the diagnostics file.
struct SpeechDiagnostic {
  Time At;  // UTC, set when recorded
  uint64_t Generation = 0;
  core::SpeechFailureSource Source;
  std::string Reason;
  std::string Action;
  std::string Outcome;
  bool CloseConfirmed = false;
};

// A session survives at most this many capture restarts within the window of each other.
inline constexpr int captureRestartLimit = 3;
inline constexpr Duration captureRestartWindow = std::chrono::seconds(10);

// The strip's result line of one dictation.
struct DictationFeedbackLine {
  uint64_t ID = 0;  // the dictation's voice id
  std::string Line;
  bool Trouble = false;               // the line reports a problem
  Time At;                            // when it was set
  dictation::history::Record Repair;  // the record a repair would act on
};

// Which recogniser the live session uses, for the privacy lines.
enum class ASRRoute : uint8_t {
  ASRRouteUnknown = 0,
  ASRRouteOnline = 1,
  ASRRouteLocal = 2,
  ASRRouteUnavailable = 3,
};

struct ClickRequest {
  uint64_t ID = 0;          // the confirmation id
  uint64_t Generation = 0;  // the session generation it belongs to
  std::string Digest;       // the operation digest
  std::string Label;        // the button text
};

enum class actionKind : uint8_t {
  openSession = 1,
  endSession = 2,
  stopPlayback = 3,
  cancelTask = 4,
  confirmClick = 5,
  clearThread = 6,
  setMute = 7,
  startDictation = 8,
  endDictation = 9,
  controlVoice = 10,
};

// One desktop action.
struct action {
  actionKind kind{};
  ClickRequest click;        // confirmClick
  bool muted = false;        // setMute
  core::VoiceCommand voice;  // controlVoice
};

// The update checker as the main window sees it.
struct UpdateView {
  std::string Current, State, Version;
  Time Released;
  std::string NotesZh, NotesEn;
  int64_t Done = 0, Total = 0;
  std::string Err;
  bool Dev = false;
  bool operator==(const UpdateView&) const = default;
};

class UpdateSource {
 public:
  virtual ~UpdateSource() = default;
  virtual void Check() = 0;
  virtual void Close() = 0;
  virtual void Download() = 0;
  // The function that starts the staged installer (run just before the UI ends).
  virtual Result<std::function<Error()>> Install() = 0;
  virtual UpdateView Status() = 0;
};

// The player of dictation recordings.
class DictationAudio {
 public:
  virtual ~DictationAudio() = default;
  virtual Error Play(std::string file, std::function<void()> done) = 0;
  virtual void Stop() = 0;
};

// The catalog holder, the system locale and the function that persists a language choice.
struct localization {
  i18n::Current current;
  std::string locale;
  std::function<Error(std::string)> write;
};

class App {
 public:
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- Set once by start-up before Run.
  core::State* state = nullptr;                         // required by Run
  core::Meter* meter = nullptr;                         // may be absent
  std::shared_ptr<desktop::localization> localization;  // absent: the Chinese table
  std::string windowStatePath;                          // state/main-window.json
  Clock* clock = &RealClock();                          // times of notices and restarts

  // The whole life of the UI on `platform` (shell.h): builds the shell, runs the platform's
  // loop on this (the main) thread and returns when it has ended and the shell's threads have
  // finished. Once per App.
  Error Run(ui::Platform& platform);

  // --- The runner.
  // Installs the runner of a newly activated runtime and its route function; a null runner is
  // stored as absent.
  void SetRunnerWithASRRoute(std::shared_ptr<runnerActions> runner,
                             std::function<ASRRoute()> route);
  std::shared_ptr<runnerActions> Runner() const;
  // While start-up still loads the first runtime a runner is coming: `ExpectRunner` says so,
  // and installing a runner, `RunnerSettled` (none will come) or `closeRunner` ends the wait.
  // `AwaitRunner` is `Runner` once no runner is coming; it blocks, so never on the UI thread.
  void ExpectRunner();
  void RunnerSettled();
  std::shared_ptr<runnerActions> AwaitRunner() const;
  ASRRoute Route() const;
  // Takes the runner out and closes it; answers every close error so far, joined. A second call
  // finds no runner and answers the same.
  Error closeRunner();
  // Carries out one desktop action on the runner (blocking for as long as it takes; never on
  // the UI thread). "desktop runner is not configured" without a runner; "unknown desktop
  // action" for a kind outside the table.
  Error perform(const action& a);
  // Turns a voice request (hotkey, strip button, tray row) into a `controlVoice` action stamped
  // with the snapshot's voice revision, or refuses it with core::ErrVoiceBusy.
  static Result<action> voiceAction(const core::Snapshot& snap, core::VoiceAction which);
  // The actions of the same names; Close is closeRunner.
  Error OpenSession();
  Error StartDictation();
  Error EndDictation();
  Error Close();

  // --- Texts.
  // A copy of the active catalog: the holder's table; English when the localization has no
  // holder; Chinese when the App has no localization.
  i18n::Messages Messages() const;
  void SetHotkey(std::string accel);
  std::string Hotkey() const;
  void SetHotkeyStatus(std::string problem);
  std::string HotkeyStatus() const;
  void SetDictationKey(std::string accel);
  std::string DictationKey() const;
  void SetDictationKeyStatus(std::string problem);
  std::string DictationKeyStatus() const;

  // --- Sources and hooks. Each is called outside every App lock with a copy of the record.
  using dictationRecord = dictation::history::Record;
  void SetRetryDictation(std::function<Result<RetryResult>(dictationRecord)> fn);
  Result<RetryResult> RetryDictation(const dictationRecord& r) const;
  bool retryAvailable() const;
  void SetDeliverDictation(std::function<Result<RetryResult>(dictationRecord)> fn);
  Result<RetryResult> DeliverDictation(const dictationRecord& r) const;
  bool deliverAvailable() const;
  void SetCopyDictationOriginal(std::function<Error(dictationRecord)> fn);
  Error CopyDictationOriginal(const dictationRecord& r) const;
  void SetRetranscribeDictation(std::function<Result<std::string>(dictationRecord)> fn);
  Result<std::string> RetranscribeDictation(const dictationRecord& r) const;
  bool retranscribeAvailable() const;
  Error PlayDictationAudio(std::string file, std::function<void()> done) const;
  void SetDialogue(std::shared_ptr<DialogueSource> d);
  uint64_t DialogueVersion() const;
  int DialogueLen() const;
  desktop::DialogueWindow DialogueWindow(int from, int to) const;
  // `request` asks again for the permission to type into other applications and answers what
  // is missing in the user's words (empty when nothing is, or when it cannot tell).
  void SetAccessibility(std::function<bool()> trusted, std::function<std::string()> request);
  bool AccessibilityTrusted() const;
  std::string RequestAccessibility() const;
  void SetAccount(std::shared_ptr<AccountSource> a);
  std::shared_ptr<AccountSource> Account() const;
  void setAccountChanged(std::function<void()> fn);
  void AccountChanged() const;
  void SetFeedback(std::shared_ptr<FeedbackSource> f);
  std::shared_ptr<FeedbackSource> Feedback() const;
  // The usage ledger the Usage page reads; absent until start-up sets it.
  void SetUsage(std::shared_ptr<usage::Store> u);
  std::shared_ptr<usage::Store> Usage() const;
  void SetDictationHistory(std::shared_ptr<dictation::history::Store> h);
  std::shared_ptr<dictation::history::Store> DictationHistory() const;
  // Translates a dictation record again through the runner.
  Error RetryDictationTranslation(const dictationRecord& r) const;

  // --- The speech-event bridge (app_bridge.cpp). Every speech event of the live runtime passes
  // here on its way to the runner, on the event pump's thread.
  Error HandleSpeechEvent(const Context& ctx, const core::SpeechEvent& ev);
  void SetSpeechDiagnosticSink(std::function<Error(SpeechDiagnostic)> sink);
  void SetEchoStatus(bool enabled);
  void ClearEchoStatus();
  // The notice lines for the panel's badge and the settings window, in a fixed order; the
  // notices kept as phrases are said in the language of `m`, the window's.
  std::vector<std::string> Notices(const i18n::Messages& m) const;
  void dropNotice();
  std::string Caption() const;
  std::string Notice() const;
  std::string SpeechError() const;
  void SetDictationPolishStatus(std::string problem);
  std::string DictationPolishStatus() const;
  // Stores the strip's line for dictation `voiceID` while it is still the current dictation.
  void SetDictationLineFor(uint64_t voiceID, std::string line, bool trouble,
                           dictationRecord repair);
  DictationFeedbackLine DictationFeedback() const;

  // --- Settings (preferences.cpp). The record, the sources, the folder openers and the
  // committed-callbacks belong to the UI thread; the mirrors and hooks marked below have locks.
  // Creates the settings record: copies of `config` and `notices`, `apply` stored, every other
  // hook empty; sets the retention and telemetry mirrors. Once, by start-up, before Run.
  void ConfigureSettings(std::vector<i18n::Phrase> notices, ApplyPreferences apply,
                         settings::Config config);
  // The record the hooks are installed into; null before ConfigureSettings.
  desktop::preferences* Preferences() { return prefs.get(); }
  const desktop::preferences* Preferences() const { return prefs.get(); }
  // A copy of the committed configuration; the zero record without a settings record.
  settings::Config Settings() const;
  // Installs a configuration the runtime assembly has just persisted and applied (UI thread).
  void CommitSettings(std::vector<i18n::Phrase> notices, settings::Config next);
  // Copies the login-item and Dock keys of a just-persisted configuration into the committed one.
  void CommitStartupPreferences(const settings::Config& config);
  // Persists and applies a whole configuration through the apply hook (any thread). A failure
  // passes as the hook gave it unless it carries a typed secret (withoutSecrets); without the
  // hook the answer is settingsNotConfiguredText.
  FlagResult ApplySettings(settings::Config config, std::string modelKey,
                           SpeechKeys speechKeys) const;
  // Single preferences applied at once (UI thread): the hook, then the committed field.
  Error SetAppearance(std::string value);
  Error SetAccent(std::string value);
  Error SetTipsSeen(bool seen);
  Error SetHistoryKeep(std::string value);
  Error SetAudioCap(std::string value);
  Error SetLanguage(std::string value);
  Error SetDictationTargetLanguage(std::string value);
  // The memory folder through its hook; memoryNotConfiguredText without one.
  Result<std::string> MemoryFolder() const;

  void ConfigureSenses(std::shared_ptr<SenseSource> source, std::function<void()> openFolder);
  void ConfigureExtensions(std::shared_ptr<ExtensionSource> source,
                           std::function<void()> openFolder);
  void ConfigureSkills(std::shared_ptr<SkillSource> source);
  std::shared_ptr<SenseSource> Senses() const { return senses; }
  std::shared_ptr<ExtensionSource> Extensions() const { return extensions; }
  std::shared_ptr<SkillSource> Skills() const { return skills; }
  // Open the folders; false when no opener is installed.
  bool OpenSenseFolder() const;
  bool OpenExtensionFolder() const;
  // The three memory hooks (no effect without a settings record).
  void SetMemory(std::function<MemoryView()> view, std::function<Result<std::string>()> folder,
                 std::function<Error()> consolidate);

  // The voices a speech service offers through the voiceList hook (empty without it), and a
  // fresh fetch of that list through the voiceRefetch hook (nothing without it). UI thread.
  std::vector<VoiceOption> VoiceOptions(const std::string& provider) const;
  void RefetchVoices(const std::string& provider) const;

  // Under voiceMu: the voice preview, the speech-key problem, the keychain status and reload.
  using voicePreviewFunc = std::function<Error(const Context&, settings::Config, std::string voice,
                                               std::string language, SpeechKeys keys)>;
  void SetVoicePreview(voicePreviewFunc run);
  bool previewAvailable() const;
  Error PreviewVoice(const Context& ctx, settings::Config config, std::string voice,
                     std::string language, SpeechKeys keys) const;
  void SetVoiceKeyStatus(std::string problem);
  std::string VoiceKeyStatus() const;
  void SetCredentialStatus(std::string problem, bool pending);
  desktop::CredentialStatus CredentialStatus() const;
  void SetCredentialReload(std::function<FlagResult()> reload);
  // The reload hook's answer as it gave it; without the hook no restart and
  // Settings.WindowReloadNotReady.
  FlagResult ReloadCredentials() const;
  // Under guideMu.
  void SetGuide(GuideDeps deps);
  GuideDeps Guide() const;
  // The local cleanup model failed to load or to answer; it is being warmed up after its pack
  // was downloaded. Written by start-up's hooks on their threads, read by the rows on every paint.
  bool LocalBroken() const { return localBroken.load(); }
  void SetLocalBroken(bool b) { localBroken.store(b); }
  bool LocalWarming() const { return localWarming.load(); }
  void SetLocalWarming(bool b) { localWarming.store(b); }
  // Under keepMu: the dictation-history retention for threads outside the UI.
  void setKeep(std::string value);
  std::string HistoryKeep() const;
  // Under telemetryMu: the gate every telemetry report checks. Start-up sets it from the loaded
  // configuration before telemetry starts.
  void SetTelemetryOff(bool off);
  bool TelemetryEnabled() const;

  // Installed by the settings window when it builds its UI (UI thread).
  committedFunc voiceCommitted, modelCommitted, dictationCommitted;

  void SetUpdates(std::shared_ptr<UpdateSource> u);
  std::shared_ptr<UpdateSource> Updates() const;
  void closeUpdates();
  void SetDictationAudio(std::shared_ptr<DictationAudio> a);
  bool audioAvailable() const;
  void StopDictationAudio();

 private:
  friend std::unique_ptr<App> New(std::shared_ptr<runnerActions> runner, core::State* state);
  App() = default;

  mutable std::mutex runnerMu;
  std::shared_ptr<runnerActions> runner;  // guarded by runnerMu
  std::function<ASRRoute()> asrRoute;     // guarded by runnerMu
  bool runnerComing = false;              // guarded by runnerMu
  mutable std::condition_variable runnerSettled;
  std::mutex closeMu;
  Error closeErr;  // guarded by closeMu

  Error openSessionRecovering(runnerActions& r);
  bool beginCaptureRestart(uint64_t generation);
  Error reportSpeechFailure(runnerActions& r, uint64_t generation, std::string_view source,
                            std::string_view reason);
  void recordSpeechDiagnostic(SpeechDiagnostic d);
  Error captureRestart(runnerActions& r, const core::SpeechEvent& ev);
  void updateCaption(const core::SpeechEvent& ev);
  void noteEchoStatus(const core::SpeechEvent& ev);

  mutable std::mutex captionMu;
  std::string hotkey, hotkeyError;                    // guarded by captionMu
  std::string dictationHotkey, dictationHotkeyError;  // guarded by captionMu
  std::string caption, notice;                        // guarded by captionMu
  i18n::Phrase echoProblem;                           // guarded by captionMu
  // The audio layer's own words for the last change of echo cancellation; the notice that
  // repeats them is not shown, echoProblem says it for the user.
  std::string echoDiagnostic;                                   // guarded by captionMu
  std::string speechError;                                      // guarded by captionMu
  uint64_t speechErrorGeneration = 0;                           // guarded by captionMu
  bool speechCloseUnconfirmed = false;                          // guarded by captionMu
  std::string speechDiagnosticError;                            // guarded by captionMu
  std::function<Error(SpeechDiagnostic)> speechDiagnosticSink;  // guarded by captionMu
  uint64_t restartGeneration = 0;                               // guarded by captionMu
  int captureRestarts = 0;                                      // guarded by captionMu
  Time lastCaptureRestart;                                      // guarded by captionMu
  std::string dictationPolishError;                             // guarded by captionMu
  DictationFeedbackLine dictationLine;                          // guarded by captionMu

  mutable std::mutex retryMu;
  std::function<Result<RetryResult>(dictationRecord)> retry;  // guarded by retryMu
  mutable std::mutex deliverMu;
  std::function<Result<RetryResult>(dictationRecord)> deliver;  // guarded by deliverMu
  mutable std::mutex copyOriginalMu;
  std::function<Error(dictationRecord)> copyOriginal;  // guarded by copyOriginalMu
  mutable std::mutex replaceMu;
  std::function<Result<std::string>(dictationRecord)> replace;  // guarded by replaceMu
  mutable std::mutex dialogueMu;
  std::shared_ptr<DialogueSource> dialogue;  // guarded by dialogueMu
  mutable std::mutex accessibilityMu;
  std::function<bool()> accessibilityTrusted;         // guarded by accessibilityMu
  std::function<std::string()> accessibilityRequest;  // guarded by accessibilityMu
  mutable std::mutex accountMu;
  std::shared_ptr<AccountSource> account;  // guarded by accountMu
  std::function<void()> accountChanged;    // guarded by accountMu
  mutable std::mutex feedbackMu;
  std::shared_ptr<FeedbackSource> feedback;  // guarded by feedbackMu
  mutable std::mutex usageMu;
  std::shared_ptr<usage::Store> usageLedger;  // guarded by usageMu
  mutable std::mutex historyMu;
  std::shared_ptr<dictation::history::Store> history;  // guarded by historyMu

  // The settings record and the Extensions tab's sources (UI thread).
  std::unique_ptr<desktop::preferences> prefs;
  std::shared_ptr<SenseSource> senses;
  std::function<void()> openSenseFolderFn;
  std::shared_ptr<ExtensionSource> extensions;
  std::function<void()> openExtensionFolderFn;
  std::shared_ptr<SkillSource> skills;
  mutable std::mutex voiceMu;
  desktop::CredentialStatus credentialStatus;    // guarded by voiceMu
  std::function<FlagResult()> credentialReload;  // guarded by voiceMu
  voicePreviewFunc voicePreview;                 // guarded by voiceMu
  std::string voiceKeyProblem;                   // guarded by voiceMu
  mutable std::mutex guideMu;
  GuideDeps guideDeps;  // guarded by guideMu
  std::atomic<bool> localBroken{false};
  std::atomic<bool> localWarming{false};
  mutable std::mutex keepMu;
  std::string keep;  // guarded by keepMu
  mutable std::mutex telemetryMu;
  bool telemetryOff = false;  // guarded by telemetryMu

  mutable std::mutex updatesMu;
  std::shared_ptr<UpdateSource> updates;  // guarded by updatesMu
  mutable std::mutex audioMu;
  std::shared_ptr<DictationAudio> audio;  // guarded by audioMu
};

// The update's version line: "1.4.0 · 2026-03-01" (the release day in UTC) when it has a release
// time, the version alone without one, empty without a version.
std::string versionLine(const UpdateView& v);

// A fresh App holding `state` and, when given, the runner. (Within this namespace the error
// constructor is then qv::New.)
std::unique_ptr<App> New(std::shared_ptr<runnerActions> runner, core::State* state);

}  // namespace qv::desktop
