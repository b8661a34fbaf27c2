// The commands that end, mute, silence and cancel, the host's shutdown, and the primitives the
// other parts reuse: the mute switch, stopping the capture session, revoking the consent window.

#include "internal/core/errors.h"
#include "internal/runtimehost/host.h"
#include "internal/security/consent.h"

namespace qv::runtimehost {

using core::VoiceMode;

namespace {
// How long Close waits for a cancelled run to end.
constexpr Duration runDrain = seconds(2);
}  // namespace

// Shutdown runs from outward to inward: new attention, voice and dictation work is stopped first,
// then the session state under lifeMu, then the run, senses, perception, speaker, runtime and
// tasks. Only the perception, capture and runtime errors are joined into the result.
Error Host::Close() {
  closing = true;
  if (reminders) {
    reminders->detach(link);
    if (ownsReminders) reminders->close();
  }
  cancelAttention();
  beginVoiceTeardown();
  abandonDictation(Background());
  Error captureErr;
  uint64_t closingGeneration;
  {
    // lifeMu is held across stopping capture, revoking the window and ending the state session, so
    // another session command cannot slip in between these steps.
    std::lock_guard<std::mutex> life(lifeMu);
    captureErr = stopCaptureLocked();
    revokeWindowLocked();
    state->EndSession();
    {
      std::lock_guard<std::mutex> lock(mu);
      holdClear();
    }
    clearAttentionBindings();
    endDictationLocked();
    // Read after EndSession, so closeVoice is given the generation the state holds once the
    // session has ended.
    closingGeneration = state->Snapshot().Generation;
  }
  {
    std::lock_guard<std::mutex> lock(dictMu);
    closed = true;
    // With closed set and deliverID zeroed under dictMu, voiceBusyLocked no longer sees a delivery
    // in flight.
    mic.deliverID = 0;
  }
  closeVoice(closingGeneration);

  CancelFunc stopRun;
  std::shared_ptr<Event> done;
  {
    // The cancel function and done event are copied under mu and used after it is released, so the
    // run's own teardown can take mu without deadlocking.
    std::lock_guard<std::mutex> lock(mu);
    stopRun = cancel;
    done = runDone;
  }
  if (stopRun) stopRun();
  // A run that ignores its cancellation is left behind; its thread is joined when the host goes.
  if (done) (void)done->WaitFor(runDrain);

  std::shared_ptr<SenseHost> s;
  {
    std::lock_guard<std::mutex> lock(mu);
    s = senses;
  }
  // Senses are stopped before perception, and both before the speaker and runtime close.
  if (s) s->Stop();
  Error perceptionErr = StopPerception();
  if (auto* closer = dynamic_cast<speakerCloser*>(speaker.get())) closer->Close();
  Error runtimeErr;
  std::shared_ptr<Runtime> r;
  {
    std::lock_guard<std::mutex> lock(mu);
    r = rt;
  }
  if (auto* closer = dynamic_cast<runtimeCloser*>(r.get())) runtimeErr = closer->Close();
  // Background tasks are stopped and given a moment to end (and be announced).
  if (std::shared_ptr<TaskCommand> t = taskCommand()) t->CloseTasks(taskDrain);
  baseStop();
  return Join({perceptionErr, captureErr, runtimeErr});
}

Error Host::EndSession() {
  clearPendingRemember();
  beginVoiceTeardown();
  abandonDictation(Background());
  Error err;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> life(lifeMu);
    err = endSessionLocked();
    generation = state->Snapshot().Generation;
  }
  closeVoice(generation);
  return err;
}

// Callers must hold lifeMu. The run's cancel function is called under mu, but Runtime::Cancel is
// called only after mu is released, because collaborators are never called while the host holds
// mu.
Error Host::endSessionLocked() {
  std::shared_ptr<Runtime> r;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (cancel) cancel();
    r = rt;
  }
  if (r) r->Cancel();
  Error err = stopCaptureLocked();
  revokeWindowLocked();
  state->EndSession();
  clearAttentionBindings();
  endDictationLocked();
  {
    std::lock_guard<std::mutex> lock(mu);
    // Resetting the gate to zero, after capture has stopped, means nothing heard for the ended
    // session gets through.
    gate.reset(0);
    holdClear();
  }
  return err;
}

