#pragma once
// The speech plan inputs and the speech assembly of a live runtime. Before a runtime is built
// the plan works out which recogniser and which voice it can use: on-device models when their
// packs are installed, a cloud service when its credentials are complete or the account serves
// it, and the maker's own cloud speech service standing in for missing on-device models while
// the user is signed in. When the plan says recognition is ready, `buildSpeech` assembles the
// speech session over the borrowed audio device; `setLostAudio` turns the keeping of the audio
// of lost conversation recognitions on and off.
//
// Everything here runs on the assembling thread and keeps no state of its own.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cmd/quenlith-voice/speech/voice_plan.h"
#include "internal/base/result.h"
#include "internal/i18n/messages.h"
#include "internal/modelpack/state.h"
#include "internal/settings/config.h"
#include "internal/settings/credentials.h"
#include "internal/speech/contract/session.h"
#include "internal/speech/local/config.h"

namespace qv::audio {
class Device;
}
namespace qv::core {
class Meter;
class UsageRecorder;
}  // namespace qv::core
namespace qv::security {
class Egress;
}

namespace qv::cmd {

// The maker's cloud speech service stands in for the missing on-device recogniser or voice.
struct standIn {
  bool asr = false;
  bool tts = false;
};

// What the plan found, with the configuration to build from: a copy of the saved one in which
// substitute providers replace the configured ones (the saved configuration never changes).
struct speechPlanInputs {
  settings::Config cfg;
  standIn stand;
  availability avail;
  voicePlan plan;
};

// `packs`: the state of each model pack by id; `localUsable`: the model root is usable and the
// packaged detector is installed; `signedIn`: the account token is not empty.
speechPlanInputs speechPlanFor(const settings::Config& cfg,
                               const std::map<std::string, modelpack::State>& packs,
                               bool localUsable, bool signedIn,
                               const settings::CredentialLoad& credentials);

// The engine configuration of every on-device part: "cpu", 4 voice threads, 1 recognition
// thread.
// `verified`: the packs start-up hashed moments ago (the first runtime only).
speech::Config speechConfig(const std::string& root, const std::string& manifest,
                            const i18n::Current& messages,
                            const std::set<std::string>& verified = {});

// What the speech assembly takes from the long-lived inputs of the runtime.
struct speechInputs {
  audio::Device* device = nullptr;  // absent: no audio
  core::Meter* meter = nullptr;     // may be absent
  std::string root, manifest;
  std::set<std::string> verified;  // packs start-up has just hashed; not hashed again
  i18n::Current messages;
  std::shared_ptr<core::UsageRecorder> usage;
  vocabularyFunc words;
  accountSession session;
  speechEndpoints endpoints;
};

// The assembled speech: the session, the voice it speaks with and, with a cloud voice, the
// router behind it.
struct speechParts {
  std::shared_ptr<speech::Speech> session;
  std::shared_ptr<speech::VoiceRouter> router;
  std::shared_ptr<speech::Synthesizer> voice;
  std::vector<i18n::Phrase> notices;
};

inline constexpr char errAudioDeviceUnavailableText[] = "speech: audio device unavailable";

// The default speech factory. On failure the notices gathered so far come with the error.
std::pair<speechParts, Error> buildSpeech(const speechInputs& in, const settings::Config& cfg,
                                          const voicePlan& plan,
                                          const settings::CredentialSnapshot& keys,
                                          std::shared_ptr<security::Egress> egress);

// The on-device recogniser (metered when a meter exists), combined with the cloud recogniser
// when `useCloud`.
Result<std::shared_ptr<speech::Decoder>> buildDecoder(const speechInputs& in,
                                                      const settings::Config& cfg, bool useCloud,
                                                      const settings::CredentialSnapshot& keys);

// When `engine` keeps lost audio: the conversation-audio folder of the data folder (on; nothing
// changes when it cannot be resolved) or nowhere (off).
void setLostAudioOf(speech::LostAudioKeeper* keeper, bool on);
template <class T>
void setLostAudio(T* engine, bool on) {
  setLostAudioOf(dynamic_cast<speech::LostAudioKeeper*>(engine), on);
}

}  // namespace qv::cmd
