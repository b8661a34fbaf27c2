#pragma once
// Well-known failures of downloads and the free-space check, compared by identity: the model
// packs and the update downloader hand these very values to their callers, whose pages choose
// their texts by them.

#include "internal/base/error.h"

namespace qv::download {

// The server refused the file or answered with something that is not the file.
inline constinit const Sentinel ErrSource{"download source is not available"};
// The destination's file system lacks room for the file and its margin.
inline constinit const Sentinel ErrNoSpace{"not enough disk space"};
// The file is, or would become, larger than the caller allows.
inline constinit const Sentinel ErrSize{"download exceeds expected size"};

}  // namespace qv::download
