#pragma once
// Well-known failures of the model packs, compared by identity by the onboarding and settings
// pages to choose their texts. ErrSource and ErrNoSpace are the very values the download
// functions return, so a download failure matches them through any wrapping.

#include "internal/base/error.h"
#include "internal/download/errors.h"

namespace qv::modelpack {

inline constinit const Sentinel ErrChecksum{"model archive failed verification"};
inline constinit const Sentinel ErrArchive{"model archive is not usable"};
inline constexpr const Sentinel& ErrSource = download::ErrSource;
inline constexpr const Sentinel& ErrNoSpace = download::ErrNoSpace;

}  // namespace qv::modelpack
