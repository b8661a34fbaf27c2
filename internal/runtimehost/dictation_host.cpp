// The host's side of dictation: launching a reserved dictation (session, microphone, lane, start
// cue), ending capture for delivery, cancelling a dictation or its processing, the lane's phase
// and delivery reports, a translation retry of a history record, abandoning a dictation when the
// session ends, the start trace and the two dictation cues.
//
// The lane's Begin, End, Abort, CancelProcessing and RetryTranslation are called with neither the
// voice lock nor `mu` held: the lane calls back into the host (DictationPhase from Begin and its
// threads, DictationDelivered through the outcome hook), and those take the voice lock.

#include "internal/base/gofmt.h"
#include "internal/core/errors.h"
#include "internal/dictation/lane.h"
#include "internal/earcon/earcon.h"
#include "internal/runtimehost/host.h"
#include "internal/speech/notifications.h"

namespace qv::runtimehost {

using core::VoiceMode;

namespace {
// Passed as the phase whenever a dictation's processing report is cleared.
constexpr std::string_view phaseNone = "";
}  // namespace

// A start that was overtaken, or whose session changed, returns `ErrDictationNoCapture`. This
// wrapper reports that as success, and every other error passes through.
Error Host::StartDictation() {
  Error err = BeginDictation(Background());
  if (Is(err, ErrDictationNoCapture)) return nullptr;
  return err;
}

Error Host::BeginDictation(const Context& ctx) {
  // The plan is prepared under `dictMu` in a lambda, so the lock is released before the launch's
  // slow steps run.
  Result<voicePlan> plan = [&] {
    std::lock_guard<std::mutex> lock(dictMu);
    return prepareVoiceLocked(core::VoiceCommand{.Action = core::VoiceAction::VoiceToggleDictation},
                              false);
  }();
  if (!plan) return plan.error();
  return launchDictation(ctx, plan->res);
}

// Goes through open session, recheck, unmute, lane Begin, then a final recheck. A trace line is
// written at each stage, and any failure is handed to `failStart` with the reservation.
Error Host::launchDictation(const Context& ctx, const voiceReservation& res) {
  traceDictationStart(res, "launch", true);
  if (!state->Snapshot().SessionOpen) {
    state->SetMuted(true);
    if (Error err = openSession(true)) {
      traceDictationStart(res, "session_open", false);
      return failStart(res, err);
    }
  }
  traceDictationStart(res, "session_open", true);
  // The generation is remembered so a session that was replaced while the lock was released can be
  // detected.
  const uint64_t generation = state->Snapshot().Generation;

  std::shared_ptr<DictationLane> lane;
  {
    std::unique_lock<std::mutex> lock(dictMu);
    // A lost reservation fails as stale. A closed or replaced session fails as no capture, which
    // StartDictation turns into success.
    if (!reservedLocked(res)) {
      lock.unlock();
      return failStart(res, core::ErrVoiceStale);
    }
    const core::Snapshot snap = state->Snapshot();
    if (!snap.SessionOpen || snap.Generation != generation) {
      lock.unlock();
      return failStart(res, ErrDictationNoCapture);
    }
    if (snap.Muted) {
      if (Error err = muteSwitch(false, false, true)) {
        traceDictationStart(res, "input_open", false);
        lock.unlock();
        return failStart(res, err);
      }
    }
    traceDictationStart(res, "input_open", true);
    mic.window = now->Now();
    mic.windowEnd = Time{};
    lane = currentLane();
  }
  if (!lane) return failStart(res, qv::New("runtimehost: no dictation lane"));
  (void)StopSpeech();
  // Called without `dictMu`, because the lane calls back into DictationPhase, which takes it.
  Error beginErr = lane->Begin(ctx, res.id);
  traceDictationStart(res, "lane_begin", !beginErr);
  if (beginErr) return failStart(res, beginErr);

  {
    std::unique_lock<std::mutex> lock(dictMu);
    const core::Snapshot snap = state->Snapshot();
    // The same three checks are repeated because the reservation or the session may have changed
    // while Begin ran.
    if (reservedLocked(res) && snap.SessionOpen && snap.Generation == generation) {
      mic.starting = false;
      mic.startMode = VoiceMode::VoiceNone;
      mic.mode = VoiceMode::VoiceDictation;
      mic.id = res.id;
      mic.windowEnd = Time{};
      // Ready keeps the reservation's revision: a command made for it is still current.
      publishVoiceLocked(VoiceMode::VoiceDictation, res.id, true, false);
      dictationCueLocked(earcon::Kind::Dictate);
      lock.unlock();
      // Called after unlocking because it takes `mu` and may update hearing on the state.
      dropGatedInput();
      state->SetDictation(std::string(core::DictationListening));
      traceDictationStart(res, "ready", true);
      return nullptr;
    }
  }
  // The start was taken over or the session changed while the lane began: the lane's dictation
  // ends, and its outcome, reported under this id, is refused by DictationDelivered.
  if (lane->Active() || lane->Finishing()) lane->End(Background(), false);
  std::lock_guard<std::mutex> lock(dictMu);
  if (abandonStartLocked(res) && mic.mode == VoiceMode::VoiceNone) closeVoiceInputLocked();
  return ErrDictationNoCapture;
}

// Always reports success. FinishDictation only clears the dictation text when nothing is being
// dictated.
Error Host::EndDictation() {
  FinishDictation(Background());
  return nullptr;
}

void Host::FinishDictation(const Context& ctx) {
  auto [id, ok] = beginDictationDelivery();
  if (ok) {
    endDictationLane(ctx, id);
  } else {
    state->SetDictation("");
  }
}

std::pair<uint64_t, bool> Host::beginDictationDelivery() {
  std::lock_guard<std::mutex> lock(dictMu);
  return beginDictationDeliveryLocked();
}

std::pair<uint64_t, bool> Host::beginDictationDeliveryLocked() {
  // Refused while the lane is inactive or a start is still underway. Otherwise the current id
  // becomes the delivery id, which DictationPhase and DictationDelivered later check.
  if (!dictationActive() || mic.starting) return {0, false};
  mic.deliverID = mic.id;
  mic.mode = VoiceMode::VoiceDictation;
  mic.windowEnd = now->Now();
  publishVoiceLocked(VoiceMode::VoiceDictation, mic.id, true, true);
  return {mic.id, true};
}

void Host::endDictationLane(const Context& ctx, uint64_t id) {
  std::shared_ptr<DictationLane> lane = currentLane();
  bool current;
  {
    std::lock_guard<std::mutex> lock(dictMu);
    // Compared under the lock: a later delivery, cancel or retry replaces `deliverID`, and this
    // call then does nothing.
    current = id == mic.deliverID;
    if (current) dictationCueLocked(earcon::Kind::DictateDone);
  }
  if (!current) return;  // a later request took over
  if (lane && (lane->Active() || lane->Finishing())) {
    lane->End(ctx, state->Snapshot().Hearing);
    // The lane's finishing thread runs from the moment End starts it and may already have
    // delivered, or reported that it is delivering: neither is taken back.
    std::lock_guard<std::mutex> lock(dictMu);
    if (id == mic.deliverID && state->Snapshot().Dictation != core::DictationDelivering) {
      state->SetDictation(std::string(core::DictationPolishing));
    }
    return;
  }
  // The lane neither records nor finishes, so no outcome will arrive, and the delivery is ended
  // here.
  dictationDeliveryLost(id);
}

void Host::dictationDeliveryLost(uint64_t id) {
  dropGatedInput();
  std::lock_guard<std::mutex> lock(dictMu);
  if (id != mic.deliverID) return;
  mic.deliverID = 0;
  mic.window = Time{};
  mic.windowEnd = Time{};
  publishVoicePhaseLocked(mic.mode, mic.id, false, true, phaseNone);
  closeVoiceInputLocked();
}

// Sets `cancelling`, which makes abandonDictation and endDictationLocked leave the lane alone
// until cancelDictation clears it.
std::pair<uint64_t, bool> Host::markDictationCancelLocked() {
  if (!dictationActive() || mic.starting) return {0, false};
  mic.deliverID = mic.id;
  mic.mode = VoiceMode::VoiceDictation;
  cancelling = true;
  publishVoiceLocked(VoiceMode::VoiceDictation, mic.id, true, true);
  return {mic.id, true};
}

void Host::cancelDictation(uint64_t id) {
  std::shared_ptr<DictationLane> lane = currentLane();
  dropGatedInput();
  if (lane && lane->Active()) lane->Abort();
  std::lock_guard<std::mutex> lock(dictMu);
  // The delivery is cleared only if it still belongs to this id. The flag, the phase and the input
  // are reset in every case.
  if (id == mic.deliverID) {
    mic.deliverID = 0;
    mic.window = Time{};
    mic.windowEnd = Time{};
  }
  cancelling = false;
  publishVoicePhaseLocked(mic.mode, mic.id, false, true, phaseNone);
  closeVoiceInputLocked();
  dictationCueLocked(earcon::Kind::DictateDone);
}

std::pair<uint64_t, bool> Host::markDictationProcessingCancelLocked() {
  if (mic.mode != VoiceMode::VoiceDictation || mic.starting || mic.deliverID == 0 ||
      !mic.canCancelProcessing) {
    return {0, false};
  }
  // This works only once: clearing the flag makes a second request fail the check above until the
  // lane reports a cancellable phase again.
  mic.canCancelProcessing = false;
  publishVoiceLocked(VoiceMode::VoiceDictation, mic.id, true, true);
  return {mic.deliverID, true};
}

Error Host::cancelDictationProcessing(uint64_t id) {
  std::shared_ptr<DictationLane> lane = currentLane();
  if (!lane) return core::ErrVoiceStale;
  // Returns success if the lane took the cancel. Otherwise it returns stale if the delivery has
  // moved on, and busy if the delivery is still current.
  if (lane->CancelProcessing(id)) return nullptr;  // "processing-cancelled" follows as outcome
  std::lock_guard<std::mutex> lock(dictMu);
  if (id != mic.deliverID) return core::ErrVoiceStale;
  // The lane claimed the operation: processing went too far to be cancelled.
  mic.canCancelProcessing = false;
  publishVoiceLocked(mic.mode, mic.id, true, true);
  return core::ErrVoiceBusy;
}

bool Host::DictationPhase(uint64_t id, std::string_view phase, std::string_view target,
                          bool cancellable) {
  std::lock_guard<std::mutex> lock(dictMu);
  // Reports from a closed host, with id zero, or for a delivery that is no longer current are
  // refused. The false result tells the lane it was not taken.
  if (closed || id == 0 || id != mic.deliverID) return false;
  mic.processingTarget = std::string(target);
  mic.canCancelProcessing = cancellable;
  publishVoicePhaseLocked(mic.mode, mic.id, true, true, phase);
  return true;
}

bool Host::DictationDelivered(uint64_t id) {
  std::lock_guard<std::mutex> lock(dictMu);
  if (closed || id == 0 || id != mic.deliverID) return false;
  mic.deliverID = 0;
  mic.window = Time{};
  mic.windowEnd = Time{};
  mic.processingTarget.clear();
  mic.canCancelProcessing = false;
  // Only one outcome per delivery id is accepted, because `deliverID` is cleared above and a
  // repeat fails the id check.
  dropGatedInput();
  if (mic.mode == VoiceMode::VoiceDictation) {
    publishVoicePhaseLocked(VoiceMode::VoiceDictation, mic.id, false, true, phaseNone);
  } else {
    publishVoiceLocked(mic.mode, mic.id, false, true);
  }
  closeVoiceInputLocked();
  return true;
}

Error Host::RetryDictationTranslation(const Context& ctx, uint64_t expectedRevision,
                                      const dictation::TranslationRetry& retry) {
  std::shared_ptr<DictationLane> lane;
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(dictMu);
    // The caller must pass the voice revision it last saw, and any start, end, switch, teardown,
    // delivery, recording or pending state makes the retry busy.
    if (closed || expectedRevision != voiceRevisionLocked()) return core::ErrVoiceStale;
    const voiceFacts f = voiceFactsLocked();
    if (f.starting || f.ending || f.switching || f.tearingDown || f.delivering || f.recording ||
        f.pending) {
      return core::ErrVoiceBusy;
    }
    lane = currentLane();
    if (!lane) return qv::New("runtimehost: no dictation lane");
    // A fresh voice id is allocated and marked as both current and delivering, so the lane's
    // reports under it are accepted.
    id = nextVoiceIDLocked();
    mic.mode = VoiceMode::VoiceDictation;
    mic.id = id;
    mic.deliverID = id;
    mic.processingTarget = retry.TargetLanguage;
    mic.canCancelProcessing = true;
    mic.window = Time{};
    mic.windowEnd = Time{};
    publishVoicePhaseLocked(VoiceMode::VoiceDictation, id, true, true, core::DictationPolishing);
  }
  Error err = lane->RetryTranslation(ctx, id, retry);
  if (!err) return nullptr;  // the outcome arrives through DictationDelivered
  std::lock_guard<std::mutex> lock(dictMu);
  // The retry is rolled back only if no other request has taken the voice since it was marked.
  if (mic.deliverID == id && mic.id == id) {
    mic.deliverID = 0;
    mic.canCancelProcessing = false;
    mic.processingTarget.clear();
    publishVoicePhaseLocked(VoiceMode::VoiceDictation, id, false, true, phaseNone);
  }
  return err;
}

