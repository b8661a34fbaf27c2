#pragma once
// Start-up's audio device: the one duplex device of the program, built over the PortAudio
// backend with the echo canceller and not started (the first session or cue starts it).
// Called once from the start-up thread; the device itself is safe from any thread.

#include <memory>

#include "internal/audio/device.h"
#include "internal/base/clock.h"

namespace qv::cmd {

// The program's device. `backend` replaces the PortAudio backend (tests); `clock` times its
// start retries and stall checks.
std::unique_ptr<audio::duplexDevice> startupAudioDevice(
    std::unique_ptr<audio::streamBackend> backend = nullptr, Clock& clock = RealClock());

}  // namespace qv::cmd
