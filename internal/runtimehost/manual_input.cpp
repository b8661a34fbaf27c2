// The push-to-talk side of the speech events and the submission claim.
//
// This host does not open push-to-talk turns yet (the voice modes that start them come with the
// push-to-talk input), so an event of an input window finds no turn of its input id and is
// dropped, as a late event of a finished turn would be.

#include "internal/runtimehost/host.h"

namespace qv::runtimehost {

Error Host::manualSpeechStart(const core::SpeechEvent&) { return nullptr; }

void Host::manualOverflow(const core::SpeechEvent&) {}

Error Host::manualFinal(const core::SpeechEvent&) { return nullptr; }

Error Host::manualInputFinished(const core::SpeechEvent&) { return nullptr; }

void Host::retireTurnAfterDeviceFailure(const core::SpeechEvent&) {}

bool Host::manualInputClosedLocked() const {
  return mic.mode == core::VoiceMode::VoiceConversation &&
         mic.inputStyle == core::ConversationInput::ConversationManual &&
         mic.turnPhase != core::ConversationTurn::ConversationRecording;
}

void Host::invalidateSubmission() {
  std::lock_guard<std::mutex> lock(submissionMu);
  submission.reset();
}

bool Host::submissionLive(const std::optional<manualClaim>& claim, uint64_t generation) {
  if (!claim) return true;
  std::lock_guard<std::mutex> lock(submissionMu);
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
  submission.reset();
  return true;
}

}  // namespace qv::runtimehost
