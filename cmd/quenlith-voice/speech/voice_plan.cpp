/*
 * Turns the speech configuration and what is available into a voice plan: which recogniser and
 * voice are usable, plus user notices. It also builds cloud recognisers and synthesizers. Each
 * builder maps the provider id to its catalog vendor, checks that vendor's credential fields, and
 * only then picks a client by provider id. Endpoints come from test overrides keyed by vendor, or
 * else from the catalog for the configured region. cloudVoice wraps the cloud voice router in
 * failover to the local voice. The phrase helpers give display names for providers and credential
 * fields.
 */
#include "cmd/quenlith-voice/speech/voice_plan.h"

#include <utility>

#include "internal/asr/dashscope/dashscope.h"
#include "internal/asr/deepgram/deepgram.h"
#include "internal/asr/doubao/doubao.h"
#include "internal/asr/openai/openai.h"
#include "internal/asr/quenlith/quenlith.h"
#include "internal/asr/xfyun/xfyun.h"
#include "internal/base/gofmt.h"
#include "internal/security/egress.h"
#include "internal/speech/catalog/catalog.h"
#include "internal/speech/cloud/failover.h"
#include "internal/speech/cloud/voice_router.h"
#include "internal/speech/local/config.h"
#include "internal/tts/doubao/doubao.h"
#include "internal/tts/elevenlabs/elevenlabs.h"
#include "internal/tts/minimax/minimax.h"
#include "internal/tts/openai/openai.h"
#include "internal/tts/quenlith/quenlith.h"
#include "internal/tts/qwen/qwen.h"

