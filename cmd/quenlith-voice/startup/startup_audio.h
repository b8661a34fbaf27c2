#pragma once
// Start-up's audio device: the one duplex device of the program, built over the PortAudio
// backend with the echo canceller and not started (the first session or cue starts it).
// Called once from the start-up thread; the device itself is safe from any thread.

#include <functional>
#include <memory>

#include "internal/audio/device.h"
#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/speech/notifications.h"

namespace qv::cmd {

// The program's device. `backend` replaces the PortAudio backend (tests); `clock` times its
// start retries and stall checks.
std::unique_ptr<audio::duplexDevice> startupAudioDevice(
    std::unique_ptr<audio::streamBackend> backend = nullptr, Clock& clock = RealClock());

// Builds the cue service.
using CueServiceFactory =
    std::function<Result<std::unique_ptr<speech::Notifications>>(audio::OutputCuePlayer*)>;

// The cue service over `device`'s output-cue player, muted when `muted` (the "cue_muted"
// setting). When it cannot be built the device is closed and the error returned: start-up ends.
Result<std::unique_ptr<speech::Notifications>> startupCues(
    audio::duplexDevice& device, bool muted,
    const CueServiceFactory& make = speech::NewNotifications);

// The shutdown's audio step: the cue service closes, then the device. When either fails, the
// text "audio resource shutdown could not be confirmed" is joined to `result`; the causes are not
// reported.
Error closeAudio(Error result, speech::Notifications* cues, audio::Device* device);

}  // namespace qv::cmd
