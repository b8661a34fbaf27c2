// Fuzz target of the sense manifest reader: no input may crash it, and an accepted manifest has a
// fingerprint of 16 lower-case hexadecimal digits.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/sense/manifest.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::sense;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qv::Result<Manifest> m = ParseManifest(text);
  if (!m) return 0;
  const std::string f = Fingerprint(*m);
  check(f.size() == 16 && f.find_first_not_of("0123456789abcdef") == std::string::npos);
  check(!m->ID.empty());
  return 0;
}
