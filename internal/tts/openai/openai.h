#pragma once
// The openai voice: the whole text in one HTTP request to base + "/audio/speech", answered
// with raw 24 kHz PCM handed on while it arrives (see raw_voice.h for the limits and threads).

#include <memory>

#include "internal/base/result.h"
#include "internal/tts/common/raw_voice.h"

namespace qv::tts::openai {

using Config = ServiceConfig;
using Error = ServiceError;
using Client = RawVoiceClient;
using Synth = StreamSynth<Client>;

// Fails with "openai tts: api key is required", then "openai tts: a voice is required".
Result<std::unique_ptr<Client>> New(Config cfg);
std::unique_ptr<Synth> NewSynth(std::shared_ptr<Client> client);

}  // namespace qv::tts::openai
