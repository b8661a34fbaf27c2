/*
 * Chooses which speech engines a runtime uses and builds them. `speechPlanFor` combines installed
 * model packs, sign-in state and keychain credentials into availability flags. When the user is
 * signed in and local models are usable, it swaps an on-device choice whose pack is missing for
 * the "quenlith" provider, then derives the voice plan from the adjusted configuration.
 * `buildSpeech` follows that plan: an optional local synthesizer that a cloud voice may wrap or
 * replace, then a decoder, then a speech session on a borrowed audio device. Once the decoder
 * stage starts, a failure closes the decoder and voice made so far. `speechConfig` is the engine
 * configuration that both the decoder and synthesizer paths share.
 */
#include "cmd/quenlith-voice/speech/speech_assembly.h"

#include <utility>

#include "internal/appdata/paths.h"
#include "internal/audio/device.h"
#include "internal/core/meter.h"
#include "internal/security/egress.h"
#include "internal/speech/catalog/catalog.h"
#include "internal/speech/cloud/cloud_decoder.h"
#include "internal/speech/cloud/voice_router.h"
#include "internal/speech/local/decoder.h"
#include "internal/speech/local/local_voice.h"
#include "internal/speech/local/meter_decoder.h"

namespace qv::cmd {
namespace {

namespace catalog = speech::catalog;

// An id absent from the map counts as not installed, just like any state other than installed.
bool installed(const std::map<std::string, modelpack::State>& packs, const std::string& id) {
  auto it = packs.find(id);
  return it != packs.end() && it->second == modelpack::StateInstalled;
}

// An unknown vendor is treated as not account-keyed.
bool accountKeyed(const std::string& vendor) {
  std::optional<catalog::Vendor> v = catalog::LookupVendor(vendor);
  return v && v->AccountKey;
}

// Whether the configured cloud provider can be used. An empty provider means the on-device
// engine, like "local", and is never cloud-ready.
bool speechReady(const std::string& provider, const std::string& vendor, bool signedIn,
                 const settings::CredentialLoad& credentials) {
  if (onDeviceChosen(provider)) return false;
  // Account-keyed vendors depend only on sign-in, so stored keys are not checked for them.
  if (accountKeyed(vendor)) return signedIn;
  // Other vendors need a trusted keychain load and no missing credential field.
  return credentials.Trusted && missingFields(vendor, credentials.Snapshot).empty();
}

std::vector<i18n::Phrase> fieldNames(const std::vector<std::string>& keys) {
  std::vector<i18n::Phrase> out;
  out.reserve(keys.size());
  for (const std::string& k : keys) out.push_back(speechFieldPhrase(k));
  return out;
}

// With no meter, the decoder is returned unwrapped.
std::shared_ptr<speech::Decoder> metered(std::shared_ptr<speech::Decoder> d, core::Meter* m) {
  if (m == nullptr) return d;
  return std::make_shared<speech::meterDecoder>(std::move(d), m);
}

}  // namespace

speechPlanInputs speechPlanFor(const settings::Config& cfg,
                               const std::map<std::string, modelpack::State>& packs,
                               bool localUsable, bool signedIn,
                               const settings::CredentialLoad& credentials) {
  speechPlanInputs out;
  out.cfg = cfg;
  availability& a = out.avail;
  a.localASR = localUsable && installed(packs, "asr");
  a.localTTS = localUsable && installed(packs, "tts");
  // Substitution needs both conditions. For example, with ASRProvider "local", the "asr" pack not
  // installed, local usable and signed in, ASRProvider becomes "quenlith" and `stand.asr` is set.
  if (localUsable && signedIn) {
    if (onDeviceChosen(cfg.ASRProvider) && !a.localASR) {
      out.cfg.ASRProvider = "quenlith";
      out.stand.asr = true;
    }
    if (onDeviceChosen(cfg.TTSProvider) && !a.localTTS) {
      out.cfg.TTSProvider = "quenlith";
      out.stand.tts = true;
    }
  }
  // Vendors and readiness come from `out.cfg`, so any substitution above counts. A substituted
  // provider is then judged as a cloud one.
  const std::string av = asrVendor(out.cfg);
  const std::string tv = ttsVendor(out.cfg);
  a.asrReady = speechReady(out.cfg.ASRProvider, av, signedIn, credentials);
  a.ttsReady = speechReady(out.cfg.TTSProvider, tv, signedIn, credentials);
  a.asrName = speechProviderPhrase(out.cfg.ASRProvider);
  a.ttsName = speechProviderPhrase(out.cfg.TTSProvider);
  a.asrMissing = fieldNames(missingFields(av, credentials.Snapshot));
  a.ttsMissing = fieldNames(missingFields(tv, credentials.Snapshot));
  a.asrNeedsSignIn = out.cfg.ASRProvider == "quenlith" && !signedIn;
  a.ttsNeedsSignIn = out.cfg.TTSProvider == "quenlith" && !signedIn;
  a.asrStandIn = out.stand.asr;
  a.ttsStandIn = out.stand.tts;
  out.plan = voicePlanFor(out.cfg, a);
  return out;
}

// Fixed CPU execution with 4 synthesis threads and 1 recognition thread.
speech::Config speechConfig(const std::string& root, const std::string& manifest,
                            const i18n::Current& messages, const std::set<std::string>& verified) {
  speech::Config c;
  c.Provider = "cpu";
  c.TTSThreads = 4;
  c.ASRThreads = 1;
  c.ModelRoot = root;
  c.ManifestPath = manifest;
  c.Messages = messages;
  c.Verified = verified;
  return c;
}

// A null keeper is ignored. Turning the feature off passes an empty directory. If the
// conversation-audio directory cannot be resolved, the keeper is left as it was.
void setLostAudioOf(speech::LostAudioKeeper* keeper, bool on) {
  if (keeper == nullptr) return;
  if (!on) {
    keeper->SetLostAudioDir("");
    return;
  }
  Result<std::string> dir = appdata::ConversationAudio();
  if (!dir) return;
  keeper->SetLostAudioDir(*dir);
}

Result<std::shared_ptr<speech::Decoder>> buildDecoder(const speechInputs& in,
                                                      const settings::Config& cfg, bool useCloud,
                                                      const settings::CredentialSnapshot& keys) {
  auto local = speech::NewDecoder(speechConfig(in.root, in.manifest, in.messages, in.verified));
  if (!local) return local.error();
  // Metering wraps the local decoder before any cloud decoder wraps it, so it measures the local
  // stage.
  std::shared_ptr<speech::Decoder> decoder = metered(std::move(*local), in.meter);
  if (!useCloud) return decoder;
  Result<std::shared_ptr<core::CloudASR>> cloud =
      newCloudASR(cfg, keys, in.session, in.words, in.endpoints);
  // Closes the already-built local decoder before returning, so a cloud failure leaves nothing
  // open.
  if (!cloud) {
    (void)decoder->Close();
    return cloud.error();
  }
  std::shared_ptr<speech::Decoder> combined =
      speech::NewCloudDecoder(std::move(decoder), *cloud, &in.messages, in.usage.get(), true);
  setLostAudio(combined.get(), true);
  return combined;
}

std::pair<speechParts, Error> buildSpeech(const speechInputs& in, const settings::Config& cfg,
                                          const voicePlan& plan,
                                          const settings::CredentialSnapshot& keys,
                                          std::shared_ptr<security::Egress> egress) {
  speechParts out;
  using M = const i18n::Messages&;
  // Without a device nothing is built. The caller gets a notice and an error.
  if (in.device == nullptr) {
    out.notices.emplace_back([](M m) { return m.Notice.AudioDeviceFailed; });
    return {std::move(out), qv::New(errAudioDeviceUnavailableText)};
  }
  const speech::Config engine = speechConfig(in.root, in.manifest, in.messages, in.verified);
  std::shared_ptr<speech::Synthesizer> voice;
  if (plan.readAloudReady && plan.useLocalTTS) {
    Result<std::unique_ptr<speech::Synthesizer>> local = speech::NewLocalSynth(engine);
    // A local failure only adds a notice, so the cloud step below can still supply a voice.
    if (local) {
      voice = std::move(*local);
    } else {
      out.notices.emplace_back([](M m) { return m.Notice.LocalModelFailed; });
    }
  }
  // The cloud step receives the current local voice, which may be null, and its result replaces
  // `voice`. It is skipped whenever the provider is "local".
  if (cfg.TTSProvider != "local" && plan.readAloudReady && plan.cloudTTS) {
    cloudVoiceResult cv =
        cloudVoice(cfg, keys, in.session, voice, egress, in.messages, in.usage, in.endpoints);
    voice = cv.voice;
    out.router = cv.router;
    if (!cv.notice.Empty()) out.notices.push_back(cv.notice);
  }
  // From here on a failure closes what was made.
  auto fail = [&](std::shared_ptr<speech::Decoder> decoder, Error err) {
    if (decoder) (void)decoder->Close();
    if (voice) (void)voice->Close();
    out.router = nullptr;
    out.voice = nullptr;
    return std::pair<speechParts, Error>{std::move(out), std::move(err)};
  };
  std::shared_ptr<speech::Decoder> decoder;
  if (plan.useLocalASR) {
    Result<std::shared_ptr<speech::Decoder>> d = buildDecoder(in, cfg, plan.cloudASR, keys);
    if (!d) return fail(nullptr, d.error());
    decoder = std::move(*d);
  } else {
    // Without local recognition, a voice-activity-only local decoder feeds the cloud recognizer.
    // If the cloud recognizer cannot be made, that decoder is closed through `fail`.
    auto vad = speech::NewVADOnlyDecoder(engine);
    if (!vad) return fail(nullptr, vad.error());
    std::shared_ptr<speech::Decoder> local(std::move(*vad));
    Result<std::shared_ptr<core::CloudASR>> cloud =
        newCloudASR(cfg, keys, in.session, in.words, in.endpoints);
    if (!cloud) return fail(local, cloud.error());
    decoder = speech::NewCloudDecoder(metered(std::move(local), in.meter), *cloud, &in.messages,
                                      in.usage.get(), false);
    setLostAudio(decoder.get(), true);
  }
  Result<std::unique_ptr<speech::Speech>> session =
      speech::NewWithBorrowedDevice(*in.device, decoder, voice, &in.messages);
  // A session failure closes both the decoder and the voice, adding a notice to those gathered
  // earlier.
  if (!session) {
    out.notices.emplace_back([](M m) { return m.Notice.SpeechEngineFailed; });
    return fail(decoder, session.error());
  }
  // On success, any notices from a failed local synthesizer or from the cloud voice stay in `out`.
  out.session = std::move(*session);
  out.voice = voice;
  return {std::move(out), nullptr};
}

}  // namespace qv::cmd
