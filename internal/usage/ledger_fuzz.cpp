// Fuzz target of the usage ledger reader: no input may crash it, and an accepted ledger writes
// back to a document that reads back and writes the same again.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/usage/ledger.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::usage;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qv::Result<Ledger> l = DecodeLedger(text);
  if (!l) return 0;
  qv::Result<std::string> written = EncodeLedger(*l);
  check(written.has_value());
  qv::Result<Ledger> back = DecodeLedger(*written);
  check(back.has_value());
  qv::Result<std::string> again = EncodeLedger(*back);
  check(again.has_value() && *again == *written);
  return 0;
}