void Host::abandonDictation(const Context& ctx) {
  std::shared_ptr<DictationLane> lane = currentLane();
  dropGatedInput();
  if (!lane || !lane->Active()) {
    state->SetDictation("");
    return;
  }
  // While a cancel is underway the lane is left to it, so the dictation is not delivered.
  if (cancelling) return;  // the cancel being carried out wins
  {
    std::lock_guard<std::mutex> lock(dictMu);
    // Ensures DictationDelivered accepts the outcome of the End below even when no delivery was
    // started.
    if (mic.deliverID == 0) mic.deliverID = mic.id;
  }
  // Ending the session delivers what was dictated rather than discarding it.
  lane->End(ctx, false);
  state->SetDictation("");
}

void Host::endDictationLocked() {
  std::shared_ptr<DictationLane> lane = currentLane();
  if (!lane || !lane->Active() || cancelling) return;
  lane->End(Background(), false);
  state->SetDictation("");
}

bool Host::DictationActive() { return dictationActive(); }

bool Host::dictationActive() {
  std::shared_ptr<DictationLane> lane = currentLane();
  return lane && lane->Active();
}

std::shared_ptr<DictationLane> Host::currentLane() {
  std::lock_guard<std::mutex> lock(mu);
  return dictation;
}

// Invalidates the gate and drops any held turn under `mu`. Hearing is switched off outside the
// lock, and only if a held turn was dropped.
void Host::dropGatedInput() {
  bool dropped;
  {
    std::lock_guard<std::mutex> lock(mu);
    gate.invalidate();
    dropped = holdClear();
  }
  if (dropped) state->SetHearing(false);
}

