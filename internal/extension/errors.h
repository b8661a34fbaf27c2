#pragma once
// Failures of the extension registry that callers compare by identity.

#include "internal/base/error.h"

namespace qv::extension {

inline constinit const Sentinel ErrNeedsApproval{
    "extension: this extension has not been approved as it is now"};
inline constinit const Sentinel ErrUnavailable{"extension: not available"};
inline constinit const Sentinel ErrClosed{"extension: the registry is closed"};

}  // namespace qv::extension
