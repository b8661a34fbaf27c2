#pragma once
// The dictation of a live runtime with a speech session: the inserter into the front
// application, the polisher, the recogniser that recovers lost text from a recording, the
// streaming recogniser, the dictation lane with its begin and end handlers, the lane's adapter
// for the conversation host and the history's repair actions. Built on the assembling thread;
// what it builds is closed by the runtime's close function.

#include <functional>
#include <memory>
#include <string>

#include "cmd/quenlith-voice/dictation/dictation_outcome.h"
#include "cmd/quenlith-voice/dictation/dictation_repairs.h"
#include "cmd/quenlith-voice/speech/voice_plan.h"
#include "internal/base/error.h"
#include "internal/dictation/lane.h"
#include "internal/settings/config.h"
#include "internal/settings/credentials.h"
#include "internal/settings/keystore.h"
#include "internal/speech/contract/session.h"

namespace qv::core {
class Model;
class UsageRecorder;
}  // namespace qv::core
namespace qv::security {
class Egress;
}

namespace qv::cmd {

struct dictationInputs {
  const settings::Config* cfg = nullptr;  // as saved (not the substituted copy)
  const voicePlan* plan = nullptr;
  std::shared_ptr<speech::Speech> session;
  std::shared_ptr<dictation::Inserter> inserter;
  std::shared_ptr<core::Model> local;  // the local cleanup model, or none
  std::shared_ptr<settings::KeyStore> modelKeys;
  std::shared_ptr<security::Egress> egress;
  std::shared_ptr<core::UsageRecorder> usage;
  i18n::Current messages;
  vocabularyFunc words;
  std::function<bool()> appStyleOn;
  settings::CredentialSnapshot keys;
  accountSession account;
  speechEndpoints endpoints;
  std::string root, manifest;  // the model folders of on-device recognition
  DictationPhaseReport phase;  // the host's phase report; may be absent
};

struct dictationParts {
  std::shared_ptr<dictation::Lane> lane;
  std::shared_ptr<dictationHostLane> adapter;
  std::shared_ptr<dictationRepairs> repairs;
  std::function<Error()> recoveryClose;  // the recovery recogniser's close, or none
  std::string polishProblem;
};

// The recovery recogniser for the plan: on-device recognition reads recordings in pieces of
// 60 s; a cloud recogniser (built from the saved configuration) in pieces of its provider's
// limit; none when the cloud recogniser cannot be built. With the doubao recogniser, a stream
// opener as well.
struct recoveryParts {
  std::shared_ptr<dictation::Retranscriber> retranscriber;
  std::shared_ptr<dictation::StreamOpener> streams;
  std::function<Error()> close;
  Duration limit{0};  // the longest piece sent in one request; 0: the whole recording
};
recoveryParts recoveryFor(const dictationInputs& in);

// Builds the dictation of a runtime; never fails (a missing part only degrades it).
dictationParts wireDictation(const dictationInputs& in);

// The dictation target language of the configuration when it is one the lane translates into
// (exact case), else empty.
std::string nextTargetLanguage(const settings::Config& cfg);

}  // namespace qv::cmd
