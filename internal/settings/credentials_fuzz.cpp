// Fuzz target of the credentials document: no input may crash the reader, and whatever it
// accepts writes back (within the size limit) to a document that reads back the same.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/settings/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::settings;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qv::Result<CredentialSnapshot> snap = decodeCredentials(text);
  if (!snap) {
    if (snap.error().Text() != badCredentialsText) std::abort();
    return 0;
  }
  // Writing escapes a few characters in six bytes, so only a document well under the limit is
  // sure to fit again.
  if (size > maxCredentialsBytes / 8) return 0;
  qv::Result<std::string> doc = encodeCredentials(*snap);
  if (!doc) std::abort();
  qv::Result<CredentialSnapshot> back = decodeCredentials(*doc);
  if (!back || !back->Equal(*snap)) std::abort();
  return 0;
}
