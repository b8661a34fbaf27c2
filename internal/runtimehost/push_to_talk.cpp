// Push-to-talk conversation input: the switch between automatic and push-to-talk input, the
// turn with its phases (starting, recording, finishing), deadlines and limits, the speech events
// of a turn joined into one text, and the submission that hands the finished text to turn input
// while guarding it against a session change in between.
//
// All turn state lives in the voice record under dictMu; the input-window calls, StopSpeech and
// turn input run without it, and every unlocked step checks its turn handle again once it has
// the lock back. Deadline timers enter through the host's link and act only while their
// sequence number is current.

#include "internal/base/strings.h"
#include "internal/core/errors.h"
#include "internal/earcon/earcon.h"
#include "internal/runtimehost/host.h"
#include "internal/speech/contract/session.h"

namespace qv::runtimehost {

using core::ConversationInput;
using core::ConversationInputFailure;
using core::ConversationTurn;
using core::VoiceMode;

namespace {

bool isManualStyle(const voiceInput& mic) {
  return mic.inputStyle == ConversationInput::ConversationManual;
}

// An unsupported input window maps to ConversationInputUnsupported, and every other error to
// ConversationInputFailed.
ConversationInputFailure windowFailure(const Error& err) {
  return Is(err, errInputWindowUnsupported) ? ConversationInputFailure::ConversationInputUnsupported
                                            : ConversationInputFailure::ConversationInputFailed;
}

// The identity of the turn in the record, for a finish or a retirement.
manualTurnHandle handleOf(const voiceInput& mic) {
  // acceptedAt stays zero, since only reserveTurnLocked stamps it.
  return {.active = true,
          .id = mic.turnID,
          .generation = mic.turnGeneration,
          .ctx = mic.turnCtx,
          .cancel = mic.turnCancel,
          .acceptedAt = Time{}};
}

// The handle names the turn the record holds.
bool holds(const voiceInput& mic, const manualTurnHandle& turn) {
  // An idle record holds no turn even if the numbers match.
  return turn.active && turn.id == mic.turnID && turn.generation == mic.turnGeneration &&
         mic.turnPhase != ConversationTurn::ConversationIdle;
}

}  // namespace

bool isLatinWordRune(char32_t r) {
  // Only ASCII letters and digits count. For example "é" or "-" is not a word character.
  return r < 0x80 && ((r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9'));
}

bool needsWordSpace(std::string_view prev, std::string_view next) {
  // Only the ASCII bytes matter: a multi-byte character at either edge is never a Latin word
  // character, and its edge byte is never below 0x80.
  if (prev.empty() || next.empty()) return false;
  // For example "open" then "door" gets a space, while "door" then "," and "3" then "%" do not.
  return isLatinWordRune(static_cast<unsigned char>(prev.back())) &&
         isLatinWordRune(static_cast<unsigned char>(next.front()));
}

// ---- input style ----

ConversationInput Host::markConversationInputStyleLocked() {
  (void)retireTurnLocked(ConversationInputFailure::ConversationInputOK);
  // The turn was retired just above with OK, so a switch ends a turn without reporting a failure.
  // The styleSeq bump makes any plan built for an earlier switch stale in applyInputStyle.
  mic.switching = true;
  styleSwitching = true;
  ++mic.styleSeq;
  // The target is always the opposite of the current style.
  mic.styleTarget = isManualStyle(mic) ? ConversationInput::ConversationAutomatic
                                       : ConversationInput::ConversationManual;
  mic.failure = ConversationInputFailure::ConversationInputOK;
  mic.window = Time{};
  mic.windowEnd = Time{};
  publishVoiceLocked(VoiceMode::VoiceConversation, mic.id, true, true);
  return mic.styleTarget;
}

Error Host::applyInputStyle(const voicePlan& plan) {
  std::lock_guard<std::mutex> lock(dictMu);
  const core::Snapshot snap = state->Snapshot();
  // The plan applies only to the switch in progress. It must have the same token, target and voice
  // id, the record must still be in conversation mode, and the session generation must be the
  // same. Otherwise nothing changes and the plan is stale.
  if (!mic.switching || plan.token != mic.styleSeq || plan.target != mic.styleTarget ||
      plan.id != mic.id || mic.mode != VoiceMode::VoiceConversation ||
      plan.generation != snap.Generation) {
    return core::ErrVoiceStale;
  }
  // The microphone opens only for automatic input when not muted. Push-to-talk keeps it closed
  // between turns.
  const bool open = plan.target == ConversationInput::ConversationAutomatic && !snap.Muted;
  // lifeMu is taken inside dictMu, in that order.
  std::lock_guard<std::mutex> life(lifeMu);
  Error err = muteSwitchLocked(!open, false, false);
  mic.switching = false;
  styleSwitching = false;
  // Automatic is the resting value of styleTarget while no switch is in progress.
  mic.styleTarget = ConversationInput::ConversationAutomatic;
  mic.inputStyle = plan.target;
  mic.failure = err ? ConversationInputFailure::ConversationInputFailed
                    : ConversationInputFailure::ConversationInputOK;
  const bool turn = mic.turnPhase != ConversationTurn::ConversationIdle;
  // A turn in progress keeps its own window. Otherwise the window opens now only if automatic
  // input really opened.
  if (!turn) mic.window = (open && !err) ? inputNow->Now() : Time{};
  publishVoiceLocked(VoiceMode::VoiceConversation, mic.id, turn, true);
  return err;
}

// ---- turns ----

uint64_t Host::nextTurnIDLocked() {
  // Taking the max with the published InputID keeps ids from repeating. For example, turnID 4 and
  // InputID 9 give 10.
  turnID = std::max(turnID, state->Snapshot().Voice.InputID) + 1;
  return turnID;
}

Result<manualTurnHandle> Host::reserveTurnLocked() {
  const core::Snapshot snap = state->Snapshot();
  // A turn can start only with a session open, unmuted, and in conversation mode.
  if (!snap.SessionOpen || snap.Muted || mic.mode != VoiceMode::VoiceConversation) {
    return Error(core::ErrVoiceStale);
  }
  // The turn's context is a child of base. Retiring the turn cancels it, which ends the window
  // calls made with it.
  auto [ctx, cancelTurn] = WithCancel(base);
  manualTurnHandle h{.active = true,
                     .id = nextTurnIDLocked(),
                     .generation = snap.Generation,
                     .ctx = ctx,
                     .cancel = cancelTurn,
                     .acceptedAt = inputNow->Now()};
  mic.turnID = h.id;
  mic.turnPhase = ConversationTurn::ConversationStarting;
  mic.turnGeneration = h.generation;
  mic.turnCtx = h.ctx;
  mic.turnCancel = h.cancel;
  // The gate and all text accumulators restart for the new turn.
  mic.turnGate.reset(h.generation);
  mic.turnText.clear();
  mic.turnBytes = 0;
  mic.turnSegments = 0;
  mic.turnFirst = {};
  mic.turnLast = {};
  mic.failure = ConversationInputFailure::ConversationInputOK;
  // The window opens at reservation, so speech that started earlier is ignored by
  // manualSpeechStart and manualFinal.
  mic.window = inputNow->Now();
  mic.windowEnd = Time{};
  // The whole turn is bounded by manualInputMaxSpan. When it expires, the turn is retired as
  // ConversationInputLimit.
  armTurnTimerLocked(h, manualInputMaxSpan, ConversationInputFailure::ConversationInputLimit);
  publishVoiceLocked(VoiceMode::VoiceConversation, mic.id, true, true);
  return h;
}

Error Host::requestBegin(const manualTurnHandle& turn) {
  // Assistant speech is stopped before the window opens, and a failed stop fails the turn.
  if (Error err = StopSpeech()) {
    return failTurn(turn, ConversationInputFailure::ConversationInputFailed, err);
  }
  Result<speech::InputWindowController*> ctl = inputWindowController();
  if (!ctl) return failTurn(turn, windowFailure(ctl.error()), ctl.error());
  // These calls ran without dictMu, so a deadline or a style switch may have retired the turn in
  // between.
  if (!turnOwned(turn, ConversationTurn::ConversationStarting)) {
    abandonTurn(turn);
    return core::ErrVoiceStale;
  }
  if (Error err = (*ctl)->BeginInputWindow(turn.ctx, turn.generation, turn.id)) {
    return failTurn(turn, windowFailure(err), err);
  }
  bool owned = false;
  {
    std::lock_guard<std::mutex> lock(dictMu);
    const core::Snapshot snap = state->Snapshot();
    // This check is stricter than turnOwned. The session must still be open in the turn's
    // generation, unmuted, and in conversation mode.
    owned = turn.id == mic.turnID && turn.generation == mic.turnGeneration &&
            mic.turnPhase == ConversationTurn::ConversationStarting && snap.SessionOpen &&
            snap.Generation == turn.generation && !snap.Muted &&
            mic.mode == VoiceMode::VoiceConversation;
    if (owned) {
      mic.turnPhase = ConversationTurn::ConversationRecording;
      publishVoiceLocked(VoiceMode::VoiceConversation, mic.id, false, true);
      dictationCueLocked(earcon::Kind::Dictate);
      traceConversationReady(turn.id, turn.acceptedAt);
    }
  }
  if (owned) return nullptr;
  (void)cancelTurnWindowErr(turn);
  return core::ErrVoiceStale;
}

bool Host::turnOwned(const manualTurnHandle& turn, ConversationTurn phase) {
  std::lock_guard<std::mutex> lock(dictMu);
  // Only the record and mute are checked here, not the session.
  return turn.active && turn.id == mic.turnID && turn.generation == mic.turnGeneration &&
         mic.turnPhase == phase && !state->Snapshot().Muted;
}

Result<manualTurnHandle> Host::reserveFinishLocked() {
  // A finish is accepted only while recording. A repeated finish, or one before the begin took
  // effect, is stale.
  if (mic.turnPhase != ConversationTurn::ConversationRecording) return Error(core::ErrVoiceStale);
  mic.turnPhase = ConversationTurn::ConversationFinishing;
  // Speech that starts after this moment is ignored by manualFinal.
  mic.windowEnd = inputNow->Now();
  const manualTurnHandle h = handleOf(mic);
  // The span timer is replaced by the finish wait. If the recogniser does not report in time, the
  // turn fails.
  armTurnTimerLocked(h, manualInputFinishWait, ConversationInputFailure::ConversationInputFailed);
  publishVoiceLocked(VoiceMode::VoiceConversation, mic.id, true, true);
  return h;
}

Error Host::requestFinish(const manualTurnHandle& turn) {
  Result<speech::InputWindowController*> ctl = inputWindowController();
  if (!ctl) return failTurn(turn, windowFailure(ctl.error()), ctl.error());
  if (!turnOwned(turn, ConversationTurn::ConversationFinishing)) {
    abandonTurn(turn);
    return core::ErrVoiceStale;
  }
  if (Error err = (*ctl)->FinishInputWindow(turn.ctx, turn.generation, turn.id)) {
    return failTurn(turn, windowFailure(err), err);
  }
  return nullptr;
}

manualTurnHandle Host::retireTurnLocked(ConversationInputFailure failure) {
  // An idle record returns an inactive handle, for which cancelTurnWindowErr does nothing.
  if (mic.turnPhase == ConversationTurn::ConversationIdle) return {};
  const manualTurnHandle h = handleOf(mic);
  // Stopping the timer bumps turnSeq, so a deadline already running finds its sequence stale.
  stopTurnTimerLocked();
  if (mic.turnCancel) mic.turnCancel();
  mic.turnCtx = Context{};
  mic.turnCancel = nullptr;
  mic.turnPhase = ConversationTurn::ConversationIdle;
  mic.turnID = 0;
  mic.turnGeneration = 0;
  mic.turnText.clear();
  mic.turnBytes = 0;
  mic.turnSegments = 0;
  mic.turnFirst = {};
  mic.turnLast = {};
  mic.window = Time{};
  mic.windowEnd = Time{};
  mic.failure = failure;
  state->SetHearing(false);
  // The state is published under the record's own mode, because a retirement can happen outside a
  // switch.
  publishVoiceLocked(mic.mode, mic.id, deliveringOrStartingLocked(), true);
  return h;
}

void Host::abandonTurn(const manualTurnHandle& turn) {
  std::lock_guard<std::mutex> lock(dictMu);
  // The turn is retired only if the handle still names the record's turn.
  if (holds(mic, turn)) (void)retireTurnLocked(ConversationInputFailure::ConversationInputFailed);
}

Error Host::failTurn(const manualTurnHandle& turn, ConversationInputFailure failure, Error cause) {
  {
    std::lock_guard<std::mutex> lock(dictMu);
    if (holds(mic, turn)) (void)retireTurnLocked(failure);
  }
  (void)cancelTurnWindowErr(turn);
  return cause;
}

Error Host::cancelTurnWindowErr(const manualTurnHandle& turn) {
  if (!turn.active) return nullptr;
  Result<speech::InputWindowController*> ctl = inputWindowController();
  if (!ctl) return nullptr;
  // The cancel has its own bound and a Background parent, because the turn's context is already
  // cancelled at this point.
  auto [ctx, stop] = WithTimeout(Background(), manualInputCancelWait);
  Error err = (*ctl)->CancelInputWindow(ctx, turn.generation, turn.id);
  stop();
  return err;
}

Result<speech::InputWindowController*> Host::inputWindowController() {
  // The speaker is set once; `mu` is not needed to read it.
  if (!speaker) return qv::New("runtimehost: no speaker is configured");
  // A speaker without InputWindowController yields errInputWindowUnsupported, which turns report
  // as unsupported.
  auto* ctl = dynamic_cast<speech::InputWindowController*>(speaker.get());
  if (!ctl) return Error(errInputWindowUnsupported);
  return ctl;
}

void Host::armTurnTimerLocked(const manualTurnHandle& turn, Duration delay,
                              ConversationInputFailure failure) {
  stopTurnTimerLocked();
  // The callback carries this sequence number. A later arm or stop bumps turnSeq and disarms any
  // callback already running.
  const uint64_t seq = ++mic.turnSeq;
  mic.turnTimer = inputAfter->AfterFunc(delay, [link = link, turn, seq, failure] {
    link->with([&](Host& h) { h.fireTurnDeadline(turn, seq, failure); });
  });
}

void Host::stopTurnTimerLocked() {
  if (mic.turnTimer) {
    mic.turnTimer->Stop();
    mic.turnTimer.reset();
  }
  // The bump happens even when there is no timer, so that seq checks see every stop.
  ++mic.turnSeq;
}

void Host::fireTurnDeadline(const manualTurnHandle& turn, uint64_t seq,
                            ConversationInputFailure failure) {
  manualTurnHandle retired;
  {
    std::lock_guard<std::mutex> lock(dictMu);
    // A stale sequence or a turn that is gone means the deadline does nothing.
    if (seq != mic.turnSeq || !holds(mic, turn)) return;
    retired = retireTurnLocked(failure);
  }
  (void)cancelTurnWindowErr(retired);
}

// ---- speech events of a turn ----

Error Host::manualSpeechStart(const core::SpeechEvent& ev) {
  std::lock_guard<std::mutex> lock(dictMu);
  const core::Snapshot snap = state->Snapshot();
  // The event is ignored unless the session is open and the event matches the turn, its generation
  // and a starting or recording phase.
  if (!snap.SessionOpen || ev.Generation != snap.Generation || !isManualStyle(mic) ||
      ev.InputID != mic.turnID || ev.Generation != mic.turnGeneration ||
      (mic.turnPhase != ConversationTurn::ConversationStarting &&
       mic.turnPhase != ConversationTurn::ConversationRecording)) {
    return nullptr;
  }
  if (mic.window == Time{}) return nullptr;
  // Speech that started before the window is ignored. An unknown start time is let through here.
  if (ev.Recognition.StartedAt != Time{} && ev.Recognition.StartedAt < mic.window) return nullptr;
  (void)mic.turnGate.candidate(ev.Generation, ev.Recognition.SegmentID, false);
  state->SetHearing(true);
  return nullptr;
}

Error Host::manualFinal(const core::SpeechEvent& ev) {
  manualTurnHandle retired;
  {
    std::lock_guard<std::mutex> lock(dictMu);
    if (!isManualStyle(mic) || ev.InputID != mic.turnID || ev.Generation != mic.turnGeneration ||
        mic.turnPhase == ConversationTurn::ConversationIdle) {
      return nullptr;
    }
    const core::Recognition& rec = ev.Recognition;
    // Only speech inside the turn's window counts: not before it opened, not after the finish.
    if (mic.window == Time{} || rec.StartedAt == Time{} || rec.StartedAt < mic.window) {
      return nullptr;
    }
    if (mic.windowEnd != Time{} && rec.StartedAt > mic.windowEnd) return nullptr;
    // Segments the gate finds unusable are dropped silently.
    if (!mic.turnGate.settle(ev.Generation, rec.SegmentID).usable) return nullptr;
    const std::string_view text = TrimSpace(rec.Text);
    // The size counts the joining space. For example, turnText "open the" plus "door" gives 4 + 1
    // = 5 bytes.
    const size_t joined =
        text.size() + ((!mic.turnText.empty() && needsWordSpace(mic.turnText, text)) ? 1 : 0);
    ConversationInputFailure failure = ConversationInputFailure::ConversationInputFailed;
    // A complete, empty final is ignored, and a complete final within the limits is appended. A
    // complete final over the limits retires as ConversationInputLimit, and an incomplete one
    // retires as ConversationInputFailed.
    if (rec.Complete) {
      if (text.empty()) return nullptr;
      if (mic.turnSegments < manualInputMaxSegments &&
          static_cast<size_t>(mic.turnBytes) + joined <= manualInputMaxBytes) {
        appendManualTextLocked(text, rec);
        return nullptr;
      }
      failure = ConversationInputFailure::ConversationInputLimit;
    }
    retired = retireTurnLocked(failure);
  }
  (void)cancelTurnWindowErr(retired);
  return nullptr;
}

void Host::appendManualTextLocked(std::string_view text, const core::Recognition& rec) {
  if (!mic.turnText.empty() && needsWordSpace(mic.turnText, text)) {
    mic.turnText += ' ';
    ++mic.turnBytes;
  }
  mic.turnText += text;
  mic.turnBytes += static_cast<int>(text.size());
  ++mic.turnSegments;
  // turnFirst is set once, so the submission keeps the start time of the first segment.
  if (mic.turnFirst.StartedAt == Time{}) mic.turnFirst = rec;
  mic.turnLast = rec;
}

Error Host::manualInputFinished(const core::SpeechEvent& ev) {
  manualClaim claim;
  core::Recognition rec;
  ConversationInputFailure failure;
  {
    std::lock_guard<std::mutex> lock(dictMu);
    // Only the finish of the current turn, in the current generation, is handled.
    if (ev.Generation != state->Snapshot().Generation || !isManualStyle(mic) ||
        ev.InputID != mic.turnID || ev.Generation != mic.turnGeneration ||
        mic.turnPhase != ConversationTurn::ConversationFinishing) {
      return nullptr;
    }
    // A recogniser error retires the turn, and nothing is submitted.
    if (ev.Err) {
      (void)retireTurnLocked(ConversationInputFailure::ConversationInputFailed);
      return nullptr;
    }
    // The failure is read before the retirement below overwrites mic.failure with it.
    failure = mic.failure;
    // The submission is the last segment carrying the joined text and the first segment's start
    // time.
    rec = mic.turnLast;
    rec.Generation = ev.Generation;
    rec.Text = std::string(TrimSpace(mic.turnText));
    if (mic.turnFirst.StartedAt != Time{}) rec.StartedAt = mic.turnFirst.StartedAt;
    // The claim is registered before dictMu is released. A session change afterwards can withdraw
    // it through invalidateSubmission.
    claim = registerSubmission(ev.Generation);
    (void)retireTurnLocked(failure);
  }
  // Nothing is submitted on a failure or on empty text, and the claim is released.
  if (failure != ConversationInputFailure::ConversationInputOK || rec.Text.empty()) {
    dropSubmission(claim);
    return nullptr;
  }
  Error err;
  {
    std::lock_guard<std::mutex> lock(commitMu);
    err = input(Background(), rec, 0, claim);
  }
  // This clears the claim only if it is still the same one. A committed or withdrawn claim is left
  // as it is.
  dropSubmission(claim);
  // A session change withdrew the submission: the words are dropped without a complaint.
  if (Is(err, errSubmissionCancelled)) return nullptr;
  return err;
}

void Host::manualOverflow(const core::SpeechEvent& ev) {
  manualTurnHandle retired;
  {
    std::lock_guard<std::mutex> lock(dictMu);
    if (!isManualStyle(mic) || mic.turnPhase == ConversationTurn::ConversationIdle ||
        ev.InputID != mic.turnID || ev.Generation != mic.turnGeneration) {
      return;
    }
    // An overflow from the recogniser retires the turn as failed.
    retired = retireTurnLocked(ConversationInputFailure::ConversationInputFailed);
  }
  (void)cancelTurnWindowErr(retired);
}

void Host::retireTurnAfterDeviceFailure(const core::SpeechEvent& ev) {
  manualTurnHandle retired;
  {
    std::lock_guard<std::mutex> lock(dictMu);
    // A device failure matches the turn by generation alone, not by input id.
    if (!isManualStyle(mic) || mic.turnPhase == ConversationTurn::ConversationIdle ||
        mic.turnGeneration != ev.Generation) {
      return;
    }
    retired = retireTurnLocked(ConversationInputFailure::ConversationInputFailed);
  }
  (void)cancelTurnWindowErr(retired);
}

bool Host::manualInputClosedLocked() const {
  // In push-to-talk conversation, input is closed whenever no turn is recording.
  return mic.mode == VoiceMode::VoiceConversation && isManualStyle(mic) &&
         mic.turnPhase != ConversationTurn::ConversationRecording;
}

// ---- submissions ----

manualClaim Host::registerSubmission(uint64_t generation) {
  std::lock_guard<std::mutex> lock(submissionMu);
  // There is a single slot: a new registration replaces any older claim, so only the latest
  // submission can be live.
  submission = manualClaim{.id = ++submissionSeq, .generation = generation};
  return *submission;
}

void Host::dropSubmission(const manualClaim& claim) {
  std::lock_guard<std::mutex> lock(submissionMu);
  // Only the same claim is cleared, so a late drop cannot remove a newer registration.
  if (submission && submission->id == claim.id && submission->generation == claim.generation) {
    submission.reset();
  }
}

bool Host::submissionPending() {
  std::lock_guard<std::mutex> lock(submissionMu);
  // An id of 0 is never issued, because the sequence is pre-incremented.
  return submission && submission->id != 0;
}

void Host::invalidateSubmission() {
  std::lock_guard<std::mutex> lock(submissionMu);
  submission.reset();
}

bool Host::submissionLive(const std::optional<manualClaim>& claim, uint64_t generation) {
  // Input without a claim is always live.
  if (!claim) return true;
  std::lock_guard<std::mutex> lock(submissionMu);
  // The claim must still be registered and must belong to the generation being checked.
  return submission && submission->id == claim->id && submission->generation == claim->generation &&
         claim->generation == generation;
}

bool Host::commitSubmission(const std::optional<manualClaim>& claim, uint64_t generation) {
  if (!claim) return true;
  std::lock_guard<std::mutex> lock(submissionMu);
  if (!submission || submission->id != claim->id || submission->generation != claim->generation ||
      claim->generation != generation) {
    return false;
  }
  // Committing consumes the claim, so a submission commits at most once.
  submission.reset();
  return true;
}

}  // namespace qv::runtimehost
