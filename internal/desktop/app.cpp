/*
 * Carries out the desktop's actions on the runner (the conversation host) and keeps the runner's
 * slot. Installing, expecting, settling and closing the runner all change `runner` and
 * `runnerComing` under `runnerMu` and wake `runnerSettled`, so `perform`, through `AwaitRunner`,
 * waits out start-up's first runtime before it acts. Opening a session also clears a speech error
 * that belonged to an earlier generation. The shortcut texts share `captionMu` with the speech
 * state, while updates and the dictation player each have their own lock.
 */
#include "internal/desktop/app.h"

#include <utility>

#include "internal/core/errors.h"

namespace qv::desktop {

// Built through the private constructor; a null runner leaves the App without one until
// `SetRunnerWithASRRoute` installs it.
std::unique_ptr<App> New(std::shared_ptr<runnerActions> runner, core::State* state) {
  std::unique_ptr<App> a(new App());
  a->state = state;
  a->runner = std::move(runner);
  return a;
}

void App::SetRunnerWithASRRoute(std::shared_ptr<runnerActions> r, std::function<ASRRoute()> route) {
  {
    std::lock_guard<std::mutex> lock(runnerMu);
    runner = std::move(r);
    asrRoute = std::move(route);
    runnerComing = false;
  }
  // Notified after the lock is released; any `AwaitRunner` caller then wakes and returns the new
  // runner.
  runnerSettled.notify_all();
  // A new runtime starts without the previous one's echo problem and running tasks.
  ClearEchoStatus();
  if (state != nullptr) state->SetRunningTasks(0);
}

std::shared_ptr<runnerActions> App::Runner() const {
  std::lock_guard<std::mutex> lock(runnerMu);
  return runner;
}

void App::ExpectRunner() {
  std::lock_guard<std::mutex> lock(runnerMu);
  runnerComing = true;
}

void App::RunnerSettled() {
  {
    std::lock_guard<std::mutex> lock(runnerMu);
    runnerComing = false;
  }
  runnerSettled.notify_all();
}

// Returns whatever is installed once the wait ends, which is null after `RunnerSettled` or
// `closeRunner`; `perform` turns that null into "desktop runner is not configured".
std::shared_ptr<runnerActions> App::AwaitRunner() const {
  std::unique_lock<std::mutex> lock(runnerMu);
  runnerSettled.wait(lock, [this] { return !runnerComing; });
  return runner;
}

// The function is copied under the lock and called after it is released, so a route function may
// call back into the App.
ASRRoute App::Route() const {
  std::function<ASRRoute()> route;
  {
    std::lock_guard<std::mutex> lock(runnerMu);
    route = asrRoute;
  }
  return route ? route() : ASRRoute::ASRRouteUnknown;
}

// `closeMu` serialises closers so `closeErr` accumulates: a first close that fails with E answers
// E, and a second finds no runner and answers E again. The runner is closed after `runnerMu` is
// released, and clearing `runnerComing` frees any waiting `perform`.
Error App::closeRunner() {
  std::lock_guard<std::mutex> close(closeMu);
  std::shared_ptr<runnerActions> r;
  {
    std::lock_guard<std::mutex> lock(runnerMu);
    r = std::move(runner);
    runner.reset();
    runnerComing = false;
  }
  runnerSettled.notify_all();
  if (r) closeErr = Join({closeErr, r->Close()});
  return closeErr;
}

Error App::perform(const action& a) {
  std::shared_ptr<runnerActions> r = AwaitRunner();
  if (!r) return qv::New("desktop runner is not configured");
  switch (a.kind) {
    case actionKind::openSession:
      return openSessionRecovering(*r);
    case actionKind::endSession: {
      Error err = r->EndSession();
      // The level meter is zeroed even when ending the session failed.
      if (meter != nullptr) meter->Zero();
      dropNotice();
      return err;
    }
    case actionKind::stopPlayback:
      return r->StopSpeech();
    case actionKind::cancelTask:
      r->StopTask("");  // the single running background task, whether or not one runs
      // The answer of `StopTask` is ignored; only the cancel's error is returned.
      return r->CancelTask();
    case actionKind::confirmClick:
      return r->ConfirmClick(a.click.ID, a.click.Generation, a.click.Digest);
    case actionKind::clearThread:
      return r->ClearThread();
    case actionKind::setMute: {
      Error err = r->SetMuted(a.muted);
      // Zeroed only when muting succeeded; unmuting leaves the meter alone.
      if (!err && a.muted && meter != nullptr) meter->Zero();
      return err;
    }
    case actionKind::startDictation:
      return r->StartDictation();
    case actionKind::endDictation:
      return r->EndDictation();
    case actionKind::controlVoice: {
      Error err = r->ApplyVoice(a.voice);
      // Mute is read from the state after the command ran, so a voice command that mutes zeroes
      // the meter too.
      if (!err && state != nullptr && state->Snapshot().Muted && meter != nullptr) meter->Zero();
      return err;
    }
  }
  return qv::New("unknown desktop action");
}

// Example: a snapshot at generation 4 with no open session expects 5. If, after opening, the
// session is open at 5 and the stored speech error belongs to a generation below 5, that error and
// the unconfirmed-close flag are cleared. A diagnostic is recorded only on failure or on a real
// recovery.
Error App::openSessionRecovering(runnerActions& r) {
  if (state == nullptr) return r.OpenSession();
  uint64_t expected;
  std::string noticeBefore;
  {
    std::lock_guard<std::mutex> lock(captionMu);
    core::Snapshot snap = state->Snapshot();
    noticeBefore = notice;
    // Opening while a session is open keeps its generation; otherwise the next one opens.
    expected = snap.Generation + (snap.SessionOpen ? 0 : 1);
  }
  Error err = r.OpenSession();
  SpeechDiagnostic d;
  d.Generation = expected;
  d.Action = "session_open";
  if (err) {
    d.Outcome = "failed";
    recordSpeechDiagnostic(d);
    return err;
  }
  bool recovered = false;
  {
    std::lock_guard<std::mutex> lock(captionMu);
    core::Snapshot snap = state->Snapshot();
    // An error reported for the new generation itself, or a session that is closed or has moved to
    // another generation, keeps the error.
    if (snap.SessionOpen && snap.Generation == expected && speechErrorGeneration < expected) {
      recovered = !speechError.empty();
      speechError.clear();
      speechCloseUnconfirmed = false;
      // A notice that arrived meanwhile stays.
      if (notice == noticeBefore) notice.clear();
    }
  }
  if (recovered) {
    d.Outcome = "recovered";
    recordSpeechDiagnostic(d);
  }
  return nullptr;
}

// While voice is busy only these pass: dictation toggle or cancel while dictation listens, a
// cancel when processing can be cancelled, the conversation's toggle, end and mute, and in manual
// conversation input a cancel, or a finish while recording. Whether busy or not, a dictation
// toggle is refused while a conversation is hearing, and beginning input is refused while muted.
Result<action> App::voiceAction(const core::Snapshot& snap, core::VoiceAction which) {
  using enum core::VoiceAction;
  const core::VoiceState& v = snap.Voice;
  const bool conversation = v.Mode == core::VoiceMode::VoiceConversation;
  if (v.Busy) {
    bool passes =
        (v.Mode == core::VoiceMode::VoiceDictation && snap.Dictation == core::DictationListening &&
         (which == VoiceToggleDictation || which == VoiceCancelDictation)) ||
        (which == VoiceCancelDictation && v.CanCancelProcessing) ||
        (conversation && (which == VoiceToggleConversation || which == VoiceEndConversation ||
                          which == VoiceToggleMute)) ||
        (conversation && v.ConversationInput == core::ConversationInput::ConversationManual &&
         v.ConversationTurn != core::ConversationTurn::ConversationIdle &&
         (which == VoiceCancelConversationInput ||
          (which == VoiceFinishConversationInput &&
           v.ConversationTurn == core::ConversationTurn::ConversationRecording)));
    if (!passes) return Error(core::ErrVoiceBusy);
  }
  if (which == VoiceToggleDictation && conversation && snap.Hearing) {
    return Error(core::ErrVoiceBusy);
  }
  if (which == VoiceBeginConversationInput && snap.Muted) return Error(core::ErrVoiceBusy);
  action a;
  a.kind = actionKind::controlVoice;
  a.voice.Action = which;
  // The revision lets the runner reject a command built from a stale snapshot.
  a.voice.ExpectedRevision = v.Revision;
  return a;
}

namespace {
action ofKind(actionKind k) {
  action a;
  a.kind = k;
  return a;
}
}  // namespace

Error App::OpenSession() { return perform(ofKind(actionKind::openSession)); }
Error App::StartDictation() { return perform(ofKind(actionKind::startDictation)); }
Error App::EndDictation() { return perform(ofKind(actionKind::endDictation)); }
Error App::Close() { return closeRunner(); }

// Falls back to Chinese without a localization and to English when the localization has no catalog
// holder.
i18n::Messages App::Messages() const {
  if (!localization) return i18n::Zh();
  if (!localization->current) return i18n::En();
  return localization->current.Get();
}

void App::SetHotkey(std::string accel) {
  std::lock_guard<std::mutex> lock(captionMu);
  hotkey = std::move(accel);
}
std::string App::Hotkey() const {
  std::lock_guard<std::mutex> lock(captionMu);
  return hotkey;
}
void App::SetHotkeyStatus(std::string problem) {
  std::lock_guard<std::mutex> lock(captionMu);
  hotkeyError = std::move(problem);
}
std::string App::HotkeyStatus() const {
  std::lock_guard<std::mutex> lock(captionMu);
  return hotkeyError;
}
void App::SetDictationKey(std::string accel) {
  std::lock_guard<std::mutex> lock(captionMu);
  dictationHotkey = std::move(accel);
}
std::string App::DictationKey() const {
  std::lock_guard<std::mutex> lock(captionMu);
  return dictationHotkey;
}
void App::SetDictationKeyStatus(std::string problem) {
  std::lock_guard<std::mutex> lock(captionMu);
  dictationHotkeyError = std::move(problem);
}
std::string App::DictationKeyStatus() const {
  std::lock_guard<std::mutex> lock(captionMu);
  return dictationHotkeyError;
}

void App::SetUpdates(std::shared_ptr<UpdateSource> u) {
  std::lock_guard<std::mutex> lock(updatesMu);
  updates = std::move(u);
}
std::shared_ptr<UpdateSource> App::Updates() const {
  std::lock_guard<std::mutex> lock(updatesMu);
  return updates;
}
void App::closeUpdates() {
  // The source is copied under `updatesMu` by `Updates`, and `Close` runs after that lock is
  // released.
  if (std::shared_ptr<UpdateSource> u = Updates()) u->Close();
}

void App::SetDictationAudio(std::shared_ptr<DictationAudio> a) {
  std::lock_guard<std::mutex> lock(audioMu);
  audio = std::move(a);
}
bool App::audioAvailable() const {
  std::lock_guard<std::mutex> lock(audioMu);
  return audio != nullptr;
}
void App::StopDictationAudio() {
  std::shared_ptr<DictationAudio> a;
  {
    std::lock_guard<std::mutex> lock(audioMu);
    a = audio;
  }
  // Stopped outside `audioMu`, as the other hooks are, so `Stop` never runs under an App lock.
  if (a) a->Stop();
}

}  // namespace qv::desktop
