// The attention state the rest of the host touches: cancelling the notice being prepared or
// played, forgetting the reading page, and the quiet test that reminders share with notices.

#include "internal/runtimehost/host.h"

namespace qv::runtimehost {

uint64_t Host::cancelAttention() {
  uint64_t playing, serial;
  {
    std::lock_guard<std::mutex> lock(mu);
    playing = cancelAttentionLocked();
    serial = attentionSerial;
  }
  if (playing != 0) state->FinishSpeech(playing);
  return serial;
}

uint64_t Host::cancelAttentionLocked() {
  ++attentionSerial;
  attentionEligible = {};
  if (attentionCancel) {
    attentionCancel();
    attentionCancel = nullptr;
  }
  return std::exchange(attentionID, 0);
}

void Host::clearAttentionBindings() {
  std::lock_guard<std::mutex> lock(mu);
  recentAttention.clear();
  attentionSpokenGeneration = 0;
  attentionSpokenAt = Time{};
  attentionPage.clear();
  attentionOffset = 0;
  attentionPageGeneration = 0;
}

bool Host::quietForAnnouncementLocked(uint64_t generation, attentionOutput* output) {
  core::Snapshot snap = state->Snapshot();
  if (running || !snap.SessionOpen || snap.Generation != generation || snap.Muted || snap.Hearing ||
      !speechAllowed) {
    return false;
  }
  return output == nullptr || output->Idle(generation);
}

}  // namespace qv::runtimehost
