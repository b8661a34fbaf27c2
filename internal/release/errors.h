#pragma once
// The fixed failures of updating. Callers compare with Is(), also through wrapping.

#include "internal/base/error.h"

namespace qv::release {

inline constinit const Sentinel ErrManifest{"update manifest is not usable"};
inline constinit const Sentinel ErrNoArtifact{"this release has no artifact for this platform"};
inline constinit const Sentinel ErrStage{"the downloaded update could not be prepared"};
inline constinit const Sentinel ErrBundle{"the downloaded update does not match its manifest"};
inline constinit const Sentinel ErrSignature{"update manifest is not signed by this application"};

}  // namespace qv::release
