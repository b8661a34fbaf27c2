// Start-up's audio device.

#include "cmd/quenlith-voice/startup_audio.h"

#include <utility>

namespace qv::cmd {

std::unique_ptr<audio::duplexDevice> startupAudioDevice(
    std::unique_ptr<audio::streamBackend> backend, Clock& clock) {
  // Without a backend the default from audio::NewDevice is returned; a given backend is wrapped
  // with the echo processor.
  if (!backend) return audio::NewDevice();
  return audio::newDuplexDevice(std::move(backend), audio::echo::NewProcessor, clock);
}

}  // namespace qv::cmd
