/*
 * Describes the openai voice as a raw-PCM profile: provider and model names, service texts, a
 * default base URL, and a builder that turns the settings and text into one POST. New and NewSynth
 * hand this profile to the shared raw-voice client and stream synth.
 */
#include "internal/tts/openai/openai.h"

#include "internal/base/json.h"

namespace qv::tts::openai {
namespace {

constexpr ServiceTexts texts{"openai tts",        true, false, "unexpected reply",
                             core::WhyKeyRefused, true};

const RawVoiceProfile profile{
    "openai", "gpt-4o-mini-tts", &texts, "https://api.openai.com/v1",
    [](const ServiceConfig& cfg, const std::string& said) -> Result<net::Request> {
      // The ordered object keeps these keys in this order, so the body is exact. The tests show
      // `said` arrives already redacted, and the key and voice already trimmed.
      auto body = json::Marshal(json::OrderedValue{{"input", said},
                                                   {"model", "gpt-4o-mini-tts"},
                                                   {"response_format", "pcm"},
                                                   {"voice", cfg.Voice}});
      if (!body) return body.error();
      net::Request r;
      r.Method = "POST";
      r.URL = cfg.Endpoint + "/audio/speech";
      r.Headers = {{"Authorization", "Bearer " + cfg.APIKey}, {"Content-Type", "application/json"}};
      r.Body = std::move(*body);
      return r;
    }};

}  // namespace

Result<std::unique_ptr<Client>> New(Config cfg) { return NewRawVoice(&profile, std::move(cfg)); }

std::unique_ptr<Synth> NewSynth(std::shared_ptr<Client> client) {
  return std::make_unique<Synth>(std::move(client), "openai tts: emit is required");
}

}  // namespace qv::tts::openai