Error Host::endSessionCommand(uint64_t generation) {
  beginVoiceTeardown();
  Error err;
  bool ran = false;
  uint64_t closingGeneration = 0;
  {
    std::lock_guard<std::mutex> life(lifeMu);
    const core::Snapshot snap = state->Snapshot();
    // The session is ended only if the command was heard in the session that is open now. For
    // example, a command from generation 4 does nothing once generation 5 is open.
    if (snap.SessionOpen && snap.Generation == generation) {
      clearPendingRemember();
      err = endSessionLocked();
      closingGeneration = state->Snapshot().Generation;
      ran = true;
    }
  }
  if (ran) {
    closeVoice(closingGeneration);
    return err;
  }
  // Heard in a session that is gone: the newer one stays as it is.
  std::lock_guard<std::mutex> lock(dictMu);
  // No closeVoice follows on this path, so the tearing-down mark is cleared here; while it stays
  // set, voiceBusyLocked refuses every mute and voice switch.
  mic.tearingDown = false;
  return nullptr;
}

Error Host::cancelCommand(uint64_t generation) {
  std::lock_guard<std::mutex> life(lifeMu);
  const core::Snapshot snap = state->Snapshot();
  // A command from a session that is closed or replaced is dropped without an error.
  if (!snap.SessionOpen || snap.Generation != generation) return nullptr;
  clearPendingRemember();
  // A background task goes too: the one the card shows, else the newest running one.
  std::optional<TaskInfo> target = cancelTarget();
  bool stopped = false;
  if (target) {
    if (std::shared_ptr<TaskCommand> cmd = taskCommand()) stopped = cmd->StopTask(target->ID);
  }
  // The run is cancelled whether or not a task was stopped. The stop line is added after the run's
  // cancellation line, so the transcript shows them in that order.
  Error err = cancelTaskLocked();
  if (stopped) {
    const std::string line =
        stopLine(messages(), target->ID, target->Description, runningCountExcept(target->ID));
    state->AppendTranscript("system", line);
    sayLine(line);
  }
  return err;
}

Error Host::CancelTask() {
  std::lock_guard<std::mutex> life(lifeMu);
  return cancelTaskLocked();
}

// Held input is always dropped, and hearing is switched off only when something was actually held.
// If no run has a cancel function, the method returns there, with nothing said.
Error Host::cancelTaskLocked() {
  bool dropped;
  {
    std::lock_guard<std::mutex> lock(mu);
    dropped = holdClear();
  }
  if (dropped) state->SetHearing(false);
  std::shared_ptr<Runtime> r;
  std::optional<Context> runCtx;
  CancelFunc stopRun;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(mu);
    r = rt;
    runCtx = runContext;
    stopRun = cancel;
    generation = runGeneration;
  }
  if (!stopRun) return nullptr;
  const core::Snapshot snap = state->Snapshot();
  // Decided before anything is cancelled: a run of an older session is cancelled silently.
  const bool current =
      runCtx && !runCtx->Done() && snap.SessionOpen && generation == snap.Generation;
  stopRun();
  if (r) r->Cancel();
  if (current) {
    if (auto* d = dynamic_cast<answerDiscarder*>(speaker.get())) d->DiscardAnswer();
    {
      std::lock_guard<std::mutex> lock(mu);
      // Clearing lastText and marking the speaker stopped keeps the discarded answer from being
      // spoken or resumed.
      lastText.clear();
      speakerStopped = true;
    }
    const std::string line(messages().Voice.Cancelled);
    state->AppendTranscript("system", line);
    sayLine(line);
  }
  return nullptr;
}

Error Host::SetMuted(bool muted) {
  manualTurnHandle retired;
  Error err;
  {
    std::lock_guard<std::mutex> lock(dictMu);
    // A change of mute is refused while the voice is starting, ending, switching, tearing down,
    // delivering or dictating. Unmuting is allowed only in conversation mode.
    if (voiceBusyLocked()) return core::ErrVoiceBusy;
    if (!muted && mic.mode != VoiceMode::VoiceConversation) return core::ErrVoiceStale;
    retired = retireTurnLocked(core::ConversationInputFailure::ConversationInputOK);
    // The device stays muted while the manual input is closed, even when the user unmutes; only
    // the user's own flag changes then.
    const bool device = muted || manualInputClosedLocked();
    err = muteSwitch(device, muted, true);
    if (!err && mic.mode == VoiceMode::VoiceConversation) {
      // Unmuting opens a fresh listening window from now; muting clears it.
      mic.window = muted ? Time{} : now->Now();
      mic.windowEnd = Time{};
      publishVoiceLocked(VoiceMode::VoiceConversation, mic.id, false, true);
    }
  }
  (void)cancelTurnWindowErr(retired);
  return err;
}

