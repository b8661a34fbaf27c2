#pragma once
// The system texts of the four model steps. Each demands a bare JSON object. Private to the
// package.

#include <string_view>

namespace qv::memory {

extern const std::string_view extractPrompt;
extern const std::string_view judgePrompt;
extern const std::string_view consolidatePrompt;
extern const std::string_view reviewPrompt;

}  // namespace qv::memory
