#pragma once
// Test-only: the places a key can sit around the read limit of a peer's error body, for the tests
// of each client that reads such a body, scrubs what it read of the key and then drops the tail
// where a key the limit cut could begin (KeyCutTail). The scrub's own tests go through every
// offset; a client's test needs only these.

#include <string>
#include <string_view>
#include <vector>

#include "internal/security/key_scrub.h"

namespace qv::security::testing {

struct KeyPlace {
  const char* name;
  size_t at;   // the offset of the key's first byte in the body
  bool shown;  // whether the redaction marker stays in what the client reports
};

// For a key written as `form` (the key itself or an escaped form of it) and a body read up to
// `readLimit` bytes.
inline std::vector<KeyPlace> KeyPlacesAroundTheReadLimit(size_t readLimit, std::string_view key,
                                                         std::string_view form) {
  const size_t tail = KeyCutTail(key);
  return {
      {"before the tail", readLimit - tail - form.size(), true},
      {"across the tail's start", readLimit - tail - form.size() / 2, false},
      {"inside the tail", readLimit - tail / 2, false},
      {"ending at the limit", readLimit - form.size(), false},
      {"across the limit", readLimit - form.size() / 2, false},
      {"one byte read", readLimit - 1, false},
      {"past the limit", readLimit + 1, false},
  };
}

}  // namespace qv::security::testing
