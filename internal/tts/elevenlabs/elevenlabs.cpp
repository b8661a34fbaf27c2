/*
 * Builds the elevenlabs voice on the shared raw-PCM voice. A profile supplies the service texts,
 * the default base URL and a function that turns the settings and the text to say into one POST
 * asking for the pcm_24000 output format. `New` hands that profile to `NewRawVoice`, and
 * `NewSynth` wraps a client together with its emit-required text.
 */
#include "internal/tts/elevenlabs/elevenlabs.h"

#include "internal/base/json.h"

namespace qv::tts::elevenlabs {
namespace {

// A 404 names the voice: it is not on the account.
constexpr ServiceTexts texts{"elevenlabs tts",    true, true, "unexpected reply",
                             core::WhyKeyRefused, true};

const RawVoiceProfile profile{
    "elevenlabs", "eleven_flash_v2_5", &texts, "https://api.elevenlabs.io",
    [](const ServiceConfig& cfg, const std::string& said) -> Result<net::Request> {
      auto body =
          json::Marshal(json::OrderedValue{{"model_id", "eleven_flash_v2_5"}, {"text", said}});
      if (!body) return body.error();
      net::Request r;
      r.Method = "POST";
      // The voice id is one path segment, whatever it holds.
      r.URL = cfg.Endpoint + "/v1/text-to-speech/" + EscapeComponent(cfg.Voice) +
              "?output_format=pcm_24000";
      r.Headers = {{"xi-api-key", cfg.APIKey}, {"Content-Type", "application/json"}};
      r.Body = std::move(*body);
      return r;
    }};

}  // namespace

Result<std::unique_ptr<Client>> New(Config cfg) { return NewRawVoice(&profile, std::move(cfg)); }

std::unique_ptr<Synth> NewSynth(std::shared_ptr<Client> client) {
  return std::make_unique<Synth>(std::move(client), "elevenlabs tts: emit is required");
}

}  // namespace qv::tts::elevenlabs
