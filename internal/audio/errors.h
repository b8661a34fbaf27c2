#pragma once
// Failures of the duplex device, compared by identity with Is. A stream run that fails reports
// one of these inside its failure frame; CaptureFailureReason turns it into a reason word.

#include "internal/base/error.h"

namespace qv::audio {

inline constinit const Sentinel ErrCaptureRead{"audio: capture read failed"};
inline constinit const Sentinel ErrCaptureStalled{"audio: capture stalled"};
inline constinit const Sentinel ErrCaptureRebuild{"audio: capture stream has to be rebuilt"};
inline constinit const Sentinel ErrPlaybackStalled{"audio: playback consumption stalled"};
inline constinit const Sentinel ErrStreamClock{"audio: stream time"};
inline constinit const Sentinel ErrRouteCheck{"audio: route check failed"};
inline constinit const Sentinel ErrDeadline{"audio: timeline deadline"};
inline constinit const Sentinel ErrMetadataLost{
    "audio: playback boundary metadata lost; capture stopped"};
inline constinit const Sentinel ErrPipeline{"audio: pipeline accept"};
inline constinit const Sentinel ErrRouteChanged{"audio: default device changed"};
inline constinit const Sentinel ErrOutputCueBusy{"audio: capture or output is busy"};

}  // namespace qv::audio
