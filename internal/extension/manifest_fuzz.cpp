// Fuzz target of the extension manifest reader: no input may crash it, and the parameters of an
// accepted manifest are in their canonical form, which reads back to the same schema.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/extension/manifest.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::extension;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qv::Result<Manifest> m = ParseManifest(text);
  if (m) {
    check(CanonicalParameters(m->Schema) == m->Parameters);
    qv::Result<Schema> back = ParseSchema(m->Parameters);
    check(back.has_value() && CanonicalParameters(*back) == m->Parameters);
    check(m->Timeout.count() > 0);
  }
  if (qv::Result<Schema> s = ParseSchema(text)) {
    qv::Result<Schema> back = ParseSchema(CanonicalParameters(*s));
    check(back.has_value() && CanonicalParameters(*back) == CanonicalParameters(*s));
  }
  return 0;
}
