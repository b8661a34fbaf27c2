// Start-up's audio device.

#include "cmd/quenlith-voice/startup/startup_audio.h"

#include <utility>

namespace qv::cmd {

// With no backend, audio::NewDevice supplies the device; a given backend, such as a test fake, is
// wrapped with the echo processor factory and `clock`.
std::unique_ptr<audio::duplexDevice> startupAudioDevice(
    std::unique_ptr<audio::streamBackend> backend, Clock& clock) {
  if (!backend) return audio::NewDevice();
  return audio::newDuplexDevice(std::move(backend), audio::echo::NewProcessor, clock);
}

Result<std::unique_ptr<speech::Notifications>> startupCues(audio::duplexDevice& device, bool muted,
                                                           const CueServiceFactory& make) {
  Result<std::unique_ptr<speech::Notifications>> cues = make(&device);
  // The device's own close error is dropped, and the factory's error is what start-up reports.
  if (!cues) {
    (void)device.Close();
    return cues.error();
  }
  // Muting is applied only after a successful build, before the service is handed back.
  if (muted) (*cues)->SetMuted(true);
  return cues;
}

Error closeAudio(Error result, speech::Notifications* cues, audio::Device* device) {
  const Error cuesErr = cues ? cues->Close(Background()) : nullptr;
  const Error deviceErr = device ? device->Close() : nullptr;
  if (!cuesErr && !deviceErr) return result;
  return Join({result, New("audio resource shutdown could not be confirmed")});
}

}  // namespace qv::cmd
