// Fuzz target of the update feed's readers: no input may crash the manifest reader or the
// signature reader. An accepted manifest has a dotted version and artifacts with digests on the
// feed's scheme; an accepted signature is 64 bytes; no input is the maker's signature of itself.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/release/feed.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::release;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qv::Result<Manifest> m = Parse(text, "https://updates.example.com/feed/latest.json");
  if (m) {
    check(dotted(m->Version));
    check(Compare(m->Version, m->Version) == 0);
    for (const Artifact& a : m->Artifacts) {
      check(std::string_view(a.URL).starts_with("https://") && hex64(a.SHA256));
    }
  }
  qv::Result<std::string> sig = DecodeSignature(text);
  if (sig) check(sig->size() == 64);
  // Whatever the bytes, they are not the maker's signature of themselves.
  check(static_cast<bool>(Verify(text, text)));
  return 0;
}
