// Conversation mode: starting a reserved conversation, the microphone toggle, leaving
// conversation mode, and the voice's part in ending the session or closing the host. Each request
// is marked under the voice lock while it is prepared; its slow steps (opening the session, the
// mute switch, stopping speech, cancelling an input window) run with the lock released, and the
// final update checks again, by the voice id and the mark, that the request still owns the voice.

#include <malloc.h>

#include "internal/base/gofmt.h"
#include "internal/core/errors.h"
#include "internal/earcon/earcon.h"
#include "internal/runtimehost/host.h"

namespace qv::runtimehost {

using core::ConversationInput;
using core::VoiceMode;

Error Host::launchConversation(const voiceReservation& res) {
  if (!state->Snapshot().SessionOpen) {
    // The session opens muted; the microphone opens below once the session is there.
    state->SetMuted(true);
    if (Error err = openSession(false)) return failStart(res, err);
  }
  const uint64_t generation = state->Snapshot().Generation;
  bool manual;
  {
    std::lock_guard<std::mutex> lock(dictMu);
    manual = mic.inputStyle == ConversationInput::ConversationManual;
  }
  if (Error err = muteSwitch(manual, false, true)) return failStart(res, err);

  std::lock_guard<std::mutex> lock(dictMu);
  const core::Snapshot snap = state->Snapshot();
  if (reservedLocked(res) && snap.SessionOpen && snap.Generation == generation) {
    mic.starting = false;
    mic.startMode = VoiceMode::VoiceNone;
    mic.mode = VoiceMode::VoiceConversation;
    mic.id = res.id;
    mic.window = now->Now();
    mic.windowEnd = Time{};
    // Ready keeps the reservation's revision: a command made for it is still current.
    publishVoiceLocked(VoiceMode::VoiceConversation, res.id, false, false);
    if (mic.inputStyle == ConversationInput::ConversationAutomatic) {
      dictationCueLocked(earcon::Kind::Dictate);
      traceConversationReady(res.id, res.acceptedAt);
    }
    return nullptr;
  }
  if (abandonStartLocked(res) && mic.mode == VoiceMode::VoiceNone) closeVoiceInputLocked();
  return core::ErrVoiceStale;
}

uint64_t Host::markConversationToggleLocked() {
  mic.switching = true;
  mic.window = Time{};
  mic.windowEnd = Time{};
  publishVoiceLocked(VoiceMode::VoiceConversation, mic.id, true, true);
  return mic.id;
}

Error Host::applyConversationToggle(const voicePlan& plan) {
  Error err = muteSwitch(plan.muted || plan.manualClosed, plan.muted, true);
  (void)cancelTurnWindowErr(plan.turn);
  std::lock_guard<std::mutex> lock(dictMu);
  if (mic.switching && mic.id == plan.id) {
    mic.switching = false;
    mic.window = (plan.muted || err) ? Time{} : now->Now();
    mic.windowEnd = Time{};
    publishVoiceLocked(VoiceMode::VoiceConversation, plan.id, false, true);
    return err;
  }
  return Join({err, Error(core::ErrVoiceStale)});
}

uint64_t Host::markConversationEndLocked() {
  mic.ending = true;
  mic.window = Time{};
  mic.windowEnd = Time{};
  publishVoiceLocked(VoiceMode::VoiceConversation, mic.id, true, true);
  return mic.id;
}

Error Host::applyConversationEnd(const voicePlan& plan) {
  Error muteErr = muteSwitch(true, true, true);
  Error stopErr;
  if (!muteErr) stopErr = StopSpeech();
  (void)cancelTurnWindowErr(plan.turn);
  {
    std::lock_guard<std::mutex> lock(dictMu);
    if (!mic.ending || mic.id != plan.id) {
      return Join({muteErr, stopErr, Error(core::ErrVoiceStale)});
    }
    mic.ending = false;
    if (muteErr || stopErr) {
      publishVoiceLocked(mic.mode, plan.id, mic.deliverID != 0, true);
      return Join({muteErr, stopErr});
    }
    // The session stays open, muted and silent; the next conversation starts automatic.
    mic.mode = VoiceMode::VoiceNone;
    mic.inputStyle = ConversationInput::ConversationAutomatic;
    mic.styleTarget = ConversationInput::ConversationAutomatic;
    styleSwitching = false;
    publishVoiceLocked(VoiceMode::VoiceNone, plan.id, mic.deliverID != 0, true);
    state->SetDictation("");
  }
  giveBackMemory();
  return nullptr;
}

void Host::beginVoiceTeardown() {
  invalidateSubmission();
  std::lock_guard<std::mutex> lock(dictMu);
  cancelDictationCuesLocked(true);
  mic.tearingDown = true;
  mic.window = Time{};
  mic.windowEnd = Time{};
}

void Host::closeVoice(uint64_t closingGeneration) {
  {
    std::lock_guard<std::mutex> lock(dictMu);
    if (closingGeneration < mic.session) {
      // A newer session has published meanwhile; its voice is not ours to reset.
      mic.tearingDown = false;
      return;
    }
    (void)retireTurnLocked(core::ConversationInputFailure::ConversationInputOK);
    const bool hadInteraction = mic.mode != VoiceMode::VoiceNone || mic.deliverID != 0;
    mic.tearingDown = false;
    mic.ending = false;
    mic.switching = false;
    mic.window = Time{};
    mic.windowEnd = Time{};
    if (!mic.starting) mic.mode = VoiceMode::VoiceNone;
    mic.inputStyle = ConversationInput::ConversationAutomatic;
    mic.styleTarget = ConversationInput::ConversationAutomatic;
    styleSwitching = false;
    if (hadInteraction) state->SetMuted(true);
    publishVoiceLocked(VoiceMode::VoiceNone, mic.id, deliveringOrStartingLocked(), true);
    state->SetDictation("");
  }
  giveBackMemory();
}

void Host::giveBackMemory() {
  // A conversation's turns run on threads of their own, and the allocator keeps what they freed
  // in its arenas for the next allocation there; at rest that is resident memory nobody uses.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers allocate through allocators of their own: the C library's arenas, which the
  // trim walks, hold nothing and were never set up, and walking them can fault.
#else
  malloc_trim(0);
#endif
}

void Host::traceConversationReady(uint64_t id, Time since) {
  if (!timing->on()) return;
  const Time t = now->Now();
  timing->logf(
      Sprintf("timing: conversation id=%d stage=ready at_ms=%d elapsed_ms=%d ok=true", id,
              static_cast<int64_t>(UnixNano(t) / 1000000),
              static_cast<int64_t>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(t - since).count())));
}

}  // namespace qv::runtimehost
