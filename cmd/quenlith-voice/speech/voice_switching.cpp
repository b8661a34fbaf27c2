/*
 * Lets the agent describe and change the cloud voice. `voiceControl` pushes a resolved Chinese and
 * English voice pair into the running router and resets a synthesizer that supports it.
 * `voiceSwitcher::Switch` checks that a cloud voice exists, holds the lock, loads the
 * configuration, finds the voice in the provider's catalog, sets the slot that matches its
 * language and saves through `write`. `Describe` and `voiceSummary` produce English text for the
 * agent from the loaded configuration.
 */
#include "cmd/quenlith-voice/speech/voice_switching.h"

#include "cmd/quenlith-voice/speech/voice_plan.h"
#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/i18n/messages.h"
#include "internal/speech/catalog/catalog.h"
#include "internal/speech/cloud/voice_router.h"
#include "internal/speech/contract/session.h"

namespace qv::cmd {

void voiceControl::SetVoices(std::string zh, std::string en) {
  router->SetVoices(std::move(zh), std::move(en));
  // Only a synthesizer that implements `SynthesizerReset` is reset; any other keeps its state, and
  // only the router learns the new voices.
  if (auto* reset = dynamic_cast<speech::SynthesizerReset*>(synth.get())) reset->Reset();
}

Error voiceControl::apply(const settings::Config& cfg) {
  const settings::VoiceChoice slots = cfg.VoiceSlots();
  // Each language slot is resolved through the catalog, so an empty id becomes that provider's
  // default for the language; the function always returns no error.
  SetVoices(speech::catalog::ResolveVoice(cfg.TTSProvider, "zh", slots.Zh),
            speech::catalog::ResolveVoice(cfg.TTSProvider, "en", slots.En));
  return nullptr;
}

// A provider without catalog voices yields an empty string.
std::string voiceList(std::string_view provider) {
  std::string out;
  for (const speech::catalog::Voice& v : speech::catalog::Voices(provider)) {
    if (!out.empty()) out += ", ";
    out += Sprintf("%s=%s(%s)", v.ID, v.Name, v.Lang);
  }
  return out;
}

namespace {

// The catalog name of the provider's voice, or the id itself.
std::string voiceNameOrDefault(std::string_view provider, const std::string& id) {
  // An id the catalog does not know is shown as the id itself.
  std::optional<speech::catalog::Voice> v = speech::catalog::LookupVoice(provider, id);
  return v ? v->Name : id;
}

// Provider names here come from the Chinese message set, even inside the English summary text.
std::string providerLabel(std::string_view provider) {
  return speechProviderName(i18n::Zh(), provider);
}

}  // namespace

std::string voiceSummary(bool cloud, const settings::Config& cfg) {
  if (!cloud) {
    return "Speech runs on the local model, which has a single voice; it cannot be changed. Say "
           "so plainly when the user asks for a different voice.";
  }
  const std::string& provider = cfg.TTSProvider;
  settings::VoiceChoice pair;
  // A provider with no saved pair uses an empty pair, so both languages fall back to catalog
  // defaults.
  if (auto it = cfg.TTSVoices.find(provider); it != cfg.TTSVoices.end()) pair = it->second;
  const std::string zh = pair.Zh.empty() ? speech::catalog::DefaultVoice(provider, "zh") : pair.Zh;
  const std::string en = pair.En.empty() ? speech::catalog::DefaultVoice(provider, "en") : pair.En;
  return Sprintf(
      "Speech uses %s. The Chinese voice is %s and the English voice is %s. Voices you can "
      "switch to (use voice_set, and pick only from this list): %s.",
      providerLabel(provider), voiceNameOrDefault(provider, zh), voiceNameOrDefault(provider, en),
      voiceList(provider));
}

std::pair<std::string, Error> voiceSwitcher::Describe() {
  Result<settings::Config> cfg = load();
  if (!cfg) {
    return {"I cannot read the current configuration, so I cannot say which voice is in use.",
            cfg.error()};
  }
  // A voice counts as cloud exactly when a `voiceControl` was supplied; `Describe` takes no lock.
  return {voiceSummary(control != nullptr, *cfg), nullptr};
}

std::pair<std::string, Error> voiceSwitcher::Switch(std::string_view voice) {
  // The check for a missing control comes before the lock, so on-device speech is refused without
  // locking or loading anything.
  const std::string id(TrimSpace(voice));
  if (!control) {
    return {"Speech runs on this computer and has a single voice; it cannot be changed.",
            qv::New("voice: local speech has no voice to switch")};
  }
  std::lock_guard<std::mutex> lock(mu);
  Result<settings::Config> cfg = load();
  if (!cfg)
    return {"I cannot read the current configuration, so nothing was changed.", cfg.error()};
  const std::string provider = cfg->TTSProvider;
  std::optional<speech::catalog::Voice> found = speech::catalog::LookupVoice(provider, id);
  if (!found) {
    return {Sprintf("There is no voice %q for %s. Available: %s", id, providerLabel(provider),
                    voiceList(provider)),
            Errorf("voice: unknown voice %q", id)};
  }
  settings::VoiceChoice previous;
  if (auto it = cfg->TTSVoices.find(provider); it != cfg->TTSVoices.end()) previous = it->second;
  settings::VoiceChoice pair = previous;
  // An English voice replaces only the English slot and a Chinese voice only the Chinese slot; a
  // voice of any other language fills both.
  if (found->Lang == "en") {
    pair.En = found->ID;
  } else if (found->Lang == "zh") {
    pair.Zh = found->ID;
  } else {
    pair.Zh = found->ID;
    pair.En = found->ID;
  }
  settings::Config next = *cfg;  // its own copy of the voice table
  next.TTSVoices[provider] = pair;
  // Slots are compared before saving, with the old ids trimmed, and the configuration is written
  // even when nothing changed.
  const bool same = TrimSpace(previous.Zh) == pair.Zh && TrimSpace(previous.En) == pair.En;
  if (Error err = write(next)) return {"The voice change did not complete: " + err.Text(), err};
  if (same) return {Sprintf("It is already %s; nothing changed.", found->Name), nullptr};
  return {Sprintf("Switched to %s.", found->Name), nullptr};
}

}  // namespace qv::cmd