namespace qv::cmd {
namespace {

namespace catalog = speech::catalog;

// An empty list gives an empty phrase, so a notice can still be formatted without a missing field.
i18n::Phrase firstOr(const std::vector<i18n::Phrase>& list) {
  return list.empty() ? i18n::Phrase() : list.front();
}

i18n::Phrase notice(i18n::Pick pick, std::vector<i18n::Phrase> args = {}) {
  return i18n::Phrase(pick, std::move(args));
}

// {"app_id", "api_key"} joined with ", " gives "app_id, api_key".
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// The credential check every constructor makes before it looks at the provider id.
Error credentialCheck(const std::string& vendor, const settings::CredentialSnapshot& keys) {
  // A vendor the catalog does not know has no fields and passes, so the choice of provider id
  // decides what happens next.
  std::vector<std::string> missing = missingFields(vendor, keys);
  if (missing.empty()) return nullptr;
  return Errorf("speech: %s is missing %s", vendor, joined(missing, ", "));
}

// Empty when no region is configured for the vendor.
std::string regionOf(const settings::Config& cfg, std::string_view vendor) {
  auto it = cfg.SpeechRegions.find(std::string(vendor));
  return it == cfg.SpeechRegions.end() ? std::string() : it->second;
}

template <class T>
Result<std::shared_ptr<core::CloudASR>> asCloud(Result<std::unique_ptr<T>> r) {
  if (!r) return r.error();
  return std::shared_ptr<core::CloudASR>(std::move(*r));
}

template <class Synth, class T, class MakeSynth>
Result<std::shared_ptr<speech::Synthesizer>> asVoice(Result<std::unique_ptr<T>> r, MakeSynth make) {
  if (!r) return r.error();
  std::shared_ptr<T> client(std::move(*r));
  return std::shared_ptr<speech::Synthesizer>(make(std::move(client)));
}

}  // namespace

// An empty provider counts as on-device, the same as "local".
bool onDeviceChosen(std::string_view provider) { return provider.empty() || provider == "local"; }

voicePlan voicePlanFor(const settings::Config& cfg, const availability& a) {
  voicePlan p;
  const bool asrOnDevice = onDeviceChosen(cfg.ASRProvider);
  const bool ttsOnDevice = onDeviceChosen(cfg.TTSProvider);
  // Cloud readiness counts towards recognition even when on-device is chosen, so a plan can be
  // ready without the local model.
  p.useLocalASR = asrOnDevice && a.localASR;
  p.useLocalTTS = ttsOnDevice && a.localTTS;
  p.cloudASR = a.asrReady;
  p.cloudTTS = a.ttsReady;
  p.recognitionReady = p.useLocalASR || a.asrReady;
  p.readAloudReady = (p.useLocalTTS || a.ttsReady) && !cfg.ReadAloudOff;

  using M = const i18n::Messages&;
  if (a.asrStandIn) {
    p.notices.push_back(notice([](M m) { return m.Notice.PlanASRStandIn; }));
  } else if (a.asrNeedsSignIn && !a.asrReady) {
    p.notices.push_back(notice([](M m) { return m.Notice.PlanASRSignInNone; }));
  } else if (!asrOnDevice && !a.asrReady) {
    p.notices.push_back(notice([](M m) { return m.Notice.PlanASRCloudKeyMissing; },
                               {a.asrName, firstOr(a.asrMissing)}));
  } else if (asrOnDevice && !a.localASR) {
    p.notices.push_back(notice([](M m) { return m.Notice.PlanASRUnavailable; }));
  }
  // With read-aloud off, no voice notices are added.
  if (cfg.ReadAloudOff) return p;

  if (a.ttsStandIn) {
    p.notices.push_back(notice([](M m) { return m.Notice.PlanTTSStandIn; }));
  } else if (a.ttsNeedsSignIn && !a.ttsReady) {
    p.notices.push_back(notice([](M m) { return m.Notice.PlanTTSSignInNone; }));
  } else if (ttsOnDevice && !a.localTTS) {
    p.notices.push_back(notice([](M m) { return m.Notice.PlanTTSLocalMissing; }));
  } else if (!ttsOnDevice && !a.ttsReady) {
    p.notices.push_back(notice([](M m) { return m.Notice.PlanTTSCloudKeyMissing; },
                               {a.ttsName, firstOr(a.ttsMissing)}));
  }
  // Example: "local" recognition with no local model and no cloud, but a ready voice. The plan
  // gets PlanASRUnavailable and then this notice.
  if (!p.recognitionReady && p.readAloudReady) {
    p.notices.push_back(notice([](M m) { return m.Notice.PlanReadAloudUnavailable; }));
  }
  return p;
}

std::string speechEndpoint(std::string_view vendor, const settings::Config& cfg,
                           const speechEndpoints& at) {
  // A test override for the vendor wins; otherwise the catalog gives the URL for the configured
  // region, and an unknown vendor gives "".
  if (auto it = at.base.find(std::string(vendor)); it != at.base.end()) return it->second;
  std::optional<catalog::Vendor> v = catalog::LookupVendor(vendor);
  if (!v) return {};
  return v->BaseURL(regionOf(cfg, vendor));
}

std::string voiceEndpoint(std::string_view vendor, const settings::Config& cfg,
                          const speechEndpoints& at) {
  // Same lookup, but uses the catalog's voice URL; in this file only the qwen voice uses it.
  if (auto it = at.base.find(std::string(vendor)); it != at.base.end()) return it->second;
  std::optional<catalog::Vendor> v = catalog::LookupVendor(vendor);
  if (!v) return {};
  return v->VoiceBaseURL(regionOf(cfg, vendor));
}

std::string asrVendor(const settings::Config& cfg) {
  // An unknown provider id gives an empty vendor, which has no credential fields.
  std::optional<catalog::ASRProvider> p = catalog::LookupASR(cfg.ASRProvider);
  return p ? p->Vendor : std::string();
}

std::string ttsVendor(const settings::Config& cfg) {
  std::optional<catalog::TTSProvider> p = catalog::LookupTTS(cfg.TTSProvider);
  return p ? p->Vendor : std::string();
}

std::vector<std::string> missingFields(std::string_view vendor,
                                       const settings::CredentialSnapshot& keys) {
  std::vector<std::string> missing;
  std::optional<catalog::Vendor> v = catalog::LookupVendor(vendor);
  if (!v) return missing;
  for (const catalog::CredentialField& f : v->Fields) {
    // A stored but empty value counts as missing. Fields are listed in catalog order.
    if (keys.SpeechKey(vendor, f.Key).empty()) missing.push_back(f.Key);
  }
  return missing;
}

Result<std::shared_ptr<core::CloudASR>> newCloudASR(const settings::Config& cfg,
                                                    const settings::CredentialSnapshot& keys,
                                                    const accountSession& session,
                                                    vocabularyFunc words,
                                                    const speechEndpoints& at) {
  const std::string vendor = asrVendor(cfg);
  // The check comes before the provider switch, so missing fields are reported even for an id that
  // has no recogniser below.
  if (Error err = credentialCheck(vendor, keys)) return err;
  const std::string& id = cfg.ASRProvider;
  if (id == "xfyun") {
    asr::xfyun::Config c;
    c.AppID = keys.SpeechKey(vendor, "app_id");
    c.APIKey = keys.SpeechKey(vendor, "api_key");
    c.APISecret = keys.SpeechKey(vendor, "api_secret");
    c.Endpoint = speechEndpoint(vendor, cfg, at);
    c.Language = cfg.ASRLanguage;
    return asCloud(asr::xfyun::New(std::move(c)));
  }
  if (id == "doubao") {
    asr::doubao::Config c;
    c.APIKey = keys.SpeechKey(vendor, "api_key");
    c.Hotwords = std::move(words);
    c.Endpoint = speechEndpoint(vendor, cfg, at);  // the service's own unless a test says
    return asCloud(asr::doubao::NewRecognizer(std::move(c)));
  }
  if (id == "openai") {
    asr::openai::Config c;
    c.APIKey = keys.SpeechKey(vendor, "api_key");
    c.Endpoint = speechEndpoint(vendor, cfg, at);
    c.Language = cfg.ASRLanguage;
    return asCloud(asr::openai::New(std::move(c)));
  }
  if (id == "deepgram") {
    asr::deepgram::Config c;
    c.APIKey = keys.SpeechKey(vendor, "api_key");
    c.Endpoint = speechEndpoint(vendor, cfg, at);
    c.Language = cfg.ASRLanguage;
    return asCloud(asr::deepgram::New(std::move(c)));
  }
  // Uses the account session's token rather than stored keys, and expires the session when the
  // service refuses it.
  if (id == "quenlith") {
    asr::quenlith::Config c;
    c.BaseURL = speechEndpoint(vendor, cfg, at);  // empty: the service's default
    c.Token = session.token;
    c.Language = cfg.ASRLanguage;
    c.OnUnauthorized = session.expire;
    return asCloud(asr::quenlith::New(std::move(c)));
  }
  if (id == "dashscope") {
    asr::dashscope::Config c;
    c.APIKey = keys.SpeechKey(vendor, "api_key");
    c.Endpoint = speechEndpoint(vendor, cfg, at);
    c.Language = cfg.ASRLanguage;
    return asCloud(asr::dashscope::New(std::move(c)));
  }
  return Errorf("speech: no cloud recogniser for %q", id);
}

Result<std::shared_ptr<speech::Synthesizer>> newCloudVoiceClient(
    const settings::Config& cfg, const std::string& voice, const settings::CredentialSnapshot& keys,
    const accountSession& session, redactFunc redact, std::shared_ptr<core::UsageRecorder> usage,
    const speechEndpoints& at) {
  const std::string vendor = ttsVendor(cfg);
  if (Error err = credentialCheck(vendor, keys)) return err;
  const std::string& id = cfg.TTSProvider;
  // Read once for every branch; quenlith ignores it and uses the session token.
  const std::string key = keys.SpeechKey(vendor, "api_key");
  if (id == "qwen") {
    tts::qwen::Config c;
    c.APIKey = key;
    c.Voice = voice;
    // Only qwen takes the catalog's voice URL rather than the speech URL.
    c.Endpoint = voiceEndpoint(vendor, cfg, at);
    c.Redact = std::move(redact);
    c.Usage = std::move(usage);
    return asVoice<tts::qwen::Synth>(tts::qwen::New(std::move(c)), tts::qwen::NewSynth);
  }
  if (id == "doubao") {
    tts::doubao::Config c;
    c.APIKey = key;
    c.Voice = voice;
    c.Endpoint = speechEndpoint(vendor, cfg, at);  // the service's own unless a test says
    c.Redact = std::move(redact);
    c.Usage = std::move(usage);
    return asVoice<tts::doubao::Synth>(tts::doubao::New(std::move(c)), tts::doubao::NewSynth);
  }
  // Both services take the same config type and differ only in the client built from it.
  if (id == "openai" || id == "elevenlabs") {
    tts::ServiceConfig c;
    c.APIKey = key;
    c.Voice = voice;
    c.Endpoint = speechEndpoint(vendor, cfg, at);
    c.Redact = std::move(redact);
    c.Usage = std::move(usage);
    if (id == "openai") {
      return asVoice<tts::openai::Synth>(tts::openai::New(std::move(c)), tts::openai::NewSynth);
    }
    return asVoice<tts::elevenlabs::Synth>(tts::elevenlabs::New(std::move(c)),
                                           tts::elevenlabs::NewSynth);
  }
  if (id == "minimax") {
    tts::minimax::Config c;
    c.APIKey = key;
    c.GroupID = keys.SpeechKey(vendor, "group_id");
    c.Voice = voice;
    c.Endpoint = speechEndpoint(vendor, cfg, at);
    c.Redact = std::move(redact);
    c.Usage = std::move(usage);
    return asVoice<tts::minimax::Synth>(tts::minimax::New(std::move(c)), tts::minimax::NewSynth);
  }
  if (id == "quenlith") {
    tts::quenlith::Config c;
    c.BaseURL = speechEndpoint(vendor, cfg, at);  // empty: the service's default
    c.Token = session.token;
    c.Voice = voice;
    c.Redact = std::move(redact);
    c.Usage = std::move(usage);
    c.OnUnauthorized = session.expire;
    return asVoice<tts::quenlith::Synth>(tts::quenlith::New(std::move(c)), tts::quenlith::NewSynth);
  }
  return Errorf("speech: no cloud voice for %q", id);
}

Result<std::shared_ptr<speech::VoiceRouter>> newCloudTTS(const settings::Config& cfg,
                                                         const settings::CredentialSnapshot& keys,
                                                         const accountSession& session,
                                                         redactFunc redact,
                                                         std::shared_ptr<core::UsageRecorder> usage,
                                                         const speechEndpoints& at) {
  // Fails up front on missing credentials, since the router below would otherwise make clients
  // only later, voice by voice.
  if (Error err = credentialCheck(ttsVendor(cfg), keys)) return err;
  const settings::VoiceChoice slots = cfg.VoiceSlots();
  // The zh and en voices are resolved from the configured slots through the catalog before the
  // router is built.
  const std::string zh = catalog::ResolveVoice(cfg.TTSProvider, "zh", slots.Zh);
  const std::string en = catalog::ResolveVoice(cfg.TTSProvider, "en", slots.En);
  // Captures copies so that every voice client the router makes later gets the same settings, keys
  // and session.
  speech::VoiceMaker make = [cfg, keys, session, redact, usage, at](const std::string& voice) {
    return newCloudVoiceClient(cfg, voice, keys, session, redact, usage, at);
  };
  return std::make_shared<speech::VoiceRouter>(std::move(make), zh, en);
}

cloudVoiceResult cloudVoice(const settings::Config& cfg, const settings::CredentialSnapshot& keys,
                            const accountSession& session,
                            std::shared_ptr<speech::Synthesizer> local,
                            std::shared_ptr<security::Egress> egress, const i18n::Current& messages,
                            std::shared_ptr<core::UsageRecorder> usage, const speechEndpoints& at) {
  cloudVoiceResult out;
  out.voice = local;
  // The local voice is kept whenever a cloud voice cannot be set up; only "local" skips the cloud
  // entirely.
  if (cfg.TTSProvider == "local") return out;
  using M = const i18n::Messages&;
  std::vector<std::string> missing = missingFields(ttsVendor(cfg), keys);
  if (!missing.empty()) {
    // Names only the first missing field.
    out.notice =
        notice([](M m) { return m.Notice.PlanTTSCloudKeyMissing; },
               {speechProviderPhrase(cfg.TTSProvider), speechFieldPhrase(missing.front())});
    return out;
  }
  redactFunc redact;
  // Without egress, the redact function stays empty.
  if (egress) {
    redact = [egress](std::string_view text) { return egress->Redact(text).text; };
  }
  Result<std::shared_ptr<speech::VoiceRouter>> router =
      newCloudTTS(cfg, keys, session, std::move(redact), std::move(usage), at);
  // A build failure keeps the local voice and reports the cloud voice as invalid.
  if (!router) {
    out.notice = notice([](M m) { return m.Notice.CloudVoiceInvalid; });
    return out;
  }
  // Speech goes to the cloud router with the local voice as fallback; the bare router is also
  // returned.
  out.voice = speech::NewFailover(*router, local, speech::speechCopy(messages));
  out.router = *router;
  return out;
}

i18n::Phrase speechProviderPhrase(std::string_view id) {
  using M = const i18n::Messages&;
  // Both ids share one localised label.
  if (id == "qwen" || id == "dashscope") {
    return i18n::Phrase([](M m) { return m.Settings.ProviderLabelQwen; });
  }
  if (id == "xfyun") return i18n::Phrase([](M m) { return m.Settings.ProviderLabelXfyun; });
  if (id == "doubao") return i18n::Phrase([](M m) { return m.Settings.VoiceDoubaoTwo; });
  if (id == "openai") return i18n::Phrase([](M m) { return m.Settings.ProviderLabelOpenAI; });
  if (id == "quenlith") {
    return i18n::Phrase([](M m) { return m.Settings.ProviderLabelQuenlithSpeech; });
  }
  // These names are shown as written in every language; any other unknown id is shown as the raw
  // id.
  if (id == "minimax") return i18n::Phrase::Words("MiniMax");
  if (id == "deepgram") return i18n::Phrase::Words("Deepgram");
  if (id == "elevenlabs") return i18n::Phrase::Words("ElevenLabs");
  return i18n::Phrase::Words(std::string(id));
}

i18n::Phrase speechFieldPhrase(std::string_view field) {
  using M = const i18n::Messages&;
  if (field == "api_key") return i18n::Phrase([](M m) { return m.Settings.SpeechFieldAPIKey; });
  if (field == "group_id") return i18n::Phrase([](M m) { return m.Settings.SpeechFieldGroupID; });
  if (field == "app_id") return i18n::Phrase([](M m) { return m.Settings.SpeechFieldAppID; });
  if (field == "api_secret") {
    return i18n::Phrase([](M m) { return m.Settings.SpeechFieldAPISecret; });
  }
  // An unknown field name is shown as the raw key.
  return i18n::Phrase::Words(std::string(field));
}

std::string speechProviderName(const i18n::Messages& m, std::string_view id) {
  return speechProviderPhrase(id).In(m);
}

}  // namespace qv::cmd
