#pragma once
// Failures of the data-folder paths: the home folder is missing or unusable.

#include "internal/base/error.h"

namespace qv::appdata {

inline constinit const Sentinel ErrNoHome{"appdata: no home directory"};
inline constinit const Sentinel ErrHomeNotAbsolute{"appdata: the home directory is not absolute"};

}  // namespace qv::appdata
