/*
 * Implements the settings-change transaction over the steps injected through applyDeps, together
 * with the tests it decides with and stopLive. applySettings checks the persona and takes the old
 * configuration, notices and credentials first. It probes a newly chosen conversation model, then
 * takes one of two paths. The reuse path persists, applies voices and commits without stopping
 * anything. The rebuild path stops the runtime, assembles the candidate, and falls back to
 * reassembling the old configuration when that fails. Failures are joined into one Error using the
 * catalog's notices, and Restart is set only on exits that have just called install(nullptr).
 */
#include "cmd/quenlith-voice/settings/settings_transaction.h"

#include <utility>

#include "cmd/quenlith-voice/runtime/activation.h"
#include "cmd/quenlith-voice/runtime/live_runtime.h"
#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/runtimehost/errors.h"
#include "internal/runtimehost/host.h"

namespace qv::cmd {

// Without a messages step the Chinese catalog is used.
i18n::Messages applyDeps::catalog() const {
  if (messages) return messages();
  return i18n::Zh();
}

// Example: an old effective model "talker" on provider p, with the same "talker" on provider q,
// needs a probe. A conversation model equal to the trimmed main model never needs one.
bool needsConversationProbe(const settings::Config& old, const settings::Config& next) {
  const std::string_view model = TrimSpace(next.ConversationModel);
  if (model.empty()) return false;
  if (model == TrimSpace(next.Model)) return false;
  std::string_view oldModel = TrimSpace(old.ConversationModel);
  // An empty old conversation model means the old main model answered conversation, so that is
  // what the candidate is compared with.
  if (oldModel.empty()) oldModel = old.Model;
  if (oldModel != model) return true;
  return old.Provider != next.Provider || old.Endpoint != next.Endpoint;
}

// Any field listed here changes what assemble builds, so a difference forces a rebuild. Fields not
// listed, such as voices, hotkeys and cue muting, go through the reuse path. SensitivePaths
// compares as an ordered vector, so reordering alone counts as a change.
bool runtimeInputsChanged(const settings::Config& old, const settings::Config& next) {
  return old.Provider != next.Provider || old.ConversationModel != next.ConversationModel ||
         old.Auth != next.Auth || old.Endpoint != next.Endpoint || old.Model != next.Model ||
         old.DictationCloudEnhance != next.DictationCloudEnhance ||
         old.DictationLocalPolish != next.DictationLocalPolish ||
         old.ReadAloudOff != next.ReadAloudOff || old.PersonaName != next.PersonaName ||
         old.Persona != next.Persona || old.Workspace != next.Workspace ||
         old.MaxTasks != next.MaxTasks || old.ForgetTasks != next.ForgetTasks ||
         old.SkipConfirm != next.SkipConfirm || old.ASRProvider != next.ASRProvider ||
         old.ASRLanguage != next.ASRLanguage || old.TTSProvider != next.TTSProvider ||
         old.SpeechRegions != next.SpeechRegions || old.SensitivePaths != next.SensitivePaths;
}

Error reopen(const applyDeps& deps, bool wasOpen) {
  if (!wasOpen) return nullptr;
  if (deps.state) {
    // A session reopened outside conversation mode starts muted: the user did not ask for the
    // microphone to listen again.
    if (deps.state->Snapshot().Voice.Mode != core::VoiceMode::VoiceConversation) {
      deps.state->SetMuted(true);
    }
  }
  if (Error err = deps.open ? deps.open() : Error()) {
    return Errorf(deps.catalog().Notice.SaveReopenFailed, err);
  }
  return nullptr;
}

namespace {

// Both the trust flag and the snapshot must match; a change in trust alone forces a rebuild.
bool sameKeys(const settings::CredentialLoad& a, const settings::CredentialLoad& b) {
  return a.Trusted == b.Trusted && a.Snapshot.Equal(b.Snapshot);
}

// Stops a runtime that was never installed (or whose install failed).
Error stopUninstalled(const std::shared_ptr<liveRuntime>& l) { return l ? l->Stop() : Error(); }

}  // namespace

std::pair<applyResult, Error> applySettings(const applyDeps& deps, const applyRequest& req) {
  const i18n::Messages m = deps.catalog();
  const i18n::NoticeText& notice = m.Notice;
  auto done = [](bool restart, Error err) {
    return std::pair<applyResult, Error>(applyResult{restart}, std::move(err));
  };

  // Checked before any step is read or called, so an invalid persona touches nothing and never
  // asks for a restart.
  if (Error err = settings::ValidatePersona(req.Config.PersonaName, req.Config.Persona)) {
    return done(false, err);
  }
  // Taken before anything stops: the fallback reassembles from these, and the reuse path commits
  // the notices already shown.
  const settings::Config old = deps.current();
  const std::vector<i18n::Phrase> oldNotices = deps.notices();
  const settings::CredentialLoad oldKeys = deps.credentials();

  // The probe runs before stop, so an unavailable model leaves the running runtime and the file
  // untouched.
  if (deps.probeConversation && needsConversationProbe(old, req.Config)) {
    if (Error err = deps.probeConversation(req.Config, req.Keys)) {
      return done(false, Errorf(notice.SaveConversationModelFailed, err));
    }
  }

  const bool same = sameKeys(req.Keys, oldKeys);
  // Reuse needs no Force, a live runtime and an unchanged runtime input; the keys must also match
  // on the next line.
  const bool reuse = !req.Force && deps.alive() && !runtimeInputsChanged(old, req.Config);
  if (reuse && same) {
    if (req.Persist) {
      // A failed persist ends the reuse path before voice and commit, so nothing is applied.
      if (Error err = deps.persist(req.Config, req.Write)) return done(false, err);
    }
    Error voiceErr = deps.voice ? deps.voice(req.Config) : Error();
    Error commitErr = deps.commit(req.Config, oldNotices, req.Keys);
    return done(false, Join({voiceErr, commitErr}));
  }

  // Read before stop, so reopen afterwards knows whether a session was open.
  const bool wasOpen = deps.state && deps.state->Snapshot().SessionOpen;
  // Without a stopped runtime nothing can be assembled safely, so the slot is emptied and a
  // restart is asked for.
  if (Error stopErr = deps.stop()) {
    Error installErr = deps.install(nullptr);
    return done(true, Join({Errorf(notice.SaveStopFailed, stopErr), installErr}));
  }

  assembled next = deps.assemble(req.Config, req.Keys);
  if (next.err || !next.live) {
    Error buildErr = next.err ? next.err : qv::New("settings: the runtime was not built");
    // The old configuration is rebuilt with the old keys. The candidate is never persisted on this
    // path, because persist runs only after a successful assembly.
    assembled settled = deps.assemble(old, oldKeys);
    if (settled.err || !settled.live) {
      Error backErr = settled.err ? settled.err : qv::New("settings: the runtime was not built");
      Error installErr = deps.install(nullptr);
      return done(true, Join({Errorf(notice.SaveRestoreFailed, buildErr, backErr), installErr}));
    }
    // The old runtime was built but not installed, so it is stopped here before the slot is
    // emptied.
    if (Error installErr = deps.install(settled.live)) {
      Error stopErr = stopUninstalled(settled.live);
      Error clearErr = deps.install(nullptr);
      return done(true, Join({installErr, stopErr, clearErr}));
    }
    Error commitErr = deps.commit(old, settled.notices, oldKeys);
    Error reopenErr = reopen(deps, wasOpen);
    return done(false, Join({Errorf(notice.SaveNotApplied, buildErr), commitErr, reopenErr}));
  }

  // Persist runs before install, so its error is still reported when install fails.
  Error persistErr = req.Persist ? deps.persist(req.Config, req.Write) : Error();
  if (Error installErr = deps.install(next.live)) {
    Error stopErr = stopUninstalled(next.live);
    Error clearErr = deps.install(nullptr);
    return done(
        true, Join({persistErr, Errorf(notice.SaveInstallFailed, installErr), stopErr, clearErr}));
  }
  Error voiceErr;
  // A voice failure is wrapped and kept but does not stop the commit.
  if (deps.voice) {
    if (Error err = deps.voice(req.Config)) voiceErr = Errorf(notice.SaveVoiceFailed, err);
  }
  // A commit failure returns before reopening, with persistErr left unwrapped.
  if (Error commitErr = deps.commit(req.Config, next.notices, req.Keys)) {
    return done(false, Join({persistErr, voiceErr, Errorf(notice.SaveCommitFailed, commitErr)}));
  }
  if (persistErr) persistErr = Errorf(notice.SavePersistFailed, persistErr);
  Error reopenErr = reopen(deps, wasOpen);
  return done(false, Join({persistErr, voiceErr, reopenErr}));
}

// The function is copied under the lock and called by the caller outside it, so a slow stop never
// holds mu.
std::function<Error()> pendingAttentionStop::get() const {
  std::lock_guard<std::mutex> lock(mu);
  return fn_;
}

void pendingAttentionStop::set(std::function<Error()> fn) {
  std::lock_guard<std::mutex> lock(mu);
  fn_ = std::move(fn);
}

// While the pending stop still answers ErrAttentionStopping, the slot is left alone. Any other
// answer clears it, and an error still returns before the slot is touched.
Error stopLive(liveSlot& slot, pendingAttentionStop& pending) {
  if (std::function<Error()> fn = pending.get()) {
    Error err = fn();
    if (Is(err, runtimehost::ErrAttentionStopping)) return err;
    pending.set(nullptr);
    if (err) return err;
  }
  std::shared_ptr<liveRuntime> l = slot.get();
  if (!l) return nullptr;
  Error err = l->Stop();
  // The closure holds its own shared_ptr to the host, so the host outlives the runtime leaving the
  // slot.
  if (Is(err, runtimehost::ErrAttentionStopping) && l->host) {
    std::shared_ptr<runtimehost::Host> host = l->host;
    pending.set([host] { return host->StopPerception(); });
  }
  // The slot is emptied whatever Stop answered.
  slot.take();
  return err;
}

}  // namespace qv::cmd
