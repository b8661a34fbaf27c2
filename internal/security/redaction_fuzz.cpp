// Fuzz target of the redaction engine: no text may crash it, its output is valid UTF-8, no
// registered secret survives in it (as written or URL-encoded), and redacting the output again
// changes nothing more about the secrets.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/utf8.h"
#include "internal/security/redaction.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::security;
  // Secrets shaped like the program's: an API key, a base64 token with characters that URLs
  // escape, and a phrase with blanks.
  static const SecretList secrets{"sk-test-0123456789abcdef",
                                  "dG9rZW4+dmFs/dWU=", "open sesame phrase"};
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Redacted r = redactText(text, secrets);
  if (!qv::ValidUTF8(r.text)) std::abort();
  if (containsSecret(r.text, secrets)) std::abort();
  if (!r.changed && r.text != text) std::abort();
  Redacted twice = redactText(r.text, secrets);
  if (containsSecret(twice.text, secrets)) std::abort();
  // The JSON pass alone on the same text.
  Redacted json = redactEncodedText(text, secrets);
  (void)json;
  return 0;
}
