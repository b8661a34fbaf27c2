// Voice modes: the decision table, the preparation of each request under the voice lock and its
// dispatch after the lock is released, the publication of the voice state with its growing
// revision, and the reservation of a start shared by conversation and dictation.

#include "internal/base/gofmt.h"
#include "internal/core/errors.h"
#include "internal/earcon/earcon.h"
#include "internal/runtimehost/host.h"

namespace qv::runtimehost {

using core::ConversationInput;
using core::ConversationTurn;
using core::VoiceAction;
using core::VoiceMode;

namespace {

// refuse pairs voiceRefused with the given sentinel; to pairs a request with a null error.
std::pair<voiceRequest, Error> refuse(const Sentinel& err) {
  return {voiceRequest::voiceRefused, err};
}
std::pair<voiceRequest, Error> to(voiceRequest r) { return {r, nullptr}; }

}  // namespace

// Every in-progress flag counts as busy. The branches differ in which flags they ignore. A
// recording dictation finishes even while the session is torn down. Cancelling a recording never
// looks at the mode. Processing can be cancelled while a delivery or a recording is running. In
// automatic style a pending utterance or a held turn refuses a style change or a begin, while
// manual style skips that test.
std::pair<voiceRequest, Error> decideVoice(const voiceFacts& f, VoiceAction action) {
  const bool busy =
      f.starting || f.ending || f.switching || f.tearingDown || f.delivering || f.recording;
  const bool conversation = f.mode == VoiceMode::VoiceConversation;
  const bool manual = f.inputStyle == ConversationInput::ConversationManual;
  const bool turnIdle = f.turnPhase == ConversationTurn::ConversationIdle;
  switch (action) {
    case VoiceAction::VoiceToggleConversation:
      if (busy) return refuse(core::ErrVoiceBusy);
      return to(conversation ? voiceRequest::voiceEndConversation
                             : voiceRequest::voiceStartConversation);
    case VoiceAction::VoiceToggleDictation:
      // A dictation start needs every busy flag clear, an idle turn and no registered submission.
      // An utterance that has begun but is not yet final refuses it as busy instead of falling
      // through to the finish branch.
      if (!busy && turnIdle && !f.submissionPending) {
        if (f.pending) return refuse(core::ErrVoiceBusy);
        return to(voiceRequest::voiceStartDictation);
      }
      // A recording dictation finishes even while the session is torn down.
      if (f.recording && turnIdle && !f.starting && !f.ending && !f.switching && !f.delivering) {
        return to(voiceRequest::voiceFinishDictation);
      }
      return refuse(core::ErrVoiceBusy);
    case VoiceAction::VoiceEndConversation:
      if (busy) return refuse(core::ErrVoiceBusy);
      if (conversation) return to(voiceRequest::voiceEndConversation);
      return refuse(core::ErrVoiceStale);
    case VoiceAction::VoiceToggleMute:
      if (busy) return refuse(core::ErrVoiceBusy);
      if (conversation) return to(voiceRequest::voiceToggleConversationMute);
      return refuse(core::ErrVoiceStale);
    case VoiceAction::VoiceCancelDictation:
      if (f.recording && !f.starting && !f.ending && !f.switching && !f.delivering) {
        return to(voiceRequest::voiceCancelDictation);
      }
      if (f.mode != VoiceMode::VoiceDictation) return refuse(core::ErrVoiceStale);
      if (f.canCancelProcessing && !f.starting && !f.ending && !f.switching && !f.tearingDown) {
        return to(voiceRequest::voiceCancelProcessing);
      }
      return refuse(core::ErrVoiceBusy);
    case VoiceAction::VoiceToggleConversationInput:
      if (!conversation) return refuse(core::ErrVoiceStale);
      if (busy || !turnIdle || f.submissionPending) return refuse(core::ErrVoiceBusy);
      if (manual) return to(voiceRequest::voiceToggleConversationInput);
      if (f.pending || f.holdPending) return refuse(core::ErrVoiceBusy);
      return to(voiceRequest::voiceToggleConversationInput);
    case VoiceAction::VoiceBeginConversationInput:
      if (!conversation) return refuse(core::ErrVoiceStale);
      if (busy || !turnIdle || f.submissionPending) return refuse(core::ErrVoiceBusy);
      // A muted user is refused with its own error, and only after the busy checks have passed.
      if (f.userMuted) return refuse(errConversationInputMuted);
      if (manual) return to(voiceRequest::voiceBeginConversationInput);
      if (f.pending || f.holdPending) return refuse(core::ErrVoiceBusy);
      return to(voiceRequest::voiceBeginConversationInput);
    case VoiceAction::VoiceFinishConversationInput:
      if (!conversation || !manual) return refuse(core::ErrVoiceStale);
      if (f.turnPhase == ConversationTurn::ConversationRecording) {
        return to(voiceRequest::voiceFinishConversationInput);
      }
      if (f.turnPhase == ConversationTurn::ConversationFinishing) {
        return refuse(core::ErrVoiceBusy);
      }
      return refuse(core::ErrVoiceStale);
    case VoiceAction::VoiceCancelConversationInput:
      if (!conversation || !manual) return refuse(core::ErrVoiceStale);
      // Any turn phase other than idle, recording or finishing alike, can be cancelled.
      if (!turnIdle) return to(voiceRequest::voiceCancelConversationInput);
      return refuse(core::ErrVoiceStale);
  }
  // Reached only for an action value none of the cases name.
  return refuse(core::ErrVoiceStale);
}

// Has the same conditions as the start branch of the dictation toggle, but never gives a finish
// and needs no revision match.
std::pair<voiceRequest, Error> decideDictationStart(const voiceFacts& f) {
  if (f.starting || f.ending || f.switching || f.tearingDown || f.delivering || f.recording ||
      f.pending || f.turnPhase != ConversationTurn::ConversationIdle || f.submissionPending) {
    return refuse(core::ErrVoiceBusy);
  }
  return to(voiceRequest::voiceStartDictation);
}

// The three actions that open the microphone are refused while an input-style switch runs. The
// plan is prepared under dictMu with the revision checked, then carried out after the lock is
// released, so the slow steps run unlocked.
Error Host::ApplyVoice(core::VoiceCommand cmd) {
  if ((cmd.Action == VoiceAction::VoiceToggleDictation ||
       cmd.Action == VoiceAction::VoiceToggleConversationInput ||
       cmd.Action == VoiceAction::VoiceBeginConversationInput) &&
      styleSwitching) {
    return core::ErrVoiceBusy;
  }
  Result<voicePlan> plan = [&] {
    std::lock_guard<std::mutex> lock(dictMu);
    return prepareVoiceLocked(cmd, true);
  }();
  if (!plan) return plan.error();
  return runVoicePlan(std::move(*plan));
}

// Speech is suppressed during dictation, outside a conversation (speechAllowed is set on each
// publication), and while a push-to-talk turn is not idle.
bool Host::SpeechSuppressed() { return dictationActive() || !speechAllowed || conversationTalking; }

// Reads the mic record under the voice lock, then the lane and the gate's pending state under
// `mu`. The hold and submission checks run after `mu` is released. The lane pointer is copied, so
// Active is called outside `mu`.
voiceFacts Host::voiceFactsLocked() {
  voiceFacts f;
  f.mode = mic.mode;
  f.starting = mic.starting;
  f.ending = mic.ending;
  f.switching = mic.switching;
  f.tearingDown = mic.tearingDown;
  f.delivering = mic.deliverID != 0;
  f.canCancelProcessing = mic.canCancelProcessing;
  f.inputStyle = mic.inputStyle;
  f.turnPhase = mic.turnPhase;
  const core::Snapshot snap = state->Snapshot();
  f.userMuted = snap.Muted;
  std::shared_ptr<DictationLane> lane;
  {
    std::lock_guard<std::mutex> lock(mu);
    lane = dictation;
    f.pending = gate.pending(snap.Generation);
  }
  f.holdPending = holdPending(snap.Generation);
  f.submissionPending = submissionPending();
  // The lane is asked with the voice lock held; it never calls into the host from Active.
  f.recording = lane && lane->Active();
  return f;
}

// Commands pass checkRevision = true and must match the current voice revision. The desktop's own
// dictation start passes false and uses decideDictationStart instead. Each request's state change
// is made here, under the lock, so a following command already sees it in its facts.
Result<voicePlan> Host::prepareVoiceLocked(const core::VoiceCommand& cmd, bool checkRevision) {
  if (closed) return Error(core::ErrVoiceStale);
  if (checkRevision && cmd.ExpectedRevision != voiceRevisionLocked()) {
    return Error(core::ErrVoiceStale);
  }
  const voiceFacts facts = voiceFactsLocked();
  auto [request, err] =
      checkRevision ? decideVoice(facts, cmd.Action) : decideDictationStart(facts);
  if (err) return err;

  voicePlan plan;
  plan.request = request;
  switch (request) {
    case voiceRequest::voiceStartDictation:
      plan.res = reserveVoiceLocked(VoiceMode::VoiceDictation);
      plan.id = plan.res.id;
      return plan;
    case voiceRequest::voiceFinishDictation: {
      // The mark and begin helpers return an id with a flag; a false flag turns the request into
      // ErrVoiceStale.
      auto [id, ok] = beginDictationDeliveryLocked();
      if (!ok) return Error(core::ErrVoiceStale);
      plan.id = id;
      return plan;
    }
    case voiceRequest::voiceCancelDictation: {
      auto [id, ok] = markDictationCancelLocked();
      if (!ok) return Error(core::ErrVoiceStale);
      plan.id = id;
      return plan;
    }
    case voiceRequest::voiceCancelProcessing: {
      auto [id, ok] = markDictationProcessingCancelLocked();
      if (!ok) return Error(core::ErrVoiceStale);
      plan.id = id;
      return plan;
    }
    case voiceRequest::voiceStartConversation:
      plan.res = reserveVoiceLocked(VoiceMode::VoiceConversation);
      plan.id = plan.res.id;
      return plan;
    // Retires any turn first. The mute target is the inverse of the muted value in the current
    // snapshot.
    case voiceRequest::voiceToggleConversationMute:
      plan.turn = retireTurnLocked(core::ConversationInputFailure::ConversationInputOK);
      plan.id = markConversationToggleLocked();
      plan.muted = !state->Snapshot().Muted;
      plan.manualClosed = manualInputClosedLocked();
      return plan;
    case voiceRequest::voiceEndConversation:
      plan.turn = retireTurnLocked(core::ConversationInputFailure::ConversationInputOK);
      plan.id = markConversationEndLocked();
      return plan;
    case voiceRequest::voiceToggleConversationInput:
      plan.target = markConversationInputStyleLocked();
      plan.token = mic.styleSeq;
      plan.id = mic.id;
      plan.generation = state->Snapshot().Generation;
      return plan;
    // In automatic style a begin first marks the switch to push-to-talk and then reserves a turn.
    // If the reservation fails, the switch is undone: the switching flags are cleared, the target
    // goes back to automatic and the window is zeroed. It is then published with a revision bump
    // so watchers see the rollback. The plan acts on the voice id when switching and on the turn
    // id otherwise.
    case voiceRequest::voiceBeginConversationInput: {
      if (mic.inputStyle == ConversationInput::ConversationAutomatic) {
        plan.target = markConversationInputStyleLocked();
        plan.token = mic.styleSeq;
        plan.id = mic.id;
        plan.generation = state->Snapshot().Generation;
        plan.switchStyle = true;
      }
      Result<manualTurnHandle> turn = reserveTurnLocked();
      if (!turn) {
        if (plan.switchStyle) {
          mic.switching = false;
          styleSwitching = false;
          mic.styleTarget = ConversationInput::ConversationAutomatic;
          mic.window = Time{};
          publishVoiceLocked(VoiceMode::VoiceConversation, mic.id, false, true);
        }
        return turn.error();
      }
      plan.turn = std::move(*turn);
      if (!plan.switchStyle) plan.id = plan.turn.id;
      return plan;
    }
    case voiceRequest::voiceFinishConversationInput: {
      Result<manualTurnHandle> turn = reserveFinishLocked();
      if (!turn) return turn.error();
      plan.turn = std::move(*turn);
      plan.id = plan.turn.id;
      return plan;
    }
    case voiceRequest::voiceCancelConversationInput:
      // The turn phase is checked again here before the turn is retired.
      if (mic.turnPhase == ConversationTurn::ConversationIdle) return Error(core::ErrVoiceStale);
      plan.turn = retireTurnLocked(core::ConversationInputFailure::ConversationInputOK);
      plan.id = plan.turn.id;
      return plan;
    case voiceRequest::voiceRefused:
      break;
  }
  return Error(core::ErrVoiceStale);
}

// Carries out a prepared plan without the voice lock. A begin that must switch style first
// abandons its reserved turn if the switch fails. A failed cancel of the input window takes dictMu
// again and records ConversationInputFailed, but only if the conversation is still on and the turn
// is idle.
Error Host::runVoicePlan(voicePlan plan) {
  switch (plan.request) {
    case voiceRequest::voiceStartDictation:
      return launchDictation(Background(), plan.res);
    case voiceRequest::voiceFinishDictation:
      endDictationLane(Background(), plan.id);
      return nullptr;
    case voiceRequest::voiceCancelDictation:
      cancelDictation(plan.id);
      return nullptr;
    case voiceRequest::voiceCancelProcessing:
      return cancelDictationProcessing(plan.id);
    case voiceRequest::voiceStartConversation:
      return launchConversation(plan.res);
    case voiceRequest::voiceToggleConversationMute:
      return applyConversationToggle(plan);
    case voiceRequest::voiceEndConversation:
      return applyConversationEnd(plan);
    case voiceRequest::voiceToggleConversationInput:
      return applyInputStyle(plan);
    case voiceRequest::voiceBeginConversationInput:
      if (plan.switchStyle) {
        if (Error err = applyInputStyle(plan)) {
          abandonTurn(plan.turn);
          return err;
        }
      }
      return requestBegin(plan.turn);
    case voiceRequest::voiceFinishConversationInput:
      return requestFinish(plan.turn);
    case voiceRequest::voiceCancelConversationInput:
      if (Error err = cancelTurnWindowErr(plan.turn)) {
        std::lock_guard<std::mutex> lock(dictMu);
        if (mic.mode == VoiceMode::VoiceConversation &&
            mic.turnPhase == ConversationTurn::ConversationIdle) {
          mic.failure = core::ConversationInputFailure::ConversationInputFailed;
          publishVoiceLocked(VoiceMode::VoiceConversation, mic.id, false, true);
        }
        return err;
      }
      return nullptr;
    case voiceRequest::voiceRefused:
      break;
  }
  return core::ErrVoiceStale;
}

// Takes the larger of the local and the published revision, so the revision never goes back: local
// 5 and snapshot 7 give 7.
uint64_t Host::voiceRevisionLocked() {
  return std::max(voiceRevision, state->Snapshot().Voice.Revision);
}

// Gives one past the larger of the local and the published id: voiceID 3 and snapshot 5 give 6,
// which is also stored.
uint64_t Host::nextVoiceIDLocked() {
  voiceID = std::max(voiceID, state->Snapshot().Voice.ID) + 1;
  return voiceID;
}

void Host::publishVoicePhaseLocked(VoiceMode mode, uint64_t id, bool busy, bool bump,
                                   std::optional<std::string_view> phase) {
  const core::Snapshot snap = state->Snapshot();
  // The revision grows by one only when `bump` is set; without it the state is published again at
  // the same revision.
  voiceRevision = std::max(voiceRevision, snap.Voice.Revision) + (bump ? 1 : 0);
  mic.session = snap.Generation;
  core::VoiceState v;
  v.ID = id;
  v.Revision = voiceRevision;
  v.Mode = mode;
  v.Busy = busy;
  v.Since = mic.window;
  v.TargetLanguage = mic.processingTarget;
  v.CanCancelProcessing = mic.canCancelProcessing;
  v.ConversationInput = mic.inputStyle;
  v.ConversationTurn = mic.turnPhase;
  v.InputID = mic.turnID;
  v.ConversationFailure = mic.failure;
  // When a phase is given, including the empty view reserveVoiceLocked passes, it is published
  // together with the state.
  if (phase) {
    state->SetVoicePhase(std::move(v), std::string(*phase));
  } else {
    state->SetVoice(std::move(v));
  }
  // Both flags are derived from what was just published, and SpeechSuppressed reads them.
  speechAllowed = mode == VoiceMode::VoiceConversation;
  conversationTalking = mic.turnPhase != ConversationTurn::ConversationIdle;
}

void Host::publishVoiceLocked(VoiceMode mode, uint64_t id, bool busy, bool bump) {
  publishVoicePhaseLocked(mode, id, busy, bump, std::nullopt);
}

// Cancels pending cues and takes the acceptance time before a new id is drawn. It sets starting
// for the mode, zeroes both windows and publishes a busy state with a bump. Only dictation starts
// are traced.
voiceReservation Host::reserveVoiceLocked(VoiceMode mode) {
  cancelDictationCuesLocked(true);
  const Time accepted = now->Now();
  const uint64_t id = nextVoiceIDLocked();
  mic.mode = mode;
  mic.id = id;
  mic.starting = true;
  mic.startMode = mode;
  mic.window = Time{};
  mic.windowEnd = Time{};
  publishVoicePhaseLocked(mode, id, true, true, std::string_view{});
  voiceReservation res{.id = id, .mode = mode, .acceptedAt = accepted};
  if (mode == VoiceMode::VoiceDictation) traceDictationStart(res, "accepted", true);
  return res;
}

// A reservation is current only while a start is running with its mode and id. A later reservation
// draws a new id and makes any older one stale.
bool Host::reservedLocked(const voiceReservation& res) const {
  return mic.starting && mic.startMode == res.mode && mic.id == res.id;
}

bool Host::deliveringOrStartingLocked() const { return mic.deliverID != 0 || mic.starting; }

// Does nothing and returns false for a stale reservation. Otherwise it drops the start and
// publishes no mode, still busy while a delivery is in flight.
bool Host::abandonStartLocked(const voiceReservation& res) {
  if (!reservedLocked(res)) return false;
  mic.starting = false;
  mic.startMode = VoiceMode::VoiceNone;
  mic.mode = VoiceMode::VoiceNone;
  mic.window = Time{};
  mic.windowEnd = Time{};
  publishVoiceLocked(VoiceMode::VoiceNone, res.id, mic.deliverID != 0, true);
  return true;
}

void Host::releaseStartInputLocked() { closeVoiceInputLocked(); }

// Releases the input only when this reservation was the current start. The cause is returned
// unchanged.
Error Host::failStart(const voiceReservation& res, Error cause) {
  std::lock_guard<std::mutex> lock(dictMu);
  if (abandonStartLocked(res) && mic.mode == VoiceMode::VoiceNone) releaseStartInputLocked();
  return cause;
}

// After cues are cancelled, a closed session is marked muted directly. An open, unmuted session
// goes through muteSwitch, and an open session that is already muted is left as it is.
void Host::closeVoiceInputLocked() {
  cancelDictationCuesLocked(false);
  const core::Snapshot snap = state->Snapshot();
  if (!snap.SessionOpen) {
    state->SetMuted(true);
  } else if (!snap.Muted) {
    (void)muteSwitch(true, true, true);
  }
}

}  // namespace qv::runtimehost
