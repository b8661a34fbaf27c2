// A final utterance measured against a waiting spoken confirmation: the exact phrase confirms,
// an acknowledgement sound keeps the window open, cancel or stop words cancel, anything else
// supersedes the confirmation and goes on as an ordinary turn.

#include "internal/runtimehost/host.h"
#include "internal/runtimehost/utterances/filters.h"
#include "internal/security/consent.h"

namespace qv::runtimehost {

bool Host::arbitrateConfirmation(const core::Recognition& rec, std::string_view text, Time at) {
  core::Snapshot snap = state->Snapshot();
  if (!snap.Pending || snap.Pending->Kind != core::ConfirmationVoice ||
      rec.Generation != snap.Pending->Generation) {
    return false;
  }
  const core::Confirmation c = *snap.Pending;
  if (!(at < c.ExpiresAt)) {
    revokeVoiceWindow(c.ID, c.Generation);
    sendAnswer({.id = c.ID, .generation = c.Generation, .err = ErrConsentExpired});
    return true;
  }
  std::shared_ptr<security::Consents> store;
  {
    std::lock_guard<std::mutex> lock(mu);
    store = consents;
  }
  if (store && store->AcceptVoice(rec, c.OperationDigest, at)) {
    state->ClearConfirmation();
    sendAnswer({.id = c.ID, .generation = c.Generation, .err = nullptr});
    return true;
  }
  if (isBackchannel(text)) return true;
  revokeVoiceWindow(c.ID, c.Generation);
  std::string key = normalizeIntent(text);
  if (inConfirmationCancel(key) || inStopSpeechIntents(key) || inShortStopIntents(key)) {
    sendAnswer({.id = c.ID, .generation = c.Generation, .err = ErrConsentCancelled});
    return true;
  }
  sendAnswer({.id = c.ID, .generation = c.Generation, .err = ErrConsentSuperseded});
  return false;
}

void Host::revokeVoiceWindow(uint64_t id, uint64_t generation) {
  core::Snapshot snap = state->Snapshot();
  if (!snap.Pending || snap.Pending->ID != id || snap.Pending->Generation != generation) return;
  std::shared_ptr<security::Consents> store;
  {
    std::lock_guard<std::mutex> lock(mu);
    store = consents;
  }
  if (store) store->Invalidate();
  state->ClearConfirmation();
}

void Host::sendAnswer(voiceAnswer a) {
  // Never blocks: an unread answer makes room for the new one.
  if (answers.TrySend(a)) return;
  (void)answers.TryRecv();
  (void)answers.TrySend(std::move(a));
}

}  // namespace qv::runtimehost
