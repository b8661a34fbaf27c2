// The commands that silence the assistant and stop the speaker's capture session.

#include "internal/runtimehost/host.h"
#include "internal/security/consent.h"

namespace qv::runtimehost {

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
    if (!failed) speakerStopped = false;
  }
  if (stopped && !failed && speaker) speaker->ResumeSpeaking();
}

Error Host::stopCaptureLocked() {
  CancelFunc stop;
  {
    std::lock_guard<std::mutex> lock(mu);
    stop = std::move(sessionStop);
    sessionStop = nullptr;
  }
  if (!stop && !state->Snapshot().SessionOpen) return nullptr;
  Error err;
  if (speaker) err = speaker->EndSession();
  if (stop) stop();
  return err;
}

}  // namespace qv::runtimehost
