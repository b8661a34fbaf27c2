#pragma once
// Error values of the echo processors. Texts are shown to the user as the echo notice, so they
// are fixed; compare with Is().

#include "internal/base/error.h"

namespace qv::audio::echo {

inline constinit const Sentinel ErrProcessorClosed{"echo: processor is closed"};
inline constinit const Sentinel ErrFrameSize{
    "echo: render and capture must each be one 10 ms frame (160 samples)"};
inline constinit const Sentinel ErrCreate{"echo: WebRTC AEC3 could not be created"};
inline constinit const Sentinel ErrBuffers{"echo: AEC3 buffers could not be allocated"};
inline constinit const Sentinel ErrRender{"echo: render processing failed"};
inline constinit const Sentinel ErrCapture{"echo: capture processing failed"};

}  // namespace qv::audio::echo