void Host::traceDictationStart(const voiceReservation& res, std::string_view stage, bool ok) {
  if (!timing->on()) return;
  const Time t = now->Now();
  // The elapsed time is measured from the moment the reservation was accepted, so each stage shows
  // its delay since the request.
  timing->logf(Sprintf(
      "timing: dictation id=%d stage=%s at_ms=%d elapsed_ms=%d ok=%t", res.id, stage,
      static_cast<int64_t>(UnixNano(t) / 1000000),
      static_cast<int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(t - res.acceptedAt).count()),
      ok));
}

void Host::dictationCueLocked(earcon::Kind kind) {
  // No cue plays without notifications, while closing or tearing down, or when no session is open.
  if (!notifications || closing || mic.tearingDown) return;
  const core::Snapshot snap = state->Snapshot();
  if (!snap.SessionOpen) return;
  // Each new cue cancels a pending start cue. A DictateDone cue also replaces an earlier end cue,
  // so at most one of each kind is outstanding.
  if (dictationCueCancel) std::exchange(dictationCueCancel, nullptr)();
  auto [ctx, cancel] = WithCancel(base);
  if (kind == earcon::Kind::DictateDone) {
    if (dictationEndCueCancel) dictationEndCueCancel();
    dictationEndCueCancel = cancel;
  } else {
    dictationCueCancel = cancel;
  }
  // The cue's outcome is not awaited.
  (void)notifications->Notify(
      ctx, speech::CueRequest{.Kind = kind,
                              .Scope = {.Generation = snap.Generation, .Interaction = mic.id}});
}

// Teardown passes true to cancel the end cue as well, and otherwise only the start cue is
// cancelled.
void Host::cancelDictationCuesLocked(bool all) {
  if (dictationCueCancel) std::exchange(dictationCueCancel, nullptr)();
  if (all && dictationEndCueCancel) std::exchange(dictationEndCueCancel, nullptr)();
}

}  // namespace qv::runtimehost