bool Host::voiceBusyLocked() {
  if (mic.tearingDown || mic.starting || mic.ending || mic.switching || mic.deliverID != 0) {
    return true;
  }
  return dictationActive();
}

Error Host::muteSwitch(bool device, bool user, bool writeUser) {
  std::lock_guard<std::mutex> life(lifeMu);
  return muteSwitchLocked(device, user, writeUser);
}

Error Host::muteSwitchLocked(bool device, bool user, bool writeUser) {
  // Callers must hold lifeMu. Muting the device also invalidates the pending submission and any
  // attention notice before the speaker is told.
  if (!state->Snapshot().SessionOpen) return qv::New("runtimehost: the session is not open");
  if (!speaker) return qv::New("runtimehost: no speaker is configured");
  if (device) {
    invalidateSubmission();
    cancelAttention();
  }
  if (Error err = speaker->SetMuted(device)) {
    // If unmuting fails, the method returns with the state unchanged.
    if (!device) return err;
    // The device may still be open: what it hears from now on is not taken.
    state->SetMuted(true);
    state->SetHearing(false);
    std::lock_guard<std::mutex> lock(mu);
    gate.invalidate();
    holdClear();
    return err;
  }
  if (writeUser) state->SetMuted(user);
  if (device) {
    {
      std::lock_guard<std::mutex> lock(mu);
      gate.invalidate();
      holdClear();
    }
    state->SetHearing(false);
  }
  return nullptr;
}

void Host::revokeWindowLocked() {
  cancelAttention();
  CancelFunc revoke;
  std::shared_ptr<security::Consents> store;
  {
    std::lock_guard<std::mutex> lock(mu);
    revoke = windowStop;
    store = consents;
  }
  if (revoke) revoke();
  if (store) store->Invalidate();
  // A pending confirmation is cleared only after the consent window is stopped and the consent
  // store is invalidated.
  if (state->Snapshot().Pending) state->ClearConfirmation();
}

void Host::setWindowRevoker(CancelFunc c) {
  std::lock_guard<std::mutex> lock(mu);
  windowStop = std::move(c);
}

Error Host::StopSpeech() {
  cancelAttention();
  if (!speaker) return qv::New("runtimehost: no speaker is configured");
  CancelFunc revoke;
  {
    std::lock_guard<std::mutex> lock(mu);
    speakerStopped = true;
    revoke = windowStop;
  }
  if (Error err = speaker->StopSpeaking()) return err;
  state->StopSpeech();
  setFrozen(true);
  // A stop also ends whatever consent was being asked.
  if (revoke) revoke();
  if (state->Snapshot().Pending) state->ClearConfirmation();
  std::shared_ptr<security::Consents> store;
  {
    std::lock_guard<std::mutex> lock(mu);
    store = consents;
  }
  if (store) store->Invalidate();
  return nullptr;
}

void Host::resumeSpeech() {
  bool stopped, failed;
  {
    std::lock_guard<std::mutex> lock(mu);
    stopped = speakerStopped;
    failed = speechFailed;
    // A speech failure keeps speakerStopped set, so no later call resumes until the failure is
    // cleared.
    if (!failed) speakerStopped = false;
  }
  if (stopped && !failed && speaker) speaker->ResumeSpeaking();
}

Error Host::stopCaptureLocked() {
  CancelFunc stop;
  {
    std::lock_guard<std::mutex> lock(mu);
    // The stop function is moved out under mu, so a second call finds nothing and returns early
    // when the session is also closed.
    stop = std::move(sessionStop);
    sessionStop = nullptr;
  }
  if (!stop && !state->Snapshot().SessionOpen) return nullptr;
  Error err;
  // The speaker's session is ended before capture is stopped. Only the speaker's error is
  // returned.
  if (speaker) err = speaker->EndSession();
  if (stop) stop();
  return err;
}

}  // namespace qv::runtimehost
