#pragma once
// Cloud speech construction and the voice plan. Before a live runtime is assembled the plan
// says, from what is installed and configured, whether recognition and read-aloud can work and
// on which side (this machine or a cloud service), and which notices the settings window shows
// about it. Notices are phrases: the windows say them in the language they draw in. The
// constructors here map the speech catalog's provider ids onto the clients of each service with the
// right credentials, regional endpoint, vocabulary and account session; the voice audition and the
// voice list fetch use them as well.
//
// Everything here builds values and keeps no state; it runs on the thread that assembles the
// runtime or starts an audition.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/core/cloud.h"
#include "internal/core/usage.h"
#include "internal/i18n/messages.h"
#include "internal/i18n/phrase.h"
#include "internal/settings/config.h"
#include "internal/settings/credentials.h"
#include "internal/speech/contract/session.h"

namespace qv::security {
class Egress;
}
namespace qv::speech {
class VoiceRouter;
}

namespace qv::cmd {

// What the speech plan of the assembly found.
struct availability {
  bool localASR = false;                             // the on-device recognition model is installed
  bool localTTS = false;                             // the on-device voice model is installed
  bool asrReady = false;                             // the configured cloud recogniser can be used
  bool ttsReady = false;                             // the configured cloud voice can be used
  i18n::Phrase asrName, ttsName;                     // names of the configured providers
  std::vector<i18n::Phrase> asrMissing, ttsMissing;  // names of the missing credential fields
  bool asrNeedsSignIn = false;  // the provider is "quenlith" and nobody is signed in
  bool ttsNeedsSignIn = false;
  bool asrStandIn = false;  // the maker's service stands in for a missing on-device model
  bool ttsStandIn = false;
};

struct voicePlan {
  bool useLocalASR = false;  // recognise on this machine
  bool useLocalTTS = false;  // speak with the on-device voice
  bool cloudASR = false;     // the cloud recogniser is usable
  bool cloudTTS = false;     // the cloud voice is usable
  std::vector<i18n::Phrase> notices;
  bool recognitionReady = false;
  bool readAloudReady = false;
};

// The account as the maker's own speech service sees it.
struct accountSession {
  std::function<std::string()> token;  // the session token; empty when signed out
  std::function<void()> expire;        // the service refused the session
};

// Where the cloud clients connect. Empty in the program; tests point vendors (by vendor id) at
// loopback servers that play the service.
struct speechEndpoints {
  std::map<std::string, std::string> base;  // vendor id -> base endpoint (also its voices')
};

// The vocabulary, handed to recognisers that take hot words.
using vocabularyFunc = std::function<std::vector<std::string>()>;
using redactFunc = std::function<std::string(std::string_view)>;

// Whether a provider id means the on-device engine: empty or "local".
bool onDeviceChosen(std::string_view provider);

voicePlan voicePlanFor(const settings::Config& cfg, const availability& a);

// The region's base endpoint of a vendor ("" for an unknown vendor or one without regions).
std::string speechEndpoint(std::string_view vendor, const settings::Config& cfg,
                           const speechEndpoints& at = {});
// The region's voice endpoint, else its base endpoint.
std::string voiceEndpoint(std::string_view vendor, const settings::Config& cfg,
                          const speechEndpoints& at = {});

// The vendors of the configured providers ("" for an unknown provider or "local").
std::string asrVendor(const settings::Config& cfg);
std::string ttsVendor(const settings::Config& cfg);
// The credential field keys of `vendor`, in catalog order, whose stored speech key is empty.
std::vector<std::string> missingFields(std::string_view vendor,
                                       const settings::CredentialSnapshot& keys);

Result<std::shared_ptr<core::CloudASR>> newCloudASR(const settings::Config& cfg,
                                                    const settings::CredentialSnapshot& keys,
                                                    const accountSession& session,
                                                    vocabularyFunc words,
                                                    const speechEndpoints& at = {});

Result<std::shared_ptr<speech::Synthesizer>> newCloudVoiceClient(
    const settings::Config& cfg, const std::string& voice, const settings::CredentialSnapshot& keys,
    const accountSession& session, redactFunc redact, std::shared_ptr<core::UsageRecorder> usage,
    const speechEndpoints& at = {});

// The voice router of the configured provider (clients built on first use).
Result<std::shared_ptr<speech::VoiceRouter>> newCloudTTS(const settings::Config& cfg,
                                                         const settings::CredentialSnapshot& keys,
                                                         const accountSession& session,
                                                         redactFunc redact,
                                                         std::shared_ptr<core::UsageRecorder> usage,
                                                         const speechEndpoints& at = {});

struct cloudVoiceResult {
  std::shared_ptr<speech::Synthesizer> voice;   // what to speak with (may be null)
  std::shared_ptr<speech::VoiceRouter> router;  // null unless the cloud voice is used
  i18n::Phrase notice;
};

// The voice of a cloud voice provider with `local` (may be null) as its fall-back.
cloudVoiceResult cloudVoice(const settings::Config& cfg, const settings::CredentialSnapshot& keys,
                            const accountSession& session,
                            std::shared_ptr<speech::Synthesizer> local,
                            std::shared_ptr<security::Egress> egress, const i18n::Current& messages,
                            std::shared_ptr<core::UsageRecorder> usage,
                            const speechEndpoints& at = {});

// The name of a speech provider and of a credential field, in whatever language they are said.
i18n::Phrase speechProviderPhrase(std::string_view id);
i18n::Phrase speechFieldPhrase(std::string_view field);
// The provider's name in the language of `m`.
std::string speechProviderName(const i18n::Messages& m, std::string_view id);

}  // namespace qv::cmd
