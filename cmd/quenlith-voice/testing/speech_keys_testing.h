#pragma once
// Test helper: speech keys written as "vendor.field" -> value.

#include <map>
#include <string>

#include "internal/settings/credentials.h"

namespace qv::cmd {

inline settings::SpeechKeys speechKeysOf(const std::map<std::string, std::string>& byVendorField) {
  settings::SpeechKeys keys;
  for (const auto& [k, v] : byVendorField) {
    const size_t dot = k.find('.');
    keys[settings::SpeechKeyID(k.substr(0, dot), k.substr(dot + 1))] = v;
  }
  return keys;
}

}  // namespace qv::cmd
