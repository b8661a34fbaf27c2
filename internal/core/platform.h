#pragma once
// The platform and processor names this build reports to the maker's services (telemetry,
// feedback and the update feed), in the naming those services expect: an operating system word
// and a processor word as Go spells them. One pair for the whole program so that every report
// names the same platform.

#include <string_view>

namespace qv::core {

inline constexpr std::string_view Platform = "linux";

#if defined(__x86_64__)
inline constexpr std::string_view Arch = "amd64";
#elif defined(__aarch64__)
inline constexpr std::string_view Arch = "arm64";
#else
#error "unsupported processor: add its name to internal/core/platform.h"
#endif

}  // namespace qv::core
