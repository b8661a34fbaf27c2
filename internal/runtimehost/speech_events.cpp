// What each speech event changes, and the road of one final recognition: the input window, the
// final gate, the dictation lane, the filters, a waiting confirmation, a backchannel over a held
// turn, a stop word or other words over the assistant, the words that must act at once, the
// retraction of a run that was just started, and the turn hold.

#include "internal/base/strings.h"
#include "internal/runtimehost/host.h"
#include "internal/runtimehost/utterances/filters.h"

namespace qv::runtimehost {

using core::SpeechEventKind;
using core::VoiceMode;

Error Host::HandleSpeechEvent(const core::SpeechEvent& ev) {
  switch (ev.Kind) {
    case SpeechEventKind::Final:
      return handleFinal(ev);
    case SpeechEventKind::SpeechStart:
      if (ev.InputID != 0) return manualSpeechStart(ev);
      speechStart(ev);
      return nullptr;
    case SpeechEventKind::Overflow:
      if (ev.InputID != 0) {
        manualOverflow(ev);
      } else {
        overflow(ev);
      }
      return nullptr;
    case SpeechEventKind::Error:
    case SpeechEventKind::DeviceChanged:
      retireTurnAfterDeviceFailure(ev);
      return nullptr;
    case SpeechEventKind::InputFinished:
      if (ev.InputID != 0) return manualInputFinished(ev);
      return nullptr;
    default:
      // "notice", "echo_status", "playback_done", "barge_in" and anything else are not ours.
      return nullptr;
  }
}

void Host::speechStart(const core::SpeechEvent& ev) {
  core::Snapshot snap = state->Snapshot();
  if (snap.Voice.Mode == VoiceMode::VoiceConversation &&
      snap.Voice.ConversationInput == core::ConversationInput::ConversationManual) {
    return;
  }
  if (!snap.SessionOpen || snap.Muted || ev.Generation != snap.Generation) return;
  cancelAttention();
  state->SetHearing(true);
  bool overloaded;
  {
    std::lock_guard<std::mutex> lock(mu);
    overloaded = gate.candidate(ev.Generation, ev.Recognition.SegmentID, snap.Speaking);
  }
  if (overloaded) state->AppendTranscript("system", std::string(messages().Speech.InputBacklog));
  if (hold) {
    VoiceMode mode;
    {
      std::lock_guard<std::mutex> lock(dictMu);
      mode = mic.mode;
    }
    // A held turn is not committed while the user is still talking.
    if (mode == VoiceMode::VoiceConversation) holdPause(ev.Generation);
  }
}

void Host::overflow(const core::SpeechEvent& ev) {
  if (ev.Generation != state->Snapshot().Generation) return;
  {
    std::lock_guard<std::mutex> lock(mu);
    gate.invalidate();
  }
  holdResume(ev.Generation);
  state->SetHearing(holdPending(ev.Generation));
}

void Host::markDictationDrop(const std::shared_ptr<DictationLane>& lane, VoiceMode mode,
                             std::string_view reason) {
  if (!lane || mode != VoiceMode::VoiceDictation) return;
  if (lane->Active() || lane->Finishing()) lane->MarkDropped(reason);
}

Error Host::handleFinal(const core::SpeechEvent& ev) {
  const Time heardAt = now->Now();
  const core::Snapshot snap = state->Snapshot();
  if (ev.Generation != snap.Generation) return nullptr;
  if (ev.InputID != 0) return manualFinal(ev);
  if (snap.Voice.Mode == VoiceMode::VoiceConversation &&
      (snap.Voice.ConversationInput == core::ConversationInput::ConversationManual ||
       snap.Voice.ConversationTurn != core::ConversationTurn::ConversationIdle)) {
    return nullptr;
  }

  std::shared_ptr<DictationLane> lane;
  {
    std::lock_guard<std::mutex> lock(mu);
    lane = dictation;
  }
  VoiceMode mode;
  Time window, windowEnd;
  {
    std::lock_guard<std::mutex> lock(dictMu);
    mode = mic.mode;
    window = mic.window;
    windowEnd = mic.windowEnd;
  }

  // The input window: speech that began before the microphone opened, or after it closed, is
  // not meant for us.
  const core::Recognition& rec = ev.Recognition;
  // A dropped utterance is over: hearing, turned on when it began, follows the held turn again.
  const auto drop = [&](std::string_view reason) {
    markDictationDrop(lane, mode, reason);
    state->SetHearing(holdPending(ev.Generation));
    return nullptr;
  };
  if (window == Time{} || rec.StartedAt == Time{} || rec.StartedAt < window) return drop("window");
  if (windowEnd != Time{} && rec.StartedAt > windowEnd) return drop("after_end");

  finalGate::settled settled;
  {
    std::lock_guard<std::mutex> lock(mu);
    settled = gate.settle(ev.Generation, rec.SegmentID);
  }
  if (!settled.usable) return drop("gate");
  // The utterance began while the assistant was speaking.
  const bool candidate = settled.candidate;

  if (lane && (lane->Active() || lane->Finishing())) {
    state->SetHearing(!rec.Complete);
    if (!rec.Complete) {
      lane->MarkLost();
      return nullptr;
    }
    std::string_view text = TrimSpace(rec.Text);
    if (!text.empty()) lane->Append(std::string(text));
    return nullptr;
  }

  if (mode != VoiceMode::VoiceConversation || !snap.SessionOpen || snap.Muted) return nullptr;
  const uint64_t generation = ev.Generation;
  state->SetHearing(holdPending(generation));
  const std::string text(TrimSpace(rec.Text));
  if (!rec.Complete || text.empty()) {
    holdResume(generation);
    return nullptr;
  }

  if (!rec.Evidence.Available) {
    bool shown;
    {
      std::lock_guard<std::mutex> lock(mu);
      shown = guardNoticeShown;
      guardNoticeShown = true;
    }
    if (!shown) {
      state->AppendTranscriptFor(generation, "system", std::string(messages().Speech.GuardOff));
    }
  }
  if (!acceptsAsUserSpeech(rec, candidate)) {
    holdResume(generation);
    return nullptr;
  }

  bool handled = false;
  if (!withSession(generation, [&] { handled = arbitrateConfirmation(rec, text, now->Now()); })) {
    return nullptr;
  }
  if (handled) {
    holdResume(generation);
    return nullptr;
  }

  // A backchannel while a turn is held is dropped; the held turn keeps its timer.
  if (holdPending(generation) && isBackchannel(text)) {
    holdResume(generation);
    return nullptr;
  }

  if (candidate) {
    const bool stop = isInterruptStop(text);
    Error stopErr;
    Time stoppedAt;
    if (!withSession(generation, [&] {
          if (stop) clearPendingRemember();
          stopErr = StopSpeech();
          stoppedAt = now->Now();
        })) {
      return nullptr;
    }
    if (!stopErr) timing->interrupted(rec.StartedAt, heardAt, stoppedAt);
    if (stopErr || stop) {
      holdResume(generation);
      return stopErr;
    }
    // The assistant has been silenced; the new words go on as the user's speech.
  }

  if (!hold || immediateIntent(text)) {
    holdResume(generation);
    Error err = input(Background(), rec, 0, std::nullopt);
    if (holdPending(generation)) withSession(generation, [&] { state->SetHearing(true); });
    return err;
  }

  if (!holdPending(generation) && !isBackchannel(text) && retract(generation, text, rec)) {
    return nullptr;
  }
  state->SetHearing(true);
  holdAdd(rec, text);
  return nullptr;
}

bool Host::immediateIntent(std::string_view text) {
  std::string key = normalizeIntent(text);
  if (inEndSessionIntents(key) || inCancelIntents(key) || inStopSpeechIntents(key)) return true;
  if (cancelRemindersIntent(text) || localQueryIntent(text) != localQuery::queryNone ||
      reminderIntent(text).ok || attentionIntent(text) != attentionIntentKind::attentionNone ||
      rememberContent(text).ok) {
    return true;
  }
  Time t = now->Now();
  std::lock_guard<std::mutex> lock(mu);
  return pendingRemember != Time{} && t - pendingRemember < rememberWindow;
}

}  // namespace qv::runtimehost
